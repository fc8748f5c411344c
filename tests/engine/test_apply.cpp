// Applying the server's changes to the sync folder: no server is needed, only records built here,
// cached copies put where the download loop would have left them, and a real database.

#include "engine/FSWorker.h"

#include "basekit/Util.h"
#include "store/FSActivity.h"
#include "store/FSSyncDB.h"
#include "support/EngineFixture.h"
#include "support/OfflineWorkerFixture.h"
#include "support/TransferSupport.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TransferTest;
using Quillo::DataSyncRecordPtr;
using Quillo::Sync::FSActivityList;
using Quillo::Sync::FSSyncRecordPtr;
using QuilloTest::fileExists;
using QuilloTest::LogCapture;
using QuilloTest::readFile;
using QuilloTest::writeFile;

namespace {

// True when `name` is `head`, a local time stamp "YYYY-MM-DD-hh-mm-ss" and `tail`.
bool isStampedName(const std::string& name, const std::string& head, const std::string& tail) {
    const std::string form = "dddd-dd-dd-dd-dd-dd";
    if (name.size() != head.size() + form.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = name[head.size() + i];
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i])
            return false;
    }
    return true;
}

class ApplyTest : public QuilloTest::OfflineWorkerFixture {
protected:
    ApplyTest() : OfflineWorkerFixture("apply") {}

    void SetUp() override {
        OfflineWorkerFixture::SetUp();
        if (HasFatalFailure())
            return;
        worker->friendlyName = "Test PC";
        worker->localStatus = "";
    }

    std::string local(const std::string& relative) const { return syncFolder + "/" + relative; }
    std::string cached(const std::string& relative) const { return dataFolder + "/.quillocache/" + relative; }
    void cache(const std::string& relative, const std::string& content) const {
        writeFile(cached(relative), content);
    }

    // A file as the last sync left it: on disk with the record's time, and in the database.
    FSSyncRecordPtr synced(const std::string& relative, const std::string& content,
                           const std::string& createdPeer = "server") {
        writeFile(local(relative), content);
        setModified(local(relative), kBaseTime);
        RecordSpec wanted;
        wanted.fullPath = relative;
        wanted.size = static_cast<std::int64_t>(content.size());
        wanted.modified = kBaseTime;
        wanted.version = 1;
        wanted.createdPeer = createdPeer;
        FSSyncRecordPtr record = makeRecord(wanted);
        EXPECT_TRUE(db->addRecord(*record));
        return record;
    }

    FSSyncRecordPtr syncedFolder(const std::string& relative) {
        Poco::File(local(relative)).createDirectories();
        RecordSpec wanted;
        wanted.fullPath = relative;
        wanted.type = 0;
        wanted.version = 1;
        FSSyncRecordPtr record = makeRecord(wanted);
        EXPECT_TRUE(db->addRecord(*record));
        return record;
    }

    bool apply(const std::vector<FSSyncRecordPtr>& records) {
        worker->downloadList.assign(records.begin(), records.end());
        return worker->doEndSync();
    }

    std::vector<std::string> takeNotifications() {
        std::vector<std::string> messages;
        std::string title, message, extra;
        while (worker->notifications.getNextItem(title, message, extra)) {
            EXPECT_EQ("Quillo Sync", title);
            EXPECT_EQ("", extra);
            messages.push_back(message);
        }
        return messages;
    }

    // Activity types, in ascending order (entries of the same second come back in no fixed order).
    std::vector<int> activityTypes() {
        FSActivityList list;
        db->getActivities(list);
        std::vector<int> types;
        for (const auto& activity : list)
            types.push_back(activity->type);
        std::sort(types.begin(), types.end());
        return types;
    }
};

std::vector<std::string> pathsOf(const Quillo::Sync::RecordList& records) {
    std::vector<std::string> paths;
    for (const DataSyncRecordPtr& record : records)
        paths.push_back(boost::dynamic_pointer_cast<Quillo::Sync::FSSyncRecord>(record)->getFullPath());
    return paths;
}

// --- order -------------------------------------------------------------------------------------

TEST(ApplyOrder, EveryPathComesBeforeItsPrefixes) {
    Quillo::Sync::RecordList records{folderRecord("a"),   fileRecord("a/b/c.txt", 1), folderRecord("b"),
                                     folderRecord("a/b"), folderRecord("a b"),        folderRecord("a/b/c")};
    std::sort(records.begin(), records.end(), Quillo::Sync::sortDirsByDeepestFirst);
    EXPECT_EQ((std::vector<std::string>{"b", "a/b/c.txt", "a/b/c", "a/b", "a b", "a"}), pathsOf(records));
}

TEST_F(ApplyTest, ANewTreeIsBuiltFromTheDeepestRecordUp) {
    cache("a/b/c.txt", "hello");
    ASSERT_TRUE(apply({folderRecord("a"), folderRecord("a/b"), fileRecord("a/b/c.txt", 5)}));

    EXPECT_EQ("hello", readFile(local("a/b/c.txt")));
    EXPECT_EQ(kBaseTime, modifiedOf(local("a/b/c.txt")));
    EXPECT_FALSE(fileExists(cached("a/b/c.txt")));
    EXPECT_TRUE(worker->downloadList.empty());
    for (const char* path : {"a", "a/b", "a/b/c.txt"})
        EXPECT_TRUE(db->getRecordByPath(path)) << path;
    EXPECT_EQ((std::vector<std::string>{"1 changed "}), takeNotifications());
    FSActivityList list;
    db->getActivities(list);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(1, list[0]->type);
    EXPECT_EQ(2, list[0]->level);
    EXPECT_EQ("a/b/c.txt (" + Quillo::Util::readableFileSize(5, 2) + ")", list[0]->message);
    EXPECT_EQ("a/b/c.txt", list[0]->fullPath);
    EXPECT_EQ("laptop", list[0]->friendlyName);
}

TEST_F(ApplyTest, TheSummaryCountsEachKindOnce) {
    synced("old.txt", "old");
    cache("one.txt", "1");
    cache("two.txt", "22");
    ASSERT_TRUE(apply({fileRecord("one.txt", 1), deletedRecord("old.txt"), fileRecord("two.txt", 2)}));
    EXPECT_EQ((std::vector<std::string>{"2 changed 1 removed "}), takeNotifications());
    EXPECT_EQ((std::vector<int>{1, 1, 4}), activityTypes());
}

// --- deletions -----------------------------------------------------------------------------------

TEST_F(ApplyTest, ADeletedFolderGoesAfterItsDeletedContents) {
    syncedFolder("d");
    synced("d/x.txt", "x");
    syncedFolder("d/sub");
    writeFile(local("d/~lock"), "scratch");
    ASSERT_TRUE(apply({deletedRecord("d", 0), deletedRecord("d/x.txt"), deletedRecord("d/sub", 0)}));
    EXPECT_FALSE(fileExists(local("d")));
    EXPECT_EQ((std::vector<std::string>{"3 removed "}), takeNotifications());
    EXPECT_EQ((std::vector<int>{4, 4, 4}), activityTypes());
    EXPECT_TRUE(db->getRecordByPath("d")->isDeleted());
}

// Scratch files, what a desktop or this client leaves in a folder by itself, and a part file of a
// copy this client did not finish go with the folder.
TEST_F(ApplyTest, AFolderWithOnlyScratchFilesIsRemovedWithThem) {
    syncedFolder("d");
    for (const char* name : {"~lock", "~$report.docx", "x.tmp", "download.tmp.part", "Thumbs.db",
                             "desktop.ini", "sync.ico", "quillo.db", ".report.txt.quillo.part"})
        writeFile(local(std::string("d/") + name), "scratch");
    ASSERT_TRUE(apply({deletedRecord("d", 0)}));
    EXPECT_FALSE(fileExists(local("d")));
}

// What the scan passes over without being scratch never reached the server: a conflict copy holds
// a user's version, a hidden entry holds data of its own.
TEST_F(ApplyTest, AFolderHoldingWhatWasNeverSyncedStaysWithALogLine) {
    const char* const kept[] = {"r(Conflict_laptop_2024-01-02-03-04-05).txt", ".notes", ".git",
                                ".quillo.part.txt"};
    int n = 0;
    for (const std::string name : kept) {
        SCOPED_TRACE(name);
        LogCapture log;
        const std::string folder = "d" + std::to_string(n++);
        syncedFolder(folder);
        writeFile(local(folder + "/~lock"), "scratch");
        if (name == ".git")
            Poco::File(local(folder + "/.git/objects")).createDirectories();
        else
            writeFile(local(folder + "/" + name), "never synced");
        ASSERT_TRUE(apply({deletedRecord(folder, 0)}));
        EXPECT_TRUE(fileExists(local(folder + "/" + name)));
        EXPECT_EQ(1, log.count("FS Cannot Delete Folder: " + local(folder) + " Found file : " + name))
            << log.dump();
        EXPECT_TRUE(takeNotifications().empty());
    }
}

TEST_F(ApplyTest, AFolderWithARealEntryStaysAndTheRestOfTheDeltaApplies) {
    LogCapture log;
    syncedFolder("d");
    writeFile(local("d/notes.txt"), "mine");
    syncedFolder("d/kept");
    cache("e.txt", "e");
    ASSERT_TRUE(apply({deletedRecord("d", 0), fileRecord("e.txt", 1)}));
    EXPECT_EQ("mine", readFile(local("d/notes.txt")));
    EXPECT_EQ(1, log.count("FS Cannot Delete Folder: " + local("d") + " Found file : " + "notes.txt") +
                     log.count("FS Cannot Delete Folder: " + local("d") + " Found file : " + "kept"))
        << log.dump();
    EXPECT_EQ("e", readFile(local("e.txt")));
    EXPECT_EQ((std::vector<std::string>{"1 changed "}), takeNotifications());
}

TEST_F(ApplyTest, AFileThatIsAlreadyGoneIsLoggedAndNotCounted) {
    LogCapture log;
    ASSERT_TRUE(apply({deletedRecord("gone.txt")}));
    EXPECT_EQ(1, log.count(" Failed deleting file/dir gone.txt")) << log.dump();
    EXPECT_TRUE(takeNotifications().empty());
    EXPECT_TRUE(activityTypes().empty());
}

TEST_F(ApplyTest, WhatWaitsToBeSentIsNotDeleted) {
    LogCapture log;
    synced("keep.txt", "k");
    syncedFolder("f");
    writeFile(local("f/.hidden"), "h");
    worker->sendList.push_back(fileRecord("keep.txt", 1));
    worker->sendList.push_back(fileRecord("f/new.txt", 3));
    ASSERT_TRUE(apply({deletedRecord("keep.txt"), deletedRecord("f", 0)}));
    EXPECT_TRUE(fileExists(local("keep.txt")));
    EXPECT_TRUE(fileExists(local("f/.hidden")));
    EXPECT_EQ(1, log.count("FS inSendList : keep.txt")) << log.dump();
    EXPECT_EQ(1, log.count("FS inSendList : f")) << log.dump();
    EXPECT_TRUE(takeNotifications().empty());
}

// A local edit the folder scan has not recorded yet races a deletion from the server: the edit
// stays for the next scan to send; only a file the database knows unchanged goes.
TEST_F(ApplyTest, AServerDeletionNeverTakesALocalEditNoScanHasSeen) {
    struct Case {
        const char* what;
        std::string content;
        std::int64_t modified;
        bool recorded;
        bool deleted;
    };
    const Case cases[] = {
        {"unchanged since the last sync", "12345", kBaseTime, true, true},
        {"edited to another size", "123456", kBaseTime, true, false},
        {"edited to the same size later", "54321", kBaseTime + 3 * kSecond, true, false},
        {"never recorded by a scan", "12345", kBaseTime, false, false},
    };
    int n = 0;
    std::vector<FSSyncRecordPtr> deletions;
    for (const Case& c : cases) {
        const std::string path = "race" + std::to_string(n++) + ".txt";
        if (c.recorded)
            synced(path, "12345");
        writeFile(local(path), c.content);
        setModified(local(path), c.modified);
        deletions.push_back(deletedRecord(path));
    }
    ASSERT_TRUE(apply(deletions));
    n = 0;
    for (const Case& c : cases) {
        const std::string path = "race" + std::to_string(n++) + ".txt";
        EXPECT_EQ(c.deleted, !fileExists(local(path))) << c.what;
        if (!c.deleted) {
            EXPECT_EQ(c.content, readFile(local(path))) << c.what;
        }
        // The store now holds the server's tombstone: the next scan finds the file and sends it.
        EXPECT_TRUE(db->getRecordByPath(path)->isDeleted()) << c.what;
    }
    EXPECT_EQ((std::vector<std::string>{"1 removed "}), takeNotifications());
}

// Opens descriptors until none is left below a lowered limit, so that listing a folder fails.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int highest = 0;
        for (const std::string& name : listNames("/proc/self/fd"))
            highest = std::max(highest, std::atoi(name.c_str()));
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            m_fds.push_back(fd);
    }
    ~NoFreeDescriptors() {
        for (int fd : m_fds)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved;
    std::vector<int> m_fds;
};

TEST_F(ApplyTest, AFolderThatCannotBeListedIsNeitherDeletableNorDeleted) {
    syncedFolder("d");
    writeFile(local("d/precious.txt"), "unseen");
    bool canDelete = true, deleted = true;
    {
        NoFreeDescriptors exhausted;
        canDelete = worker->canDeleteFolder(local("d"));
        deleted = worker->deleteLocal(deletedRecord("d", 0), local("d"));
    }
    EXPECT_FALSE(canDelete);
    EXPECT_FALSE(deleted);
    EXPECT_EQ("unseen", readFile(local("d/precious.txt")));
    EXPECT_FALSE(worker->canDeleteFolder(local("d")));       // a real entry
    EXPECT_FALSE(worker->canDeleteFolder(local("nothing"))); // no folder at all
}

// A local process writes into a folder the server deleted between the check of its contents and
// their removal: what it wrote was never looked at, may hold what the server never got, and stays
// with the folder. Only what the check saw goes. The same holds for a folder that makes way for a
// file of its name.
TEST_F(ApplyTest, WhatComesIntoAFolderAfterItsCheckStaysWithTheFolder) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> write;
        std::string keeper;  // the entry the log names
        std::string kept;    // a file that must be there afterwards, relative to the folder
        std::string content; // its content
    };
    const Case cases[] = {
        {"a new file", [](const std::string& f) { writeFile(f + "/new.txt", "written late"); }, "new.txt",
         "new.txt", "written late"},
        {"a new folder with a file", [](const std::string& f) { writeFile(f + "/made/inner.txt", "deep"); },
         "made", "made/inner.txt", "deep"},
        {"a hidden file", [](const std::string& f) { writeFile(f + "/.notes", "mine"); }, ".notes", ".notes",
         "mine"},
        {"a scratch file replaced under its name",
         [](const std::string& f) {
             writeFile(f + "/.swap", "another file");
             ASSERT_EQ(0, ::rename((f + "/.swap").c_str(), (f + "/~lock").c_str()));
         },
         "~lock", "~lock", "another file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const bool deletion : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (deletion ? ", folder deleted" : ", file in its place"));
            LogCapture log;
            const std::string folder = "d" + std::to_string(n++);
            syncedFolder(folder);
            writeFile(local(folder + "/~lock"), "scratch");
            writeFile(local(folder + "/x.tmp"), "scratch");
            int looked = 0;
            worker->seams.removalChecked = [&](const std::string& path) {
                EXPECT_EQ(local(folder), path);
                ++looked;
                c.write(path);
            };
            if (deletion) {
                ASSERT_TRUE(apply({deletedRecord(folder, 0)}));
            } else {
                cache(folder, "now a file");
                ASSERT_TRUE(apply({fileRecord(folder, 10)}));
            }
            worker->seams.removalChecked = nullptr;
            EXPECT_EQ(1, looked);
            const std::string kept = local(folder + "/" + c.kept);
            if (!fileExists(kept)) {
                ADD_FAILURE() << "lost: " << c.kept;
                continue;
            }
            EXPECT_EQ(c.content, readFile(kept));
            EXPECT_EQ(1, log.count("FS Cannot Delete Folder: " + local(folder) + " Found file : " + c.keeper))
                << log.dump();
            if (deletion) {
                EXPECT_TRUE(takeNotifications().empty());
            } else {
                // The server's file lands beside the folder.
                EXPECT_EQ((std::vector<std::string>{"1 conflicts "}), takeNotifications());
            }
        }
    }
}

// Files below the folder, in any depth, that hold exactly `content`.
int filesHolding(const std::string& folder, const std::string& content) {
    int found = 0;
    for (const std::string& name : listNames(folder)) {
        const std::string path = folder + "/" + name;
        if (Poco::File(path).isDirectory())
            found += filesHolding(path, content);
        else if (readFile(path) == content)
            ++found;
    }
    return found;
}

// An editor saves over a file (a new file renamed onto its name) just after a server change found
// it as the last sync left it and before it is removed: the saved version was never looked at,
// and stays.
TEST_F(ApplyTest, AFileSavedOverAfterItsCheckIsNotRemoved) {
    struct Case {
        const char* what;
        std::function<std::vector<FSSyncRecordPtr>(const std::string& path)> delta;
        std::string serverContent; // what the server's change brings, "" for none
    };
    const Case cases[] = {
        {"deleted on the server",
         [](const std::string& p) { return std::vector<FSSyncRecordPtr>{deletedRecord(p)}; }, ""},
        {"changed on the server",
         [this](const std::string& p) {
             cache(p, "newer");
             return std::vector<FSSyncRecordPtr>{fileRecord(p, 5, kBaseTime + 60 * kSecond)};
         },
         "newer"},
        {"a folder on the server",
         [this](const std::string& p) {
             cache(p + "/in.txt", "new");
             return std::vector<FSSyncRecordPtr>{folderRecord(p), fileRecord(p + "/in.txt", 3)};
         },
         "new"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string box = "case" + std::to_string(n++);
        const std::string path = box + "/saved.txt";
        synced(path, "12345");
        int checked = 0;
        worker->seams.removalChecked = [&](const std::string& localPath) {
            EXPECT_EQ(local(path), localPath);
            ++checked;
            writeFile(localPath + ".swap", "saved over");
            EXPECT_EQ(0, ::rename((localPath + ".swap").c_str(), localPath.c_str()));
        };
        ASSERT_TRUE(apply(c.delta(path)));
        worker->seams.removalChecked = nullptr;
        EXPECT_EQ(1, checked);
        EXPECT_EQ(1, filesHolding(local(box), "saved over"));
        if (!c.serverContent.empty()) {
            EXPECT_EQ(1, filesHolding(local(box), c.serverContent));
        }
        for (const std::string& message : takeNotifications())
            EXPECT_EQ(std::string::npos, message.find("removed")) << message;
    }
}

// --- downloaded files ------------------------------------------------------------------------------

TEST_F(ApplyTest, ALocalCopyThatCountsAsTheDownloadKeepsItsPlace) {
    writeFile(local("same.txt"), "abc");
    setModified(local("same.txt"), kBaseTime);
    cache("same.txt", "xyz");
    // The server's time has a fraction that the local file system did not keep.
    ASSERT_TRUE(apply({fileRecord("same.txt", 3, kBaseTime + 1234567)}));
    EXPECT_EQ("abc", readFile(local("same.txt")));
    EXPECT_FALSE(fileExists(cached("same.txt")));
    EXPECT_EQ((std::vector<std::string>{"same.txt"}), listNames(syncFolder));
    EXPECT_TRUE(takeNotifications().empty());
    EXPECT_TRUE(activityTypes().empty());
}

// A local file that already holds the server's bytes is the server's version, whatever its time
// and its record say: no conflict copy is made, and it takes the record's time, so that the next
// scan sends nothing back.
TEST_F(ApplyTest, ALocalFileWithTheServersBytesNeedsNoConflictCopy) {
    struct Case {
        const char* what;
        bool recorded; // the database knows an older version
        std::string content;
        bool copy;
    };
    const Case cases[] = {
        {"made alike on both sides", false, "same bytes", false},
        {"edited here to the server's bytes", true, "same bytes", false},
        {"other bytes of the same size", false, "SAME BYTES", true},
    };
    const std::int64_t serverTime = kBaseTime + 60 * kSecond;
    std::vector<FSSyncRecordPtr> records;
    for (const Case& c : cases) {
        const std::string path = "c" + std::to_string(&c - cases) + "/file.txt";
        if (c.recorded)
            synced(path, "old");
        writeFile(local(path), c.content);
        setModified(local(path), kBaseTime + 5 * kSecond);
        cache(path, "same bytes");
        records.push_back(fileRecord(path, 10, serverTime));
    }
    ASSERT_TRUE(apply(records));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "c" + std::to_string(&c - cases);
        EXPECT_EQ(c.copy ? 2u : 1u, listNames(local(folder)).size());
        EXPECT_EQ(c.content, readFile(local(folder + "/file.txt")));
        EXPECT_FALSE(fileExists(cached(folder + "/file.txt")));
        if (!c.copy) {
            EXPECT_EQ(serverTime, modifiedOf(local(folder + "/file.txt")));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1 conflicts "}), takeNotifications());
    EXPECT_EQ((std::vector<int>{3}), activityTypes());
}

TEST_F(ApplyTest, AnUnchangedLocalFileIsReplaced) {
    LogCapture log;
    synced("doc.txt", "old");
    cache("doc.txt", "newer");
    ASSERT_TRUE(apply({fileRecord("doc.txt", 5, kBaseTime + 60 * kSecond)}));
    EXPECT_EQ("newer", readFile(local("doc.txt")));
    EXPECT_EQ(kBaseTime + 60 * kSecond, modifiedOf(local("doc.txt")));
    EXPECT_EQ(1, log.count("FS Update for doc.txt")) << log.dump();
    EXPECT_EQ((std::vector<std::string>{"doc.txt"}), listNames(syncFolder));
    EXPECT_EQ((std::vector<std::string>{"1 changed "}), takeNotifications());
}

TEST_F(ApplyTest, AFileOfAnotherOriginGetsAConflictCopyEvenWhenUnchanged) {
    synced("doc.txt", "old", "other-client");
    cache("doc.txt", "newer");
    ASSERT_TRUE(apply({fileRecord("doc.txt", 5, kBaseTime + 60 * kSecond)}));
    EXPECT_EQ("old", readFile(local("doc.txt")));
    EXPECT_EQ(2u, listNames(syncFolder).size());
}

TEST_F(ApplyTest, AnEditedLocalFileStaysAndTheServerVersionLandsBesideIt) {
    LogCapture log;
    synced("docs/report.txt", "v1");
    writeFile(local("docs/report.txt"), "v1 with a local edit");
    writeFile(local("docs/report(Conflict_laptop_2012-03-19-14-05-09).txt"), "older copy from laptop");
    writeFile(local("docs/report(Conflict_desktop_2012-03-19-14-05-09).txt"), "copy from desktop");
    cache("docs/report.txt", "v2 server");
    ASSERT_TRUE(apply({fileRecord("docs/report.txt", 9, kBaseTime + 60 * kSecond)}));

    EXPECT_EQ("v1 with a local edit", readFile(local("docs/report.txt")));
    std::vector<std::string> names = listNames(local("docs"));
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ("report(Conflict_desktop_2012-03-19-14-05-09).txt", names[0]);
    EXPECT_TRUE(isStampedName(names[1], "report(Conflict_laptop_", ").txt")) << names[1];
    EXPECT_EQ("report.txt", names[2]);
    EXPECT_EQ("v2 server", readFile(local("docs/" + names[1])));
    EXPECT_EQ(kBaseTime + 60 * kSecond, modifiedOf(local("docs/" + names[1])));
    EXPECT_EQ(1, log.count("FS Removed Existing Conflict File: " + local("docs") +
                           "/report(Conflict_laptop_2012-03-19-14-05-09).txt"))
        << log.dump();
    EXPECT_EQ((std::vector<std::string>{"1 conflicts "}), takeNotifications());
    EXPECT_EQ((std::vector<int>{3}), activityTypes());
}

// Only an earlier copy of this very file from the same peer makes way for the new one; a name that
// merely contains the copy's prefix belongs to someone else.
TEST_F(ApplyTest, ANewConflictCopyReplacesOnlyTheFilesOwnCopyFromThatPeer) {
    const std::string t = "2012-03-19-14-05-09";
    struct Case {
        std::string name;
        bool replaced;
    };
    const Case cases[] = {
        {"a(Conflict_laptop_" + t + ").txt", true},
        {"data(Conflict_laptop_" + t + ").txt", false}, // another file's copy
        {"a(Conflict_laptop_x_" + t + ").txt", false},  // the peer "laptop_x"
        {"a(Conflict_desktop_" + t + ").txt", false},
        {"a(Conflict_laptop_" + t + ").md", false}, // a copy of a.md
        {"a(Conflict_laptop_" + t + ")", false},    // a copy of a
        {"a(Conflict_laptop_" + t + ").txt.bak", false},
        {"a(Conflict_laptop_not-a-time).txt", false},
    };
    synced("a.txt", "v1");
    writeFile(local("a.txt"), "a local edit");
    for (const Case& c : cases)
        writeFile(local(c.name), "kept");
    cache("a.txt", "server");
    ASSERT_TRUE(apply({fileRecord("a.txt", 6, kBaseTime + 60 * kSecond)}));

    for (const Case& c : cases)
        EXPECT_EQ(!c.replaced, fileExists(local(c.name))) << c.name;
    int copies = 0;
    for (const std::string& name : listNames(syncFolder)) {
        if (isStampedName(name, "a(Conflict_laptop_", ").txt")) {
            ++copies;
            EXPECT_EQ("server", readFile(local(name)));
        }
    }
    EXPECT_EQ(1, copies);
}

// A copy's name may not pass the file system's limit: the longer of stem and friendly name gives
// way (never inside a character); the marker and the time stay, and the next copy of the same file
// from the same peer still replaces it. A cut stem is followed by a digest of the whole name.
TEST_F(ApplyTest, AConflictCopyOfALongNameIsShortenedToFit) {
    std::string accented;
    for (int i = 0; i < 113; ++i)
        accented += "\xc3\xa9"; // two bytes each
    struct Case {
        std::string fileName;
        std::string friendly;
    };
    const Case cases[] = {
        {"x" + accented + ".txt", "laptop"},   // 231 bytes
        {"y" + accented + "z", "laptop"},      // no extension
        {"report.txt", std::string(300, 'p')}, // a friendly name longer than any name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName.substr(0, 12));
        const std::string dir = "long" + std::to_string(&c - cases);
        const std::string fullPath = dir + "/" + c.fileName;
        synced(fullPath, "v1");
        writeFile(local(fullPath), "a local edit");
        RecordSpec wanted;
        wanted.fullPath = fullPath;
        wanted.size = 6;
        wanted.modified = kBaseTime + 60 * kSecond;
        wanted.friendly = c.friendly;
        for (const char* round : {"first", "second"}) {
            SCOPED_TRACE(round);
            cache(fullPath, round);
            ASSERT_TRUE(apply({makeRecord(wanted)}));
            std::vector<std::string> names = listNames(local(dir));
            ASSERT_EQ(2u, names.size());
            const std::string& copy = names[0] == c.fileName ? names[1] : names[0];
            EXPECT_LE(copy.size(), 255u);
            EXPECT_GE(copy.size(), 252u);
            const std::string::size_type marker = copy.find("(Conflict_");
            ASSERT_NE(std::string::npos, marker) << copy;
            const bool stemCut = c.fileName.compare(0, marker, copy, 0, marker) != 0;
            const std::string::size_type kept = stemCut ? marker - 9 : marker;
            EXPECT_EQ(0, c.fileName.compare(0, kept, copy, 0, kept)) << copy; // a start of the stem
            if (stemCut) {
                EXPECT_EQ("~" + Quillo::Util::getSHA1Hash(c.fileName).substr(0, 8), copy.substr(kept, 9))
                    << copy;
            }
            // The cut never splits a character: the byte after the kept part starts one.
            EXPECT_NE(0x80, static_cast<unsigned char>(c.fileName[kept]) & 0xC0) << copy;
            const std::string::size_type time = copy.size() - copy.substr(copy.rfind(')')).size() - 19;
            EXPECT_TRUE(isStampedName(copy, copy.substr(0, time), copy.substr(time + 19))) << copy;
            EXPECT_EQ('_', copy[time - 1]);
            EXPECT_EQ(round, readFile(local(dir + "/" + copy)));
            if (c.friendly.size() > 255) {
                EXPECT_EQ(c.fileName.rfind('.'), marker) << "the short stem stays whole";
            }
        }
    }
}

// Two long names that begin alike get shortened copies of their own: the clean-up for one file's
// next copy leaves the other file's copy, and each copy holds its own file's latest version.
TEST_F(ApplyTest, ShortenedCopiesOfTwoNamesThatBeginAlikeStayApart) {
    const std::string shared(240, 's');
    const std::string names[] = {shared + "-a.txt", shared + "-b.txt"};
    for (const std::string& name : names) {
        synced(name, "v1");
        writeFile(local(name), "a local edit of " + name.substr(240));
    }
    auto serverEdit = [&](const std::string& name, const std::string& content) {
        cache(name, content);
        RecordSpec wanted;
        wanted.fullPath = name;
        wanted.size = static_cast<std::int64_t>(content.size());
        wanted.modified = kBaseTime + 60 * kSecond;
        return makeRecord(wanted);
    };
    // Both in conflict; then a later server edit of b, then one of a: two clean-ups.
    ASSERT_TRUE(apply({serverEdit(names[0], "a first"), serverEdit(names[1], "b first")}));
    ASSERT_TRUE(apply({serverEdit(names[1], "b second")}));
    ASSERT_TRUE(apply({serverEdit(names[0], "a second")}));

    std::vector<std::string> copies;
    for (const std::string& name : listNames(syncFolder)) {
        if (name.find("(Conflict_") != std::string::npos)
            copies.push_back(readFile(local(name)));
    }
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ((std::vector<std::string>{"a second", "b second"}), copies);
    for (const std::string& name : names)
        EXPECT_EQ("a local edit of " + name.substr(240), readFile(local(name)));
}

// --- a path that changed kind on the server -------------------------------------------------------

TEST_F(ApplyTest, PathsThatChangedKindOnTheServerChangeKindHereAndLoseNothing) {
    // Files that became folders: one as the last sync left it, one edited here since.
    synced("f2d-clean", "old file");
    synced("f2d-edited", "old file");
    writeFile(local("f2d-edited"), "old file, edited here");
    cache("f2d-clean/in.txt", "new");
    cache("f2d-edited/in.txt", "new");
    // Folders that became files: one holding only synced files, one also a file no server has.
    syncedFolder("d2f-clean");
    synced("d2f-clean/old.txt", "old");
    syncedFolder("d2f-kept");
    synced("d2f-kept/old.txt", "old");
    writeFile(local("d2f-kept/mine.txt"), "mine");
    cache("d2f-clean", "now a file");
    cache("d2f-kept", "now a file");

    ASSERT_TRUE(apply({folderRecord("f2d-clean"), fileRecord("f2d-clean/in.txt", 3),
                       folderRecord("f2d-edited"), fileRecord("f2d-edited/in.txt", 3),
                       fileRecord("d2f-clean", 10), deletedRecord("d2f-clean/old.txt"),
                       fileRecord("d2f-kept", 10), deletedRecord("d2f-kept/old.txt")}));

    std::vector<std::string> names = listNames(syncFolder);
    ASSERT_EQ(6u, names.size());
    EXPECT_EQ("d2f-clean", names[0]);
    EXPECT_EQ("now a file", readFile(local("d2f-clean")));
    EXPECT_EQ("d2f-kept", names[1]);
    EXPECT_EQ((std::vector<std::string>{"mine.txt"}), listNames(local("d2f-kept")));
    EXPECT_TRUE(isStampedName(names[2], "d2f-kept(Conflict_laptop_", ")")) << names[2];
    EXPECT_EQ("now a file", readFile(local(names[2])));
    EXPECT_EQ("f2d-clean", names[3]);
    EXPECT_EQ("new", readFile(local("f2d-clean/in.txt")));
    EXPECT_EQ("f2d-edited", names[4]);
    EXPECT_EQ("new", readFile(local("f2d-edited/in.txt")));
    EXPECT_TRUE(isStampedName(names[5], "f2d-edited(Conflict_Test PC_", ")")) << names[5];
    EXPECT_EQ("old file, edited here", readFile(local(names[5])));

    EXPECT_EQ((std::vector<std::string>{"3 changed 2 conflicts 2 removed "}), takeNotifications());
    EXPECT_EQ(0, db->getRecordByPath("f2d-edited")->getType());
    EXPECT_EQ(1, db->getRecordByPath("d2f-kept")->getType());
}

TEST_F(ApplyTest, ACopyAcrossFileSystemsThatFailsLeavesNoPartFile) {
    // The cache on another file system than the sync folder, and a disk that fills up during the
    // copy: the process may write no more than a few bytes per file.
    QuilloTest::TempFolder other("apply-other-fs", "/dev/shm");
    struct stat here, there;
    ASSERT_EQ(0, ::stat(syncFolder.c_str(), &here));
    ASSERT_EQ(0, ::stat(other.path().c_str(), &there));
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as " << syncFolder;
    worker->dataFolder = other.path();
    writeFile(other.path() + "/.quillocache/big.bin", std::string(100000, 'b'));

    LogCapture log;
    rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const bool applied = worker->moveFromCache(fileRecord("big.bin", 100000), local("big.bin"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_FALSE(applied);
    EXPECT_EQ(1, log.countPrefix("FS Poco Exception:")) << log.dump();
    EXPECT_EQ(std::vector<std::string>{}, listNames(syncFolder));
    EXPECT_TRUE(fileExists(other.path() + "/.quillocache/big.bin"));
}

// With the cache on another file system the bytes are copied beside the target and renamed into
// place: the file and a conflict copy arrive whole, with the record's time, and no part file stays.
TEST_F(ApplyTest, AMoveAcrossFileSystemsArrivesWholeWithTheRecordsTime) {
    QuilloTest::TempFolder other("apply-other-fs", "/dev/shm");
    struct stat here, there;
    ASSERT_EQ(0, ::stat(syncFolder.c_str(), &here));
    ASSERT_EQ(0, ::stat(other.path().c_str(), &there));
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as " << syncFolder;
    worker->dataFolder = other.path();
    const std::string big(300000, 'b');
    writeFile(other.path() + "/.quillocache/d/new.bin", big);
    writeFile(other.path() + "/.quillocache/d/edited.txt", "server");
    synced("d/edited.txt", "v1");
    writeFile(local("d/edited.txt"), "a local edit");
    ASSERT_TRUE(apply({fileRecord("d/new.bin", static_cast<std::int64_t>(big.size()), kBaseTime + kSecond),
                       fileRecord("d/edited.txt", 6, kBaseTime + 60 * kSecond)}));

    EXPECT_EQ(big, readFile(local("d/new.bin")));
    EXPECT_EQ(kBaseTime + kSecond, modifiedOf(local("d/new.bin")));
    const std::vector<std::string> names = listNames(local("d"));
    ASSERT_EQ(3u, names.size());
    EXPECT_TRUE(isStampedName(names[0], "edited(Conflict_laptop_", ").txt")) << names[0];
    EXPECT_EQ("server", readFile(local("d/" + names[0])));
    EXPECT_EQ(kBaseTime + 60 * kSecond, modifiedOf(local("d/" + names[0])));
    EXPECT_EQ("edited.txt", names[1]);
    EXPECT_EQ("new.bin", names[2]);
    EXPECT_EQ(std::vector<std::string>{}, listNames(other.path() + "/.quillocache/d"));
}

TEST_F(ApplyTest, ConflictCopyNamesStayInTheFilesFolder) {
    struct Case {
        std::string fullPath;
        std::string friendly;
        std::string head; // the copy's name before the time stamp
        std::string tail; // and after it
    };
    const Case cases[] = {
        {"README", "laptop", "README(Conflict_laptop_", ")"},
        {"dir/archive.tar.gz", "laptop", "archive.tar(Conflict_laptop_", ").gz"},
        {"evil/notes.md", "x/../../y", "notes(Conflict_x_.._.._y_", ").md"},
        {"nul/a.txt", std::string("pc\0name", 7), "a(Conflict_pc_name_", ").txt"},
    };
    std::vector<FSSyncRecordPtr> records;
    for (const Case& c : cases) {
        writeFile(local(c.fullPath), "local version"); // no database record: a conflict
        cache(c.fullPath, "server");
        RecordSpec wanted;
        wanted.fullPath = c.fullPath;
        wanted.size = 6;
        wanted.modified = kBaseTime;
        wanted.friendly = c.friendly;
        records.push_back(makeRecord(wanted));
    }
    const std::vector<std::string> before = listNames(temp.path());
    ASSERT_TRUE(apply(records));
    EXPECT_EQ(before, listNames(temp.path()));
    for (const Case& c : cases) {
        const std::string::size_type slash = c.fullPath.rfind('/');
        const std::string folder =
            slash == std::string::npos ? syncFolder : local(c.fullPath.substr(0, slash));
        const std::string fileName = slash == std::string::npos ? c.fullPath : c.fullPath.substr(slash + 1);
        std::vector<std::string> names = listNames(folder);
        names.erase(std::remove(names.begin(), names.end(), fileName), names.end());
        if (folder == syncFolder)
            names.erase(
                std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) { return Poco::File(local(n)).isDirectory(); }),
                names.end());
        ASSERT_EQ(1u, names.size()) << c.fullPath;
        EXPECT_TRUE(isStampedName(names[0], c.head, c.tail)) << names[0];
        EXPECT_EQ("local version", readFile(local(c.fullPath)));
    }
    EXPECT_EQ((std::vector<std::string>{"4 conflicts "}), takeNotifications());
}

TEST_F(ApplyTest, ARecordOfUnknownTypeIsAppliedAsAFile) {
    RecordSpec wanted;
    wanted.fullPath = "odd.bin";
    wanted.type = -1;
    wanted.size = 3;
    wanted.modified = kBaseTime;
    cache("odd.bin", "odd");
    ASSERT_TRUE(apply({makeRecord(wanted)}));
    EXPECT_EQ("odd", readFile(local("odd.bin")));
}

// --- stops and refusals ------------------------------------------------------------------------------

TEST_F(ApplyTest, ALibraryRefusalChangesNothingLocallyButEndsTheHalf) {
    LogCapture log;
    cache("new.txt", "new");
    worker->remotePeer = ""; // the library refuses a delta without a peer
    ASSERT_TRUE(apply({fileRecord("new.txt", 3)}));
    EXPECT_EQ(1, log.count("Failed to apply DeltaRecord Set, Potential Conflict")) << log.dump();
    EXPECT_TRUE(worker->downloadList.empty());
    EXPECT_FALSE(fileExists(local("new.txt")));
    EXPECT_FALSE(db->getRecordByPath("new.txt"));
    EXPECT_TRUE(takeNotifications().empty());

    worker->stopRequested = true;
    EXPECT_FALSE(apply({fileRecord("new.txt", 3)}));
    EXPECT_EQ(1u, worker->downloadList.size());
}

TEST_F(ApplyTest, AStopBeforeTheSaveLeavesEverythingForTheNextCycle) {
    cache("new.txt", "new");
    worker->stopRequested = true;
    EXPECT_FALSE(apply({fileRecord("new.txt", 3)}));
    EXPECT_FALSE(fileExists(local("new.txt")));
    EXPECT_TRUE(fileExists(cached("new.txt")));
    EXPECT_FALSE(db->getRecordByPath("new.txt"));
    EXPECT_EQ(1u, worker->downloadList.size());
    EXPECT_TRUE(takeNotifications().empty());
}

// A record that cannot be applied is left for the next cycle: the rest of the delta is applied and
// saved, and the knowledge of its peer stops just below it, so that the server sends it again.
TEST_F(ApplyTest, ARecordThatCannotBeAppliedComesAgainAndTheRestIsSaved) {
    struct Case {
        const char* what;
        std::function<void()> prepare; // makes the record fail
        FSSyncRecordPtr failing;
        std::function<void()> mend; // lets it apply
        std::vector<std::string> lines;
        std::vector<int> activities; // of the first application
    };
    FSSyncRecordPtr blocked = folderRecord("blocker/sub");
    FSSyncRecordPtr lost = fileRecord("lost.txt", 4);
    for (const FSSyncRecordPtr& record : {blocked, lost})
        record->updatedVersion = 5;
    const Case cases[] = {
        {"a folder that cannot be made",
         // Not a file of the user's (that would be moved aside): nothing can be made inside a pipe.
         [&] { ASSERT_EQ(0, ::mkfifo(local("blocker").c_str(), 0600)); },
         blocked,
         [&] { Poco::File(local("blocker")).remove(); },
         {"FS Failed creating directory " + local("blocker/sub"),
          "FS Sync Rejected. Failed creating directory: blocker/sub",
          "FS Not applied, comes again in the next cycle: blocker/sub"},
         {1, 5}},
        {"a cached copy that is missing",
         [] {},
         lost,
         [&] { cache("lost.txt", "lost"); },
         {"FS Not applied, comes again in the next cycle: lost.txt"},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        ASSERT_TRUE(db->saveStatusSet(""));
        c.prepare();
        FSSyncRecordPtr later =
            fileRecord(std::string("z-") + (c.failing->getType() == 0 ? "folder" : "file") + ".txt", 1);
        later->updatedVersion = 7; // a later change of the same peer
        cache(later->getFullPath(), "z");
        worker->remoteStatus = "server:9;other:3";

        EXPECT_TRUE(apply({c.failing, later}));
        EXPECT_EQ("z", readFile(local(later->getFullPath()))); // applied and saved
        EXPECT_TRUE(db->getRecordByPath(later->getFullPath()));
        EXPECT_FALSE(db->getRecordByPath(c.failing->getFullPath()));
        EXPECT_TRUE(worker->downloadList.empty());
        std::string known;
        ASSERT_TRUE(db->loadStatusSet(known));
        EXPECT_EQ("other:3;server:4", known);
        for (const std::string& line : c.lines)
            EXPECT_EQ(1, log.count(line)) << line << "\n" << log.dump();
        EXPECT_EQ(c.activities, activityTypes());
        EXPECT_EQ((std::vector<std::string>{"1 changed "}), takeNotifications());

        // The next cycle brings both again (knowledge stopped below both); now the record applies.
        c.mend();
        worker->remoteStatus = "server:9;other:3";
        EXPECT_TRUE(apply({c.failing, later}));
        EXPECT_TRUE(db->getRecordByPath(c.failing->getFullPath()));
        ASSERT_TRUE(db->loadStatusSet(known));
        EXPECT_EQ("other:3;server:9", known);

        takeNotifications();
        db->clearActivities();
    }
}

} // namespace
