#include "basekit/Util.h"
#include "engine/ConflictCopyName.h"
#include "engine/FolderCacheActivity.h"
#include "engine/KeptFolder.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

#include "support/ScanSupport.h"

#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace Quillo::Sync;
using ScanTest::LogCapture;

namespace Quillo {
namespace Sync {
void PrintTo(FolderCacheActivity::LookAhead mode, std::ostream* out) {
    *out << (mode == FolderCacheActivity::LookAhead::None ? "the pass alone" : "facts taken ahead");
}
} // namespace Sync
} // namespace Quillo
using ScanTest::TempTree;

namespace {

// Files a test writes are a minute old for a scan with this clock (a scan trusts only settled times).
struct timespec aMinuteLater() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 60;
    return now;
}

EngineTiming fastTiming() {
    EngineTiming timing;
    timing.secondUs = 1000; // the pause before the walk: 5 ms
    return timing;
}

// Every rule holds whether the pass looks at the files itself or uses the facts taken while the
// store was loading.
class FolderScanTest : public ::testing::TestWithParam<FolderCacheActivity::LookAhead> {
protected:
    void SetUp() override {
        log = LogCapture::attach({"FolderCacheActivity"});
        tree.mkdir("sync");
        tree.mkdir("data");
        SyncFolderMarker::write(sync());
        db = openDb();
    }

    boost::shared_ptr<FSSyncDB> openDb() {
        boost::shared_ptr<FSSyncDB> opened(new FSSyncDB);
        EXPECT_TRUE(opened->openDB(tree.at("data/syncclient.db"), ""));
        return opened;
    }

    std::string sync() const { return tree.at("sync"); }
    std::string write(const std::string& relative, const std::string& content = "x") const {
        return tree.write("sync/" + relative, content);
    }

    std::unique_ptr<FolderCacheActivity> makeScan(const std::string& os = "QUILLO_LINUX") {
        std::unique_ptr<FolderCacheActivity> activity(
            new FolderCacheActivity(sync(), db, "client-1", "laptop", os, timing));
        activity->lookAhead = GetParam();
        activity->clock = aMinuteLater;
        return activity;
    }

    // One whole scan as the worker runs it: on the default pool, awaited.
    std::unique_ptr<FolderCacheActivity> scan(const std::string& os = "QUILLO_LINUX") {
        std::unique_ptr<FolderCacheActivity> activity = makeScan(os);
        runScan(*activity);
        return activity;
    }
    static void runScan(FolderCacheActivity& activity) {
        activity.activity().start();
        activity.activity().wait();
    }

    // An empty sync folder with its marker and a new database, for the next case of a table.
    void startAfresh() {
        db.reset();
        tree.remove("data");
        tree.remove("sync");
        tree.mkdir("data");
        tree.mkdir("sync");
        SyncFolderMarker::write(sync());
        db = openDb();
    }

    // As the server's deletion of a folder leaves it: kept for what it holds.
    void markKept(const std::string& name) {
        const int parent = ::open(sync().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(parent, 0);
        KeptFolder::remember(*db, name, parent, name);
        ::close(parent);
    }

    FSSyncRecordPtr record(const std::string& path) { return db->getRecordByPath(path); }
    bool live(const std::string& path) {
        FSSyncRecordPtr r = record(path);
        return r && !r->isDeleted();
    }
    bool tombstone(const std::string& path) {
        FSSyncRecordPtr r = record(path);
        return r && r->isDeleted();
    }
    std::size_t recordCount() {
        Quillo::DataSyncStore store;
        db->loadDataStore("client-1", store);
        return store.size();
    }

    EngineTiming timing = fastTiming();
    Poco::AutoPtr<LogCapture> log;
    TempTree tree;
    boost::shared_ptr<FSSyncDB> db;
};

TEST_P(FolderScanTest, RecordsNewFilesAndFoldersAndThenFindsNothingNew) {
    write("report.txt", "hello");
    write("docs/inner.txt", "abc");
    ::chmod(write("docs/tool.sh", "#!/bin/sh\n").c_str(), 0755);

    auto first = scan();
    EXPECT_TRUE(first->hasChanges());
    EXPECT_FALSE(first->isLimitReached());
    EXPECT_EQ(4, first->changeCount);

    FSSyncRecordPtr report = record("report.txt");
    ASSERT_TRUE(report);
    EXPECT_EQ(1, report->getType());
    EXPECT_EQ("report.txt", report->getName());
    EXPECT_EQ("", report->getParent());
    EXPECT_EQ(5, report->getSize());
    EXPECT_EQ("laptop", report->getFriendly());
    EXPECT_EQ("", report->getAttribs());
    struct stat st;
    ASSERT_EQ(0, ::stat(tree.at("sync/report.txt").c_str(), &st));
    EXPECT_EQ((st.st_mtim.tv_sec * 1000000LL + st.st_mtim.tv_nsec / 1000) * 10 + 122192928000000000LL,
              report->getModified());
    EXPECT_EQ(Quillo::Util::createUUIDFromString("report.txt"), report->objId);

    FSSyncRecordPtr docs = record("docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(0, docs->getType());
    EXPECT_EQ(0, docs->getSize());
    EXPECT_EQ(0, docs->getModified());
    EXPECT_EQ("docs", record("docs/inner.txt")->getParent());
    EXPECT_EQ("x,", record("docs/tool.sh")->getAttribs());

    EXPECT_FALSE(scan()->hasChanges());

    tree.append("sync/report.txt", "!");
    auto third = scan();
    EXPECT_EQ(1, third->changeCount);
    EXPECT_EQ(6, record("report.txt")->getSize());
}

TEST_P(FolderScanTest, NeverRecordsOwnScratchOrUnsafeNames) {
    const char* const ignored[] = {"a(Conflict_laptop_2026).txt",
                                   "Thumbs.db",
                                   "desktop.ini",
                                   "notes.tmp.txt",
                                   "sync.ico",
                                   "x.quillocache",
                                   "~lock.txt",
                                   "quillo.db",
                                   "back\\slash.txt",
                                   "editor.swp",
                                   "download.part",
                                   "carriage\rreturn.txt",
                                   "line\nfeed.txt"};
    for (const char* name : ignored)
        write(name);
    write("dir\\name/inside.txt");  // a folder whose name would split on the server
    write("two\nlines/inside.txt"); // a folder whose name no upload header can carry
    write(".quillocache/cached.txt");
    write("kept.txt");

    scan();
    for (const char* name : ignored)
        EXPECT_FALSE(record(name)) << name;
    EXPECT_FALSE(record("dir\\name"));
    EXPECT_FALSE(record("dir\\name/inside.txt"));
    EXPECT_FALSE(record("two\nlines"));
    EXPECT_FALSE(record("two\nlines/inside.txt"));
    for (const char* name : {"back\\slash.txt", "carriage\rreturn.txt", "line\nfeed.txt", "two\nlines"})
        EXPECT_EQ(1, log->count("FCA: Ignoring name unsafe for the server: " + std::string(name))) << name;
    EXPECT_FALSE(record(".quillocache"));
    EXPECT_FALSE(record(".quillocache/cached.txt"));
    EXPECT_TRUE(live("kept.txt"));
    EXPECT_EQ(1u, recordCount());
}

TEST_P(FolderScanTest, HiddenFilesAreSkippedButHiddenFoldersAreWalked) {
    write(".profile");
    write(".cfg/settings.txt");

    scan();
    EXPECT_FALSE(record(".profile"));
    EXPECT_TRUE(log->contains("FCA: Ignoring invalid file: .profile"));
    EXPECT_TRUE(log->contains("FCA: Ignoring invalid file: .cfg"));
    ASSERT_TRUE(live(".cfg"));
    EXPECT_EQ(0, record(".cfg")->getType());
    EXPECT_TRUE(live(".cfg/settings.txt"));
}

TEST_P(FolderScanTest, FilesAboveTheLargestSizeAreIgnored) {
    // Sparse files; one scan each, since the one that fits also crosses the batch's byte limit.
    write("too.bin");
    ASSERT_EQ(0, ::truncate(tree.at("sync/too.bin").c_str(), 2097152000));
    scan();
    EXPECT_FALSE(record("too.bin"));
    EXPECT_TRUE(log->contains("FCA: Ignoring invalid file: too.bin"));

    write("ok.bin");
    ASSERT_EQ(0, ::truncate(tree.at("sync/ok.bin").c_str(), 2097151999));
    EXPECT_TRUE(scan()->isLimitReached());
    ASSERT_TRUE(live("ok.bin"));
    EXPECT_EQ(2097151999, record("ok.bin")->getSize());
}

// Builds folders in the sync folder so that `prefix` + "/" + a name of `nameLength` bytes fits.
std::string deepFolder(const TempTree& tree, std::size_t length) {
    std::string path;
    while (length > 0) {
        const std::size_t part = std::min<std::size_t>(length, 200);
        path += (path.empty() ? "" : "/") + std::string(part, 'd');
        length -= part;
        if (length > 0)
            --length; // the separator
    }
    tree.mkdir("sync/" + path);
    return path;
}

TEST_P(FolderScanTest, PathLengthLimitFollowsTheServerTag) {
    struct Case {
        const char* os;
        std::size_t limit;
    };
    const Case cases[] = {{"QUILLO_WIN32", 150}, {"QUILLO_DARWIN", 900}, {"", 3500}, {"QUILLO_LINUX", 3500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os);
        tree.remove("sync");
        SyncFolderMarker::write(sync());
        const std::string folder = deepFolder(tree, c.limit - 120);
        // Relative paths (without the leading "/") of limit - 1 and limit bytes.
        const std::string fits =
            folder + "/" + std::string(c.limit - 1 - folder.size() - 1 - 4, 'f') + ".txt";
        const std::string tooLong = folder + "/" + std::string(c.limit - folder.size() - 1 - 4, 'g') + ".txt";
        ASSERT_EQ(c.limit - 1, fits.size());
        ASSERT_EQ(c.limit, tooLong.size());
        write(fits);
        write(tooLong);

        scan(c.os);
        EXPECT_TRUE(live(fits));
        EXPECT_FALSE(record(tooLong));
        EXPECT_TRUE(log->contains("FCA: Ignore Path Too Long for Server: " + tooLong));
    }
}

TEST_P(FolderScanTest, BatchStopsAfterTheFileThatCrossesTheLimit) {
    for (int i = 0; i < 1003; ++i)
        write("f" + std::to_string(i) + ".txt", "");
    write("later/x.txt");

    auto first = scan();
    EXPECT_TRUE(first->isLimitReached());
    EXPECT_EQ(1001u, first->batchFiles);
    EXPECT_EQ(1001, first->changeCount);
    EXPECT_TRUE(log->contains("FCA: Limiting Size: 0 Files: 1001"));
    EXPECT_FALSE(record("later")) << "folders after the limit wait for the next scan";

    auto second = scan();
    EXPECT_FALSE(second->isLimitReached());
    EXPECT_EQ(4, second->changeCount); // two files of the sync folder, later and later/x.txt
    EXPECT_TRUE(live("later/x.txt"));
    EXPECT_EQ(1005u, recordCount());
}

// The names of the files opened in the watched folders since the watch began, as inotify reports them.
class OpenedFiles {
public:
    OpenedFiles() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenedFiles() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool watch(const std::string& folder, const std::string& prefix) {
        const int wd = ::inotify_add_watch(m_fd, folder.c_str(), IN_OPEN);
        if (wd < 0)
            return false;
        m_prefixes[wd] = prefix;
        return true;
    }
    // Every event is queued by the time the opening call returned: reading until the queue is
    // empty sees them all.
    std::set<std::string> take() {
        std::set<std::string> names;
        alignas(struct inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got <= 0)
                return names;
            for (ssize_t at = 0; at < got;) {
                const struct inotify_event* event =
                    reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->len > 0 && !(event->mask & IN_ISDIR))
                    names.insert(m_prefixes[event->wd] + event->name);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    int m_fd;
    std::map<int, std::string> m_prefixes;
};

// Whatever a batch-limited scan would look at past the point where its pass stops is work thrown
// away, and each write probe is an event for every indexer and backup tool: nothing past that
// point is probed, whether the limit is the file count or the bytes.
TEST_P(FolderScanTest, NoFilePastTheBatchLimitIsProbed) {
    struct Layout {
        const char* what;
        int files;
        std::int64_t size;
    };
    for (const Layout& layout : {Layout{"the file count", 1003, 0}, Layout{"the bytes", 3, 60 << 20}}) {
        SCOPED_TRACE(layout.what);
        db.reset();
        tree.remove("data/syncclient.db");
        tree.remove("sync");
        tree.mkdir("sync");
        SyncFolderMarker::write(sync());
        db = openDb();
        for (int i = 0; i < layout.files; ++i) {
            const std::string path = write("f" + std::to_string(i) + ".dat", "");
            ASSERT_EQ(0, ::truncate(path.c_str(), layout.size));
        }
        for (int i = 0; i < 20; ++i)
            write("later/g" + std::to_string(i) + ".dat");
        OpenedFiles opened;
        ASSERT_TRUE(opened.watch(sync(), ""));
        ASSERT_TRUE(opened.watch(tree.at("sync/later"), "later/"));

        auto activity = scan();
        ASSERT_TRUE(activity->isLimitReached());
        const std::set<std::string> probed = opened.take();
        EXPECT_FALSE(probed.empty());
        for (const std::string& name : probed) {
            if (name[0] == '.')
                continue; // the marker
            EXPECT_TRUE(live(name)) << name << " was probed but the pass stopped before it";
        }
    }
}

// The walk goes only as far as the pass can get: a scan that stops at its batch limit in the sync
// folder itself leaves the folders after it unlisted (beyond what the walk got to while the
// database was loading, which here is quickly done), and the scans that follow record all of it.
TEST_P(FolderScanTest, AScanStoppedAtItsBatchLimitWalksNoFurtherThanItsPass) {
    for (int i = 0; i < 1003; ++i)
        write("f" + std::to_string(i) + ".dat", "");
    const int folders = 20;
    for (int i = 0; i < folders; ++i)
        write("later" + std::to_string(i) + "/g.dat");
    std::mutex mutex;
    std::set<std::string> listed;
    auto slowLister = [&](const std::string& path, std::vector<ListedName>& names) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            listed.insert(path);
        }
        if (path != sync())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return FolderCacheActivity::listFolder(path, names);
    };
    auto activity = makeScan();
    activity->lister = slowLister;
    runScan(*activity);
    ASSERT_TRUE(activity->isLimitReached());
    EXPECT_LT(listed.size(), 1u + folders / 2) << "the folders past the pass's stop were listed";
    EXPECT_FALSE(live("later0/g.dat"));

    for (int scans = 0; scans < 5; ++scans) {
        auto next = makeScan();
        next->lister = slowLister;
        runScan(*next);
        if (!next->isLimitReached())
            break;
    }
    for (int i = 0; i < folders; ++i)
        EXPECT_TRUE(live("later" + std::to_string(i) + "/g.dat")) << i;
    EXPECT_TRUE(live("f1002.dat"));
}

// A file or folder that appears again at the path of a tombstone takes the same record back, so
// that a later delete of it (and of what the folder then holds) goes out like the first one.
TEST_P(FolderScanTest, TombstonesAreRevivedForFilesAndFolders) {
    write("a.txt", "one");
    write("d/f.txt");
    scan();
    const Poco::UUID id = record("a.txt")->objId;
    const Poco::UUID folderId = record("d")->objId;

    tree.remove("sync/a.txt");
    tree.remove("sync/d");
    EXPECT_EQ(3, scan()->changeCount);
    EXPECT_TRUE(tombstone("a.txt"));
    EXPECT_TRUE(tombstone("d"));
    EXPECT_TRUE(tombstone("d/f.txt"));

    write("a.txt", "again");
    write("d/g.txt");
    auto revived = scan();
    EXPECT_EQ(1u, revived->batchFiles) << "a revival does not count toward the batch, a new file does";
    EXPECT_EQ(3, revived->changeCount);
    ASSERT_TRUE(live("a.txt"));
    EXPECT_EQ(id, record("a.txt")->objId);
    EXPECT_EQ(5, record("a.txt")->getSize());
    ASSERT_TRUE(live("d"));
    EXPECT_EQ(folderId, record("d")->objId);
    EXPECT_EQ(0, record("d")->getType());
    EXPECT_EQ("laptop", record("d")->getFriendly());
    EXPECT_TRUE(live("d/g.txt"));
    EXPECT_TRUE(tombstone("d/f.txt"));
    EXPECT_FALSE(scan()->hasChanges());

    // Deleted again, the folder takes everything in it along.
    tree.remove("sync/d");
    EXPECT_EQ(2, scan()->changeCount);
    EXPECT_TRUE(tombstone("d"));
    EXPECT_TRUE(tombstone("d/g.txt"));

    // Kept by the server's deletion for a conflict copy and hidden notes, it stays deleted; a file
    // that is synced brings it back.
    write("d/.notes");
    write("d/g(Conflict_tablet_2024-01-02-03-04-05).txt");
    markKept("d");
    EXPECT_FALSE(scan()->hasChanges());
    EXPECT_TRUE(tombstone("d"));
    write("d/sub/h.txt");
    scan();
    EXPECT_TRUE(live("d"));
    EXPECT_TRUE(live("d/sub"));
    EXPECT_TRUE(live("d/sub/h.txt"));
}

// A deleted folder made again, empty or not, is the user's new folder and comes back. The folder a
// deletion from the server left in place for what it holds that is never synced stays deleted
// while it is that folder, emptied or not; one made in its place comes back.
TEST_P(FolderScanTest, AFolderMadeAgainComesBackButAKeptOneStaysDeleted) {
    struct Case {
        const char* what;
        bool kept;                      // the server's deletion left this folder in place
        void (*after)(const TempTree&); // what the user does with the folder then
        bool back;
    };
    auto mkdir = [](const TempTree& t) { t.mkdir("sync/d"); };
    auto unsynced = [](const TempTree& t) {
        t.write("sync/d/.notes");
        t.write("sync/d/g(Conflict_tablet_2024-01-02-03-04-05).txt");
    };
    const Case cases[] = {
        {"made again empty", false, mkdir, true},
        {"made again with only what is never synced", false, unsynced, true},
        {"kept, left as it is", true, [](const TempTree&) {}, false},
        {"kept, then emptied", true,
         [](const TempTree& t) {
             t.remove("sync/d/.notes");
             t.remove("sync/d/g(Conflict_tablet_2024-01-02-03-04-05).txt");
         },
         false},
        {"kept, then removed and made again", true,
         [](const TempTree& t) {
             t.remove("sync/d");
             t.mkdir("sync/d");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        write("d/f.txt");
        scan();
        tree.remove("sync/d");
        scan();
        ASSERT_TRUE(tombstone("d"));
        if (c.kept) {
            write("d/.notes");
            write("d/g(Conflict_tablet_2024-01-02-03-04-05).txt");
            markKept("d");
        }
        c.after(tree);

        EXPECT_EQ(c.back ? 1 : 0, scan()->changeCount);
        EXPECT_EQ(c.back, live("d"));
        EXPECT_TRUE(tombstone("d/f.txt"));
    }
}

TEST_P(FolderScanTest, APathThatChangesKindKeepsItsRecordWhichChangesKindWithIt) {
    write("was-file", "a file");
    write("was-folder/in.txt", "in");
    write("was-folder/deeper/y.txt", "y");
    write("file-tombstone", "a file");
    write("folder-tombstone/in.txt", "in");
    scan();
    tree.remove("sync/file-tombstone");
    tree.remove("sync/folder-tombstone");
    scan();

    tree.remove("sync/was-file");
    write("was-file/now-inside.txt", "inside");
    tree.remove("sync/was-folder");
    write("was-folder", "now a file");
    tree.mkdir("sync/file-tombstone");
    write("folder-tombstone", "now a file");
    scan();

    for (const char* path : {"was-file", "file-tombstone"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(live(path));
        EXPECT_EQ(0, record(path)->getType());
        EXPECT_EQ(0, record(path)->getSize());
    }
    EXPECT_TRUE(live("was-file/now-inside.txt"));
    for (const char* path : {"was-folder", "folder-tombstone"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(live(path));
        EXPECT_EQ(1, record(path)->getType());
        EXPECT_EQ(10, record(path)->getSize());
    }
    for (const char* gone : {"was-folder/in.txt", "was-folder/deeper", "was-folder/deeper/y.txt"})
        EXPECT_TRUE(tombstone(gone)) << gone;
    EXPECT_FALSE(scan()->hasChanges());
}

TEST_P(FolderScanTest, VanishedFolderTakesOnlyItsOwnTreeWithIt) {
    write("a/x.txt");
    write("a/deeper/y.txt");
    write("b/a/y.txt");
    write("ab/z.txt");
    write("data.txt");
    scan();

    tree.remove("sync/a");
    scan();
    for (const char* gone : {"a", "a/x.txt", "a/deeper", "a/deeper/y.txt"})
        EXPECT_TRUE(tombstone(gone)) << gone;
    for (const char* kept : {"b", "b/a", "b/a/y.txt", "ab", "ab/z.txt", "data.txt"})
        EXPECT_TRUE(live(kept)) << kept;
}

TEST_P(FolderScanTest, ChangedFileWaitsWhileAConflictCopyLiesBesideIt) {
    write("report.txt", "v1");
    scan();

    write("report.txt", "version two");
    write("report(Conflict_laptop_2026-12-15).txt", "server version");
    EXPECT_FALSE(scan()->hasChanges());
    EXPECT_EQ(2, record("report.txt")->getSize());
    EXPECT_FALSE(record("report(Conflict_laptop_2026-12-15).txt"));

    tree.remove("sync/report(Conflict_laptop_2026-12-15).txt");
    EXPECT_EQ(1, scan()->changeCount);
    EXPECT_EQ(11, record("report.txt")->getSize());
}

TEST_P(FolderScanTest, StopDuringTheWalkSavesNothing) {
    write("a/one.txt");
    write("b/two.txt");
    auto activity = makeScan();
    FolderCacheActivity* raw = activity.get();
    activity->lister = [raw](const std::string& path, std::vector<ListedName>& names) {
        raw->activity().stop(); // as the worker does when a newer scan starts
        return FolderCacheActivity::listFolder(path, names);
    };
    runScan(*activity);
    EXPECT_FALSE(activity->hasChanges());
    EXPECT_EQ(1u, activity->folderList.size());
    EXPECT_EQ(0u, recordCount());
}

// A listing that fails must never read as an empty folder: none of the records in it is deleted.
TEST_P(FolderScanTest, SyncFolderThatCannotBeListedDeletesNothing) {
    struct Case {
        const char* what;
        void (*make)(const TempTree&);
    };
    const Case cases[] = {
        {"removed", [](const TempTree& t) { t.remove("sync"); }},
        {"replaced by a file",
         [](const TempTree& t) {
             t.remove("sync");
             t.write("sync", "not a folder");
         }},
        {"replaced by a dangling link",
         [](const TempTree& t) {
             t.remove("sync");
             t.symlink(t.at("nowhere"), "sync");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tree.remove("sync");
        SyncFolderMarker::write(sync());
        write("top.txt");
        write("sub/inner.txt");
        scan();
        ASSERT_TRUE(live("sub/inner.txt"));

        c.make(tree);
        auto result = scan();
        EXPECT_FALSE(result->hasChanges());
        for (const char* path : {"top.txt", "sub", "sub/inner.txt"})
            EXPECT_TRUE(live(path)) << path;
        tree.remove("sync");
        tree.mkdir("sync");
    }
}

// An empty folder standing in for the sync folder (a file system not mounted) looks as if every
// file had been deleted: without the marker the scan takes nothing from it.
TEST_P(FolderScanTest, ASyncFolderWithoutItsMarkerDeletesAndRecordsNothing) {
    write("top.txt");
    write("sub/inner.txt");
    ASSERT_TRUE(scan()->hasChanges());

    tree.remove("sync");
    tree.mkdir("sync");
    write("stand-in.txt");
    auto result = scan();
    EXPECT_FALSE(result->hasChanges());
    EXPECT_TRUE(result->isMarkerMissing());
    for (const char* path : {"top.txt", "sub", "sub/inner.txt"})
        EXPECT_TRUE(live(path)) << path;
    EXPECT_FALSE(record("stand-in.txt"));
    EXPECT_EQ(
        1,
        log->count("FCA: The sync folder's marker .quillosync is missing, nothing is recorded or deleted: " +
                   sync()));

    // Back in place, the folder is scanned as before; the marker itself is never recorded.
    SyncFolderMarker::write(sync());
    result = scan();
    EXPECT_FALSE(result->isMarkerMissing());
    EXPECT_FALSE(live("top.txt"));
    EXPECT_TRUE(live("stand-in.txt"));
    EXPECT_FALSE(record(SyncFolderMarker::kName));
}

// A clock that stands at `at` (nanoseconds since 1970).
std::function<struct timespec()> clockAt(long long at) {
    return [at] {
        struct timespec now;
        now.tv_sec = static_cast<time_t>(at / 1000000000LL);
        now.tv_nsec = static_cast<long>(at % 1000000000LL);
        return now;
    };
}

// A file whose time is as close to the moment its status was read as the file system's
// resolution may be changed again with the same size and time: the scan puts it off, looks at it
// once more when the pass is done, and records it then as it is, even while it keeps changing;
// no further scan is asked for.
TEST_P(FolderScanTest, AFileChangedTooRecentlyIsLookedAtOnceMoreAndThenRecordedAsItIs) {
    const long long written = (static_cast<long long>(::time(nullptr)) - 3600) * 1000000000LL;
    // Offsets of the scan's clock from the file's time, in hundredths of the two seconds (of the
    // scan's schedule) a time must lie back; the last is far enough.
    const long long hundredthNs = timing.us(2) * 1000 / 100;
    int n = 0;
    for (long long offset : {0LL, 95LL, -75LL, 105LL}) {
        SCOPED_TRACE(offset);
        const std::string name = "fresh" + std::to_string(n++) + ".txt";
        const std::string path = write(name, "new");
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(written / 1000000000LL);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
        const bool trusted = offset == 105;
        auto activity = makeScan();
        activity->clock = clockAt(written + offset * hundredthNs);
        runScan(*activity);
        EXPECT_FALSE(activity->needsAnotherLook());
        EXPECT_TRUE(live(name));
        EXPECT_EQ(trusted ? 0 : 1, log->count("FCA: Changed too recently, looked at again later: " + name));
        EXPECT_EQ(trusted ? 0 : 1, log->count("FCA: Still changing, recorded as it is: " + name));
        tree.remove("sync/" + name);
    }
}

// Files kept busy (a copy in progress, a program touching them) are put off and recorded on the
// second look; there they count against the batch as in the pass, and those past the limit wait
// for the next scan.
TEST_P(FolderScanTest, FilesRecordedOnTheSecondLookCountAgainstTheBatch) {
    const long long written = (static_cast<long long>(::time(nullptr)) - 3600) * 1000000000LL;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(written / 1000000000LL);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string path = write("busy" + std::to_string(i) + ".dat", "");
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
    // Every status read is as close to the files' time as a touch loop keeps it.
    auto first = makeScan();
    first->clock = clockAt(written);
    runScan(*first);
    EXPECT_TRUE(first->isLimitReached());
    EXPECT_EQ(1001u, first->batchFiles);
    EXPECT_EQ(1001, first->changeCount);

    auto second = makeScan();
    second->clock = clockAt(written);
    runScan(*second);
    EXPECT_FALSE(second->isLimitReached());
    EXPECT_EQ(499, second->changeCount);
    EXPECT_EQ(1500u, recordCount());
}

// The second look reads the file anew: what was written after the first look is what is recorded.
TEST_P(FolderScanTest, TheSecondLookRecordsTheFileAsItIsThen) {
    const std::string path = write("busy.txt", "one");
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    const long long written = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    auto activity = makeScan();
    std::atomic<bool> edited(false);
    const auto fixed = clockAt(written);
    // Read right after each status query: the first one is followed by an edit.
    activity->clock = [&, fixed] {
        if (!edited.exchange(true))
            tree.write("sync/busy.txt", "one and more");
        return fixed();
    };
    runScan(*activity);
    ASSERT_TRUE(live("busy.txt"));
    EXPECT_EQ(12, record("busy.txt")->getSize());
}

TEST_P(FolderScanTest, SubFolderThatCannotBeListedKeepsItsRecordsAndTheWalkGoesOn) {
    write("a/x.txt");
    write("a/inner/y.txt");
    write("m/z.txt");
    scan();

    write("m/new.txt");
    write("n/new.txt");
    struct Case {
        const char* what;
        int failFrom; // listings of the sync folder's "a" before the failures begin
    };
    // The walk fails already, or only the per-folder pass (the folder went away in between).
    for (const Case& c : {Case{"walk and pass", 0}, Case{"pass only", 1}}) {
        SCOPED_TRACE(c.what);
        auto activity = makeScan();
        const std::string failing = sync() + "/a";
        int calls = 0;
        activity->lister = [&](const std::string& path, std::vector<ListedName>& names) {
            if (path == failing && calls++ >= c.failFrom)
                return false;
            return FolderCacheActivity::listFolder(path, names);
        };
        runScan(*activity);
        for (const char* path : {"a", "a/x.txt", "a/inner", "a/inner/y.txt"})
            EXPECT_TRUE(live(path)) << path;
    }
    EXPECT_TRUE(live("m/new.txt"));
    EXPECT_TRUE(live("n/new.txt"));
}

// The client neither reads nor writes through a link: a link to a folder publishes nothing of it,
// wherever it points (back up to the home folder that holds the sync folder and the database, to
// its own folder, into the tree or outside it), and the walk still ends.
TEST_P(FolderScanTest, LinksToFoldersAreNeverFollowed) {
    TempTree outside;
    outside.write("o.txt");
    write("a/x.txt");
    tree.symlink("..", "sync/a/up");                // back to the sync folder
    tree.symlink(tree.at("sync/a"), "sync/a/self"); // to its own folder
    tree.symlink("zzz", "sync/aaa");                // to a real folder of the tree
    write("zzz/f.txt");
    tree.symlink(outside.path(), "sync/ext");
    tree.symlink(tree.at(""), "sync/home"); // holds the sync folder and the data folder

    auto result = scan();
    EXPECT_TRUE(live("a/x.txt"));
    EXPECT_TRUE(live("zzz/f.txt"));
    for (const char* never : {"a/up", "a/up/a", "a/self", "a/self/x.txt", "aaa", "aaa/f.txt", "ext",
                              "ext/o.txt", "home", "home/data", "home/sync"})
        EXPECT_FALSE(record(never)) << never;
    EXPECT_EQ(3u, result->folderList.size()); // the sync folder, a, zzz
    EXPECT_EQ(4, result->changeCount);
}

// A file waits while a copy of that very file lies beside it, from any peer; a name that merely
// holds the same text, or a copy of another file, holds nothing back.
TEST_P(FolderScanTest, OnlyACopyOfTheFileItselfHoldsItBack) {
    const std::string t = "2012-03-19-14-05-09";
    std::string stem(227, 'r');
    struct Case {
        std::string file;
        std::string neighbour;
        bool holds;
    };
    const Case cases[] = {
        {"a.txt", "a(Conflict_laptop_" + t + ").txt", true},
        {"a.txt", "a(Conflict_some peer_" + t + ").txt", true},
        {"README", "README(Conflict_laptop_" + t + ")", true},
        {stem + ".txt", conflictCopyName(stem + ".txt", "laptop", t, 255), true},        // shortened
        {stem + ".txt", conflictCopyName(stem + "-other.txt", "laptop", t, 255), false}, // begins alike
        {"a.txt", "data(Conflict_laptop_" + t + ").txt", false},
        {"a.txt", "ba(Conflict_laptop_" + t + ").txt", false},
        {"a.txt", "a(Conflict_laptop_" + t + ").md", false},
        {"README", "README(Conflict_laptop_" + t + ").txt", false},
        {"report.txt", "rep(Conflict_laptop_" + t + ").txt", false}, // a short name is never cut
    };
    auto activity = makeScan();
    for (const Case& c : cases) {
        const std::vector<ListedName> names{ListedName{c.file, DT_REG}, ListedName{c.neighbour, DT_REG}};
        EXPECT_EQ(c.holds, activity->checkForConflict(sync() + "/" + c.file, names)) << c.neighbour;
    }
}

TEST_P(FolderScanTest, SpecialFilesAreNeitherOpenedNorRecorded) {
    ASSERT_EQ(0, ::mkfifo(tree.at("sync/pipe").c_str(), 0644));
    write("plain.txt");
    scan(); // a blocking open of the pipe would hang here
    EXPECT_FALSE(record("pipe"));
    EXPECT_TRUE(live("plain.txt"));
}

// The user nobody, as whom the scan runs where the rules need an ordinary user (the superuser may
// write anything).
const uid_t kNobody = 65534;

int chownToNobody(const char* path, const struct stat*, int, struct FTW*) {
    return ::lchown(path, kNobody, kNobody);
}

// Runs one scan in a child process that gave up the superuser's rights for the user nobody, who
// then owns the whole tree; `prepare` sets up the scan in the child. The child's exit status.
int scanAsNobody(const TempTree& tree, boost::shared_ptr<FSSyncDB>& db, const EngineTiming& timing,
                 FolderCacheActivity::LookAhead mode,
                 const std::function<void(FolderCacheActivity&)>& prepare) {
    if (::nftw(tree.at("").c_str(), chownToNobody, 16, FTW_PHYS) != 0)
        return -1;
    db->closeDB();
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        boost::shared_ptr<FSSyncDB> own(new FSSyncDB);
        if (!own->openDB(tree.at("data/syncclient.db"), ""))
            ::_exit(3);
        FolderCacheActivity activity(tree.at("sync"), own, "client-1", "laptop", "QUILLO_LINUX", timing);
        activity.lookAhead = mode;
        activity.clock = aMinuteLater;
        prepare(activity);
        // A pool of its own: the threads of the parent's default pool do not exist in the child.
        Poco::ThreadPool pool(1, 1);
        activity.activity().start(pool);
        activity.activity().wait();
        pool.joinAll();
        own->closeDB();
        ::_exit(0);
    }
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, 0);
    db.reset(new FSSyncDB);
    if (!db->openDB(tree.at("data/syncclient.db"), ""))
        return -1;
    return waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(FolderScanTest, ReadOnlyFilesAreMadeWritableOrFailTheProbe) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to start as the superuser to become another user";
    write("report.docx", "doc");
    write("report.pdf", "pdf");
    ::chmod(tree.at("sync/report.docx").c_str(), 0444);
    ::chmod(tree.at("sync/report.pdf").c_str(), 0444);
    ASSERT_EQ(0, scanAsNobody(tree, db, timing, GetParam(), [](FolderCacheActivity&) {}));

    EXPECT_TRUE(live("report.docx"));
    EXPECT_FALSE(record("report.pdf"));
    struct stat st;
    ASSERT_EQ(0, ::stat(tree.at("sync/report.docx").c_str(), &st));
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    ASSERT_EQ(0, ::stat(tree.at("sync/report.pdf").c_str(), &st));
    EXPECT_FALSE(st.st_mode & S_IWUSR);
}

// A name swapped for a link between its status read and what follows (the write probe, the
// permission fix, the folders below it) takes nothing of the scan outside the sync folder: no file
// there is opened and none changes its mode.
TEST_P(FolderScanTest, ALinkSwappedInAfterTheStatusReadIsNeverFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs to start as the superuser to become another user";
    struct Case {
        const char* what;
        const char* name; // swapped for a link to the same name outside
        int swapAfter;    // status reads before the swap
        void (*make)(const TempTree&, const std::string& base);
    };
    const Case cases[] = {
        {"a file, before its write probe", "plain.pdf", 1,
         [](const TempTree& t, const std::string& base) { t.write(base + "plain.pdf", "plain"); }},
        {"a read-only document, before it is made writable", "report.docx", 1,
         [](const TempTree& t, const std::string& base) {
             ::chmod(t.write(base + "report.docx", "doc").c_str(), 0444);
         }},
        {"a read-only folder, before it is made writable", "locked", 1,
         [](const TempTree& t, const std::string& base) { ::chmod(t.mkdir(base + "locked").c_str(), 0555); }},
        // The status reads of a, a/b and a/c and of the first folder's file come first: the other
        // folder is then listed and looked into below a link.
        {"a folder above folders already found", "a", 4,
         [](const TempTree& t, const std::string& base) {
             t.write(base + "a/b/deep.pdf", "deep");
             t.write(base + "a/c/deep.pdf", "deep");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        tree.remove("outside");
        c.make(tree, "sync/");
        c.make(tree, "outside/");
        std::map<std::string, mode_t> modes;
        OpenedFiles opened;
        for (const char* path : {"", "a", "a/b", "a/c", "plain.pdf", "report.docx", "locked"}) {
            struct stat st;
            const std::string full = tree.at("outside/" + std::string(path));
            if (::lstat(full.c_str(), &st) != 0)
                continue;
            modes[path] = st.st_mode;
            if (S_ISDIR(st.st_mode)) {
                ASSERT_TRUE(opened.watch(full, *path ? std::string(path) + "/" : std::string()));
            }
        }

        const std::string name = c.name;
        const int swapAfter = c.swapAfter;
        const TempTree& t = tree;
        ASSERT_EQ(0, scanAsNobody(tree, db, timing, GetParam(), [&](FolderCacheActivity& activity) {
                      auto reads = std::make_shared<std::atomic<int>>(0);
                      // Read right after each status query.
                      activity.clock = [reads, name, swapAfter, &t] {
                          if (++*reads == swapAfter) {
                              // Kept beside it under a name the scan passes over (a folder can only be
                              // renamed within its own parent without write permission on it).
                              ::rename(t.at("sync/" + name).c_str(),
                                       t.at("sync/" + name + ".quillocache").c_str());
                              ::symlink(t.at("outside/" + name).c_str(), t.at("sync/" + name).c_str());
                          }
                          return aMinuteLater();
                      };
                  }));

        EXPECT_EQ(std::set<std::string>(), opened.take()) << "files outside the sync folder were opened";
        for (const auto& kept : modes) {
            struct stat st;
            ASSERT_EQ(0, ::lstat(tree.at("outside/" + kept.first).c_str(), &st));
            EXPECT_EQ(kept.second, st.st_mode) << "outside/" << kept.first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FolderScanTest,
                         ::testing::Values(FolderCacheActivity::LookAhead::None,
                                           FolderCacheActivity::LookAhead::AheadOfPass),
                         [](const ::testing::TestParamInfo<FolderCacheActivity::LookAhead>& info) {
                             return info.param == FolderCacheActivity::LookAhead::None ? "PassAlone"
                                                                                       : "FactsTakenAhead";
                         });

} // namespace
