// Paths from the server decide where the client writes and deletes: a record that would reach
// outside the sync folder (or its cached copy outside the cache) is left out, the rest applies.

#include "engine/FSWorker.h"
#include "engine/SafePath.h"

#include "store/FSSyncDB.h"
#include "support/EngineFixture.h"
#include "support/OfflineWorkerFixture.h"
#include "support/TransferSupport.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace TransferTest;
using Quillo::Sync::FSSyncRecordPtr;
using Quillo::Sync::isSafeRelativePath;
using Quillo::Sync::resolveInside;
using QuilloTest::fileExists;
using QuilloTest::LogCapture;
using QuilloTest::readFile;
using QuilloTest::TempFolder;
using QuilloTest::writeFile;

namespace {

TEST(SafePath, OnlyPlainRelativePathsPass) {
    struct Case {
        std::string path;
        bool safe;
    };
    const Case cases[] = {
        {"a.txt", true},
        {"dir/sub/file name.txt", true},
        {"..hidden/x", true},
        {"a...b", true},
        {"back\\slash", true}, // one name on this system
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {"..", false},
        {".", false},
        {"./x", false},
        {"a/./b", false},
        {"a//b", false},
        {"a/", false},
        {std::string("a\0b", 3), false},
        {std::string("a/\0", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.safe, isSafeRelativePath(c.path)) << "[" << c.path << "]";
}

TEST(SafePath, ALinkedFolderOnTheWayLeavesTheBase) {
    TempFolder temp("safepath");
    const std::string base = temp.path() + "/base";
    Poco::File(base + "/real").createDirectories();
    Poco::File(temp.path() + "/outside").createDirectories();
    ASSERT_EQ(0, ::symlink((temp.path() + "/outside").c_str(), (base + "/link").c_str()));

    std::string joined;
    EXPECT_TRUE(resolveInside(base, "real/new/deeper.txt", joined));
    EXPECT_EQ(base + "/real/new/deeper.txt", joined);
    EXPECT_TRUE(resolveInside(base, "link", joined)); // the link itself is inside
    EXPECT_TRUE(resolveInside(temp.path() + "/not-made-yet", "a/b", joined));
    // A link that stays inside leads elsewhere all the same: the scan does not follow it either.
    ASSERT_EQ(0, ::symlink("real", (base + "/inner").c_str()));
    for (const char* path : {"link/x.txt", "link/new/x.txt", "inner/x.txt", "../base/x", "/abs"})
        EXPECT_FALSE(resolveInside(base, path, joined)) << path;
}

class ApplyPathTest : public QuilloTest::OfflineWorkerFixture {
protected:
    ApplyPathTest() : OfflineWorkerFixture("applypaths") {}
};

TEST_F(ApplyPathTest, AMaliciousRecordChangesNothingOutsideAndTheRestApplies) {
    LogCapture log;
    const std::string outside = temp.path() + "/outside";
    writeFile(temp.path() + "/escape.txt", "canary 1");
    writeFile(outside + "/victim.txt", "canary 2");
    writeFile(temp.path() + "/absolute.txt", "canary 3");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (syncFolder + "/link").c_str()));
    // Cached copies where a careless join would look for them.
    writeFile(dataFolder + "/planted.txt", "planted");
    writeFile(outside + "/via-link.txt", "via link");
    writeFile(dataFolder + "/.quillocache/good.txt", "good");

    std::vector<FSSyncRecordPtr> bad{
        deletedRecord("../escape.txt"),
        deletedRecord(temp.path() + "/absolute.txt"),
        deletedRecord("link/victim.txt"),
        deletedRecord("../outside", 0),
        fileRecord("a/../../planted.txt", 7),
        fileRecord("link/via-link.txt", 8),
        folderRecord("../newdir"),
        folderRecord("link/made-outside"),
        fileRecord(std::string("nul\0/../../x", 12), 1),
        fileRecord("a//b", 1),
        fileRecord("", 1),
    };
    FSSyncRecordPtr badParent = fileRecord("p.txt", 1);
    badParent->setParent("../..");
    bad.push_back(badParent);
    FSSyncRecordPtr badName = fileRecord("n.txt", 1);
    badName->setName("../n.txt");
    bad.push_back(badName);

    std::vector<FSSyncRecordPtr> delta = bad;
    delta.insert(delta.begin() + 3, fileRecord("good.txt", 4));
    worker->downloadList.assign(delta.begin(), delta.end());
    ASSERT_TRUE(worker->doEndSync());

    EXPECT_EQ("good", readFile(syncFolder + "/good.txt"));
    EXPECT_EQ("canary 1", readFile(temp.path() + "/escape.txt"));
    EXPECT_EQ("canary 2", readFile(outside + "/victim.txt"));
    EXPECT_EQ("canary 3", readFile(temp.path() + "/absolute.txt"));
    EXPECT_EQ("planted", readFile(dataFolder + "/planted.txt"));
    EXPECT_EQ("via link", readFile(outside + "/via-link.txt"));
    EXPECT_FALSE(fileExists(temp.path() + "/planted.txt"));
    EXPECT_FALSE(fileExists(temp.path() + "/newdir"));
    EXPECT_FALSE(fileExists(outside + "/made-outside"));
    EXPECT_EQ((std::vector<std::string>{"QuilloSync", "absolute.txt", "data", "escape.txt", "outside"}),
              listNames(temp.path()));
    EXPECT_EQ((std::vector<std::string>{"via-link.txt", "victim.txt"}), listNames(outside));

    EXPECT_EQ(static_cast<int>(bad.size()), log.countPrefix("Unsafe path from server, record skipped: "))
        << log.dump();
    for (const FSSyncRecordPtr& record : bad)
        EXPECT_FALSE(db->getRecordByPath(record->getFullPath())) << record->getFullPath();
    EXPECT_TRUE(db->getRecordByPath("good.txt"));
    EXPECT_TRUE(worker->downloadList.empty());
}

// The parent field names a folder too: it must be the full path's own folder, or the record is
// refused like any other that leaves the sync folder.
TEST_F(ApplyPathTest, AParentFieldThroughALinkToOutsideIsRefused) {
    LogCapture log;
    const std::string outside = temp.path() + "/outside";
    const std::string t = "2012-03-19-14-05-09";
    writeFile(outside + "/c(Conflict_laptop_" + t + ").txt", "someone's copy out there");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (syncFolder + "/link").c_str()));
    writeFile(syncFolder + "/c.txt", "a local file that differs: a conflict");
    writeFile(syncFolder + "/docs/d.txt", "in docs");
    for (const char* name : {"a.txt", "c.txt", "b.txt"})
        writeFile(dataFolder + "/.quillocache/" + name, "server");

    std::vector<FSSyncRecordPtr> bad{fileRecord("a.txt", 6), fileRecord("c.txt", 6), fileRecord("b.txt", 6)};
    bad[0]->setParent("link/made/deeper");
    bad[1]->setParent("link");
    bad[2]->setParent("docs"); // listed under docs, the next scan would delete it on the server
    worker->downloadList.assign(bad.begin(), bad.end());
    ASSERT_TRUE(worker->doEndSync());

    EXPECT_EQ((std::vector<std::string>{"c(Conflict_laptop_" + t + ").txt"}), listNames(outside));
    EXPECT_EQ((std::vector<std::string>{"c.txt", "docs", "link"}), listNames(syncFolder));
    EXPECT_EQ((std::vector<std::string>{"d.txt"}), listNames(syncFolder + "/docs"));
    EXPECT_EQ(3, log.countPrefix("Unsafe path from server, record skipped: ")) << log.dump();
    for (const FSSyncRecordPtr& record : bad)
        EXPECT_FALSE(db->getRecordByPath(record->getFullPath())) << record->getFullPath();
}

// Refused records are not forgotten: the knowledge of their peer stops just below the lowest of
// them, so that they, and every later change of that peer, come again with the next delta and are
// refused (and logged) again. Other peers' knowledge advances as usual.
TEST_F(ApplyPathTest, ARefusedRecordKeepsTheKnowledgeOfItsPeerBelowIt) {
    writeFile(dataFolder + "/.quillocache/good.txt", "good");
    FSSyncRecordPtr unsafe = fileRecord("../escape.txt", 1);
    unsafe->updatedVersion = 5;
    FSSyncRecordPtr good = fileRecord("good.txt", 4);
    good->updatedVersion = 8;
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        LogCapture log;
        worker->remoteStatus = "other:3;server:9";
        worker->downloadList.assign({unsafe, good});
        ASSERT_TRUE(worker->doEndSync());
        EXPECT_EQ(1, log.count("Unsafe path from server, record skipped: ../escape.txt")) << log.dump();
        std::string known;
        ASSERT_TRUE(db->loadStatusSet(known));
        EXPECT_EQ("other:3;server:4", known);
        EXPECT_EQ("good", readFile(syncFolder + "/good.txt"));
    }
}

// A local process swaps a folder of the sync folder for a link to outside, over and over, while
// files and folders are received into it and folders deleted from it: each step lands in the sync
// folder or fails and comes again; nothing outside is written, made or removed.
TEST_F(ApplyPathTest, AFolderSwappedForALinkMidApplyNeverLeadsOutside) {
    const std::string outside = temp.path() + "/outside";
    const int kRounds = 60;
    const int kFiles = 20;
    // Empty folders outside where a deletion through the link would find them.
    for (int round = 0; round < kRounds; ++round)
        Poco::File(outside + "/sub" + std::to_string(round)).createDirectories();
    const std::vector<std::string> canaries = listNames(outside);
    const std::string box = syncFolder + "/box";
    const std::string aside = syncFolder + "/box.real";
    Poco::File(box).createDirectories();

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        int spare = 0;
        while (!done) {
            if (::rename(box.c_str(), aside.c_str()) != 0)
                continue;
            if (::symlink(outside.c_str(), box.c_str()) == 0)
                ++swaps;
            std::this_thread::yield();
            struct stat st;
            if (::lstat(box.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                ::unlink(box.c_str());
            // A folder the client made at the name meanwhile is kept aside, inside the sync folder.
            if (::rename(aside.c_str(), box.c_str()) != 0) {
                ::rename(box.c_str(), (box + ".made" + std::to_string(spare++)).c_str());
                ::rename(aside.c_str(), box.c_str());
            }
        }
    });

    int applied = 0;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        const std::string tag = "r" + std::to_string(round);
        std::vector<FSSyncRecordPtr> delta;
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = "box/" + tag + "-" + std::to_string(i) + ".txt";
            writeFile(dataFolder + "/.quillocache/" + path, "received " + path);
            delta.push_back(fileRecord(path, static_cast<std::int64_t>(("received " + path).size())));
        }
        delta.push_back(folderRecord("box/sub" + std::to_string(round)));
        if (round > 0)
            delta.push_back(deletedRecord("box/sub" + std::to_string(round - 1), 0));
        worker->downloadList.assign(delta.begin(), delta.end());
        ASSERT_TRUE(worker->doEndSync());
        EXPECT_EQ(canaries, listNames(outside)) << "round " << round;
        for (const std::string& name : canaries)
            EXPECT_EQ(std::vector<std::string>{}, listNames(outside + "/" + name)) << name;
        applied += static_cast<int>(listNames(box).size());
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(applied, 0);
    EXPECT_EQ(canaries, listNames(outside));
}

} // namespace
