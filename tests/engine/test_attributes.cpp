/*
 * Checks how AttributeManager turns a file's owner-execute bit into an attribute string and back,
 * and how it decides whether a file's modified time and a recorded one count as the same.
 * Permission cases run on files made in a per-test temporary folder with a chosen mode. Time cases
 * compare plain numbers in record units, and use a log capture to see which comparisons write a
 * difference line. One case sends a time through a real file and reads it back.
 */
#include "engine/AttributeManager.h"

#include "support/EngineFixture.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using Quillo::Sync::AttributeManager;
using QuilloTest::LogCapture;
using QuilloTest::TempFolder;
using QuilloTest::writeFile;

namespace {

// Record units match Poco::Timestamp's UTC time in 100 ns ticks, so one microsecond is 10 units
// and one tenth of a second is 1,000,000 units.
const std::int64_t kSecond = 10000000; // record time units per second
// 2012-03-19 14:05:09 UTC in record units.
const std::int64_t kWhole = Poco::Timestamp::fromEpochTime(1332165909).utcTime();

// Keeps the permission, set-id and sticky bits and drops the file-type bits, so results compare
// directly with octal modes such as 0755. Throws if the path cannot be stat'ed.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st.st_mode & 07777;
}

class AttributeTest : public ::testing::Test {
protected:
    // chmod runs after the write, so the file ends with exactly the requested mode whatever the
    // process umask is.
    std::string makeFile(const std::string& name, mode_t mode) {
        const std::string path = folder.path() + "/" + name;
        writeFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        return path;
    }
    TempFolder folder{"attributes"};
};

TEST_F(AttributeTest, GetAttributesTellsWhetherTheUserMayExecute) {
    EXPECT_EQ("", AttributeManager::getAttributes(makeFile("plain", 0644)));
    EXPECT_EQ("x,", AttributeManager::getAttributes(makeFile("tool", 0755)));
    EXPECT_EQ("x,", AttributeManager::getAttributes(makeFile("mine", 0700)));
}

TEST_F(AttributeTest, SetAttributesMakesExecutableOnlyForTheXPiece) {
    struct Case {
        const char* attribs;
        bool executable;
    };
    // Only a comma-separated piece that is exactly x counts, and a missing trailing comma still
    // works. Upper case, surrounding spaces and empty pieces all leave the file at 0644.
    const Case cases[] = {{"x,", true},   {"x", true},   {"w,x,", true}, {"X,", false}, {" x,", false},
                          {"x ,", false}, {"w,", false}, {"", false},    {",,", false}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = makeFile("f" + std::to_string(n++), 0644);
        AttributeManager::setAttributes(c.attribs, path);
        EXPECT_EQ(c.executable, (modeOf(path) & S_IXUSR) != 0) << "attribute string [" << c.attribs << "]";
        EXPECT_EQ(c.executable ? "x," : "", AttributeManager::getAttributes(path)) << c.attribs;
    }
}

TEST_F(AttributeTest, SetAttributesNeverRemovesAPermissionNorThrows) {
    const std::string tool = makeFile("tool", 0755);
    // Neither an empty string nor one without x clears execute bits the file already has.
    AttributeManager::setAttributes("", tool);
    AttributeManager::setAttributes("w,", tool);
    EXPECT_EQ(0755u, modeOf(tool));

    // A path under a missing folder is not an error, and the folder is not created for it.
    EXPECT_NO_THROW(AttributeManager::setAttributes("x,", folder.path() + "/missing/file"));
    EXPECT_FALSE(Poco::File(folder.path() + "/missing").exists());
}

TEST(ModifiedTime, EqualValuesAreTheSameWithoutALogLine) {
    LogCapture log({"AttributeManager"});
    EXPECT_TRUE(AttributeManager::isSameModifiedTime(kWhole + 1234567, kWhole + 1234567));
    EXPECT_TRUE(AttributeManager::isSameModifiedTime(0, 0));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(ModifiedTime, OnlyWhatAFileSystemDropsCountsAsTheSame) {
    struct Case {
        std::int64_t file, record;
        bool same;
        const char* why;
    };
    // The same means the file time equals the record with precision dropped. At whole seconds,
    // file kWhole matches any record up to kWhole + kSecond - 1. At microseconds, record 1234567
    // is read back as 1234560. A file time later than the record, or outside the record's second,
    // is a change.
    const Case cases[] = {
        {kWhole, kWhole + 4567891, true, "a whole-second file system dropped the record's fraction"},
        {kWhole, kWhole + kSecond - 1, true, "the largest fraction that can be dropped"},
        {kWhole + 1234560, kWhole + 1234567, true, "the file's time is read to the microsecond"},
        {kWhole + 4567891, kWhole, false, "a fraction in a record's whole second was written since"},
        {kWhole + 10, kWhole + 20, false, "two different fractions are two different times"},
        {kWhole + 20, kWhole + 10, false, "the same the other way round"},
        {kWhole, kWhole + kSecond, false, "one second apart"},
        {kWhole, kWhole - 10, false, "the previous second"},
        {kWhole + kSecond, kWhole + 5, false, "the next second"},
        {kWhole, kWhole + 25 * kSecond, false, "25 seconds apart"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.same, AttributeManager::isSameModifiedTime(c.file, c.record)) << c.why;
}

TEST(ModifiedTime, UnequalValuesLogTheDifferenceInTenthsOfASecond) {
    LogCapture log({"AttributeManager"});
    AttributeManager::isSameModifiedTime(kWhole, kWhole + 25 * kSecond);
    // 25 seconds are 250,000,000 units, and dividing by 1,000,000 units per tenth gives DIFF 250.
    const std::string expected =
        "TS : " + std::to_string(kWhole) + " | " + std::to_string(kWhole + 25 * kSecond) + " | DIFF 250";
    EXPECT_EQ(1, log.count(expected)) << log.dump();
}

// The two effects the comparison has to balance, on a real file: a time written with a fraction
// and read back must still count as the same, and an edit that keeps the size must not, also one
// within the same second.
TEST_F(AttributeTest, ATimeReadBackFromTheFileSystemIsTheSameAndALaterEditIsNot) {
    const std::string path = makeFile("doc.txt", 0644);
    // A multiple of 10 units, so a file system that keeps microseconds stores it exactly.
    const std::int64_t requested = kWhole + 3456780; // to the microsecond, as records are
    AttributeManager::setModifiedTime(path, requested);
    const std::int64_t readBack = AttributeManager::getModifiedTime(path);
    EXPECT_EQ(requested, readBack) << "this file system keeps fractions of a second";
    EXPECT_TRUE(AttributeManager::isSameModifiedTime(readBack, requested));

    // 0.2 s later, inside the record's own second: the whole second still matches, but the file
    // time read to the microsecond shows the edit.
    AttributeManager::setModifiedTime(path, requested + 2000000);
    EXPECT_FALSE(AttributeManager::isSameModifiedTime(AttributeManager::getModifiedTime(path), requested));
    AttributeManager::setModifiedTime(path, requested + kSecond);
    EXPECT_FALSE(AttributeManager::isSameModifiedTime(AttributeManager::getModifiedTime(path), requested));
}

TEST_F(AttributeTest, TimesOfAMissingFileAreErrors) {
    EXPECT_THROW(AttributeManager::getModifiedTime(folder.path() + "/missing"), Poco::FileException);
    EXPECT_THROW(AttributeManager::setModifiedTime(folder.path() + "/missing", kWhole), Poco::FileException);
}

} // namespace
