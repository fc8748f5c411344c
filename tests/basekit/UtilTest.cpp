/*
 * Checks the helpers of Quillo::Util one area at a time: CRC-32 of file ranges, SHA-1 and
 * name-based UUIDs, version comparison, readable sizes and spans, paths and permissions, allowed
 * file names, and launching the browser. File tests write into a TempDir, so every test starts
 * from an empty folder of its own. Tests that change PATH or HOME do so through ScopedEnv, which
 * puts the old value back when the scope ends. The browser tests put a shell script called
 * xdg-open first on PATH and read back what it wrote, or wait on the callback it triggers.
 */
#include "basekit/Util.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <Poco/SHA1Engine.h>
#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Quillo::Util;
using TestSupport::readFile;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// Bit-by-bit CRC-32 (reflected 0xEDB88320): an independent reference for the fast one.
std::string referenceCrc(const std::string& data) {
    // Starts from all ones and XORs each byte into the low end. The mask 0u - (crc & 1) is all
    // ones only when the low bit is set, so the polynomial is applied just on those shifts.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    char text[9];
    // The final inversion and "%08x" give eight lower-case digits with leading zeros, so an empty
    // input gives "00000000", as the empty-range cases expect.
    std::snprintf(text, sizeof text, "%08x", crc ^ 0xFFFFFFFFu);
    return text;
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so the result compares directly with 0644 and 0755.
mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        // Records whether the variable existed, so the destructor can remove it again rather than
        // leave it set to an empty string.
        m_had = old != nullptr;
        if (old)
            m_old = old;
        // A null value means the variable must be absent for the scope, not empty.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

bool waitForFile(const std::string& path) {
    // A steady clock keeps the 20-second limit correct even if the wall clock is changed while the
    // test waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(UtilCRC, ChecksumsOfRangesMatchTheStandardCrc32) {
    TempDir dir;
    const std::string small = dir.file("small");
    writeFile(small, "xx123456789yy");
    struct Case {
        std::int64_t start, length;
        const char* crc;
    };
    // "xx123456789yy" with start 2 and length 9 covers exactly "123456789", which has the standard
    // CRC-32 check value. Start 13 with length 0 sits at the end of the 13-byte file and is
    // allowed. A null crc means the whole file is compared with referenceCrc.
    const Case cases[] = {{2, 9, "cbf43926"}, {0, 0, "00000000"}, {13, 0, "00000000"}, {0, 13, nullptr}};
    for (const Case& c : cases) {
        std::string crc;
        ASSERT_TRUE(Util::getFileCRC(small, crc, c.start, c.length));
        EXPECT_EQ(crc, c.crc ? c.crc : referenceCrc("xx123456789yy"));
    }

    // Several read buffers' worth, starting at an odd offset.
    std::mt19937 gen(7);
    // Random bytes from a fixed seed make the data the same on every run. The extra 4097 bytes
    // keep the range from ending on a round size.
    std::string big(3 * 1024 * 1024 + 4097, '\0');
    for (char& ch : big)
        ch = static_cast<char>(gen());
    const std::string bigPath = dir.file("big");
    writeFile(bigPath, big);
    std::string crc;
    // Skipping 5 bytes at each end gives a range that starts and ends at odd offsets.
    ASSERT_TRUE(Util::getFileCRC(bigPath, crc, 5, static_cast<std::int64_t>(big.size()) - 10));
    EXPECT_EQ(crc, referenceCrc(big.substr(5, big.size() - 10)));
}

TEST(UtilCRC, FailsForBadRangesMissingFilesAndAStop) {
    TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "0123456789");
    std::string crc = "unchanged";
    // Ten bytes: a length of 11 runs past the end, and so does start 5 with length 6. Start 11
    // fails even with length 0, while start 13 on the 13-byte file above succeeded, so start may
    // equal the size but not exceed it.
    EXPECT_FALSE(Util::getFileCRC(path, crc, 0, 11));
    EXPECT_FALSE(Util::getFileCRC(path, crc, 11, 0));
    EXPECT_FALSE(Util::getFileCRC(path, crc, 5, 6));
    EXPECT_FALSE(Util::getFileCRC(path, crc, -1, 2));
    EXPECT_FALSE(Util::getFileCRC(path, crc, 0, -1));
    EXPECT_FALSE(Util::getFileCRC(dir.file("missing"), crc, 0, 0));
    EXPECT_FALSE(Util::getFileCRC(dir.path(), crc, 0, 0));
    // The stop flag is already set before the call, so the checksum is refused before anything is
    // reported.
    volatile bool stop = true;
    EXPECT_FALSE(Util::getFileCRC(path, crc, 0, 10, &stop));
    // Every failure above, this one included, has left the output string as it was.
    EXPECT_EQ(crc, "unchanged");
    stop = false;
    EXPECT_TRUE(Util::getFileCRC(path, crc, 0, 10, &stop));
}

TEST(UtilHash, Sha1AndNameBasedUuids) {
    EXPECT_EQ(Util::getSHA1Hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Util::getSHA1Hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // Name-based, so the same text always gives the same id. The test that follows shows that
    // letter case matters.
    const Poco::UUID id = Util::createUUIDFromString("a/b.txt");
    EXPECT_EQ(id.toString(), "67787462-588e-5de5-8654-14be0b339955"); // uuid5 with the fixed namespace
    EXPECT_EQ(id.version(), Poco::UUID::UUID_NAME_BASED_SHA1);
    EXPECT_EQ(Util::createUUIDFromString("a/b.txt"), id);
    EXPECT_NE(Util::createUUIDFromString("a/b.txT"), id);
    EXPECT_FALSE(Util::createUUIDFromString("").isNull());

    // Stored ids and every other client's ids come from Poco's name-based generator: each length
    // class (one digest block, a block boundary, past the stack buffer) gives the same id as it.
    Poco::UUID ns;
    ASSERT_TRUE(ns.tryParse("6f3c1a52-8e0b-4d7a-9c41-2b5e7d9a0f13"));
    for (const std::string& text :
         {std::string(), std::string("report.txt"), std::string(48, 'p'), std::string(55, 'q'),
          std::string(240, 'r'), std::string(241, 's'), std::string(5000, 't'),
          std::string("M\xc3\xbcnchen/\xe6\x97\xa5\xe8\xa8\x98.txt")}) {
        // A fresh engine is used for each text. The byte count is printed on failure because most
        // of these texts are too long to read in the output.
        Poco::SHA1Engine engine;
        EXPECT_EQ(Poco::UUIDGenerator::defaultGenerator().createFromName(ns, text, engine,
                                                                         Poco::UUID::UUID_NAME_BASED_SHA1),
                  Util::createUUIDFromString(text))
            << text.size() << " bytes";
    }
}

TEST(UtilText, CompareVersions) {
    struct Case {
        const char* first;
        const char* second;
        bool orEqual;
        bool newer;
    };
    // The result is whether the second version is newer, or equal when orEqual is set. Fields
    // compare as numbers (2.9 is older than 2.10), and a missing field counts as zero (1.2 equals
    // 1.2.0). The "1.x.3" and empty-string cases show that text which is not a number compares
    // equal to 0.
    const Case cases[] = {
        {"2.50.0.17950", "2.50.0.17951", false, true},
        {"2.50.0.17950", "2.50.0.17950", false, false},
        {"2.50.0.17950", "2.50.0.17950", true, true},
        {"2.50.0.17950", "2.49.9.99999", true, false},
        {"2.9", "2.10", false, true},
        {"2.10", "2.9", false, false},
        {"1.2", "1.2.0", false, false},
        {"1.2", "1.2.0", true, true},
        {"1.2", "1.2.1", false, true},
        {"1.x.3", "1.0.3", true, true},
        {"", "0.0.1", false, true},
        {"1.0", "", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::compareVersions(c.first, c.second, c.orEqual), c.newer)
            << c.first << " vs " << c.second << " orEqual " << c.orEqual;
}

TEST(UtilText, ReadableSizesAndTimeSpans) {
    struct Size {
        std::int64_t bytes;
        int decimals;
        const char* text;
    };
    // Units step by 1024 and the value is printed with the given decimals: 1536 is 1.5 KB and
    // 3489660928 is 3.25 times 1024 cubed. 1023 stays in bytes.
    const Size sizes[] = {
        {0, 2, "0 bytes"},       {512, 2, "512 bytes"},
        {1023, 2, "1023 bytes"}, {1024, 2, "1.00 KB"},
        {2048, 2, "2.00 KB"},    {1536, 2, "1.50 KB"},
        {1572864, 2, "1.50 MB"}, {3489660928LL, 2, "3.25 GB"},
        {2048, 0, "2 KB"},       {1099511627776LL, 1, "1.0 TB"},
    };
    for (const Size& s : sizes)
        EXPECT_EQ(Util::readableFileSize(s.bytes, s.decimals), s.text) << s.bytes;

    struct Span {
        std::int64_t seconds;
        const char* text;
    };
    // Only the largest whole unit is shown, rounded down: 150 s is 2 minutes and 3 h 59 s is 3
    // hours. A count of 1 uses the singular, and negative spans clamp to 0.
    const Span spans[] = {
        {0, "0 seconds"}, {1, "1 second"},           {5, "5 seconds"}, {59, "59 seconds"},
        {60, "1 minute"}, {150, "2 minutes"},        {3600, "1 hour"}, {3 * 3600 + 59, "3 hours"},
        {86400, "1 day"}, {2 * 86400 + 5, "2 days"}, {-4, "0 seconds"}};
    for (const Span& s : spans)
        EXPECT_EQ(Util::readableTimeSpan(s.seconds), s.text) << s.seconds;
}

TEST(UtilText, LocalTimeTextOfAUtcTime) {
    const Poco::DateTime utc(2011, 11, 5, 8, 9, 10);
    const std::time_t t = static_cast<std::time_t>(utc.timestamp().epochTime());
    std::tm local;
    ::localtime_r(&t, &local);
    // The expected text is built with the machine's own local time zone, so the test passes in any
    // zone.
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(Util::localTimeStrFromUTCTime(utc), expected);
}

TEST(UtilPath, SplitFolderAndSeparators) {
    struct Case {
        const char* path;
        const char* last;
        const char* parent;
    };
    const Case cases[] = {
        {"a/b/c", "c", "a/b"},
        {"a/b/c/", "c", "a/b"},
        {"c", "c", ""},
        {"/home/u/QuilloSync", "QuilloSync", "/home/u"},
        {"/QuilloSync", "QuilloSync", "/"},
        {"a//", "a", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start as "x", which proves that every case, the empty path too, overwrites
        // them.
        std::string last = "x", parent = "x";
        Util::splitFolder(c.path, last, parent);
        EXPECT_EQ(last, c.last) << c.path;
        EXPECT_EQ(parent, c.parent) << c.path;
    }
    // Several trailing separators collapse into one.
    EXPECT_EQ(Util::addEndingSeparator("/home/u"), "/home/u/");
    EXPECT_EQ(Util::addEndingSeparator("/home/u/"), "/home/u/");
    EXPECT_EQ(Util::addEndingSeparator("/home/u//"), "/home/u/");
    EXPECT_EQ(Util::getPathSeparator(), '/');
}

TEST(UtilPath, HomeFolderFromTheEnvironmentOrThePasswordDatabase) {
    {
        // The inner scope restores HOME before the second ScopedEnv removes it, so the fallback
        // below runs with HOME absent.
        ScopedEnv home("HOME", "/some/home");
        EXPECT_EQ(Util::getUserHomePath(), "/some/home/");
    }
    ScopedEnv home("HOME", nullptr);
    const std::string fallback = Util::getUserHomePath();
    // With HOME unset the path comes from the password database, still with a trailing separator.
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.back(), '/');
}

TEST(UtilPath, WorkingDirectoryBecomesTheExecutablesFolder) {
    char before[4096];
    ASSERT_TRUE(::getcwd(before, sizeof before));
    TempDir dir;
    // Moving into the temp folder first means a pass cannot come from the working directory
    // already being the executable's folder.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    std::string folder;
    EXPECT_TRUE(Util::setWorkingDirectoryToExePath(folder));
    char now[4096];
    ASSERT_TRUE(::getcwd(now, sizeof now));
    EXPECT_EQ(folder, now);
    EXPECT_EQ(folder, Util::getExeFolder());
    // The folder must hold the running test binary itself.
    EXPECT_EQ(::access((folder + "/basekit_tests").c_str(), X_OK), 0);
    // The old directory comes back before TempDir removes the folder it points into.
    ASSERT_EQ(::chdir(before), 0);
}

TEST(UtilPath, CustomPermissions) {
    TempDir dir;
    const std::string file = dir.file("f");
    writeFile(file, "x");
    // 0466 lacks owner write. The 0666 result therefore shows the mode is set outright rather than
    // ORed in, and the flag only takes write away from group and others.
    ASSERT_EQ(::chmod(file.c_str(), 0466), 0);
    EXPECT_TRUE(Util::setCustomPermissions(file, false));
    EXPECT_EQ(modeOf(file), 0666u);
    EXPECT_TRUE(Util::setCustomPermissions(file, true));
    EXPECT_EQ(modeOf(file), 0644u);

    const std::string folder = dir.file("d");
    // 0577 lacks owner write as well. Folders get the execute bits, so true gives 0755.
    ASSERT_EQ(::mkdir(folder.c_str(), 0577), 0);
    EXPECT_TRUE(Util::setCustomPermissions(folder, true));
    EXPECT_EQ(modeOf(folder), 0755u);

    EXPECT_FALSE(Util::setCustomPermissions(dir.file("missing"), true));
}

TEST(UtilPath, AllowedFileNames) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"report.docx", true},
        {".hidden", true},
        {"a~b", true},
        {"notes.swp.txt", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {".DS_Store", false},
        {"Thumbs.db", false},
        {"desktop.ini", false},
        {"draft~", false},
        {".x.swp", false},
        {"big.iso.part", false},
        {".~lock.a.odt#", false},
        {"...", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Util::isAllowedFile(c.name), c.allowed) << c.name;
    // The length is given explicitly because a char pointer would stop at the NUL and test only
    // "a".
    EXPECT_FALSE(Util::isAllowedFile(std::string("a\0b", 3)));
}

TEST(UtilBrowser, RefusesWhatIsNeitherAWebAddressNorAnExistingPath) {
    TempDir dir;
    ScopedEnv path("PATH", dir.path().c_str()); // no opener reachable even if a check were skipped
    const char* cases[] = {"",        "ftp://host/file",        "javascript:alert(1)", "file:///etc/passwd",
                           "http://", "/no/such/folder/at/all", "relative/missing"};
    for (const char* target : cases)
        EXPECT_FALSE(Util::launchDefaultBrowser(target)) << target;
    EXPECT_FALSE(Util::launchDefaultBrowser(std::string("http://a\0b", 10)));
    // The path exists and is allowed, but PATH holds only the empty temp folder, so no opener can
    // be started.
    EXPECT_FALSE(Util::launchDefaultBrowser(dir.path())); // allowed, but no xdg-open on PATH
}

TEST(UtilBrowser, RunsTheOpenerWithOneArgumentAndNoShell) {
    TempDir dir;
    const std::string log = dir.file("args");
    const std::string opener = dir.file("xdg-open");
    // The script writes the argument count and the first argument to a .tmp file and renames it.
    // waitForFile therefore sees only a complete log.
    writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + log + ".tmp' && mv '" + log +
                          ".tmp' '" + log + "'\n");
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());

    // The semicolon, spaces and $(id) would run a command if the text passed through a shell. The
    // check below on the marker file and the argument count of 1 show that it went as a single
    // argument.
    const std::string url = "https://example.invalid/a b;touch " + dir.file("pwned") + "&x=$(id)";
    ASSERT_TRUE(Util::launchDefaultBrowser(url));
    ASSERT_TRUE(waitForFile(log));
    EXPECT_EQ(readFile(log), "1\n" + url + "\n");
    EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0);

    ::unlink(log.c_str());
    ASSERT_TRUE(Util::launchDefaultBrowser(dir.path()));
    ASSERT_TRUE(waitForFile(log));
    EXPECT_EQ(readFile(log), "1\n" + dir.path() + "\n");
}

// Started is not opened: how the opener ended is told once it has.
TEST(UtilBrowser, TellsHowTheOpenerEnded) {
    const struct {
        const char* script;
        bool opened;
    } cases[] = {
        {"exit 0", true},
        {"exit 3", false}, // no handler for the target on this desktop
        {"exit 4", false},
        {"kill -9 $$", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        TempDir dir;
        const std::string opener = dir.file("xdg-open");
        writeFile(opener, std::string("#!/bin/sh\n") + c.script + "\n");
        ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
        ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
        // The callback may run on another thread after launchDefaultBrowser has returned. The
        // lambda's copy of the shared pointer keeps the promise alive until it is set.
        auto result = std::make_shared<std::promise<bool>>();
        std::future<bool> told = result->get_future();
        ASSERT_TRUE(
            Util::launchDefaultBrowser(dir.path(), [result](bool opened) { result->set_value(opened); }));
        ASSERT_EQ(told.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(told.get(), c.opened);
    }
}
