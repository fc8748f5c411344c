#pragma once

#include "basekit/DataSyncStore.h"
#include "engine/EngineTiming.h"
#include "engine/PoolActivity.h"
#include "store/FSSyncRecord.h"
#include "store/ObjectIndex.h"

#include <Poco/UUID.h>
#include <boost/shared_ptr.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Quillo {
namespace Sync {

class FSSyncDB;
namespace FolderCache {
class ScanFolder;
}

// One folder found by the walk of the sync folder.
struct FolderEntry {
    std::string name;      // the folder's own name; "" for the sync folder
    std::string parent;    // its parent's path relative to the sync folder
    std::string fullPath;  // its path relative to the sync folder, "/"-separated; "" for the sync folder
    std::string localPath; // its absolute local path
};

// One name of a folder listing, with the entry type the listing gave (a dirent d_type value;
// DT_UNKNOWN when the file system does not say).
struct ListedName {
    std::string name;
    unsigned char type;
};

// Finds the local changes of the sync folder: loads what it needs to know of every object row
// (an ObjectIndex) beside a fresh store, walks the folder, turns new, changed and vanished files
// and folders into local changes of the store and saves them in one transaction. A record is read
// into the store only when the scan changes it, so that an unchanged tree costs no records at
// all. Runs once, on a thread of the default pool (with helper threads for the load and the
// status queries); never talks to the server and never changes a file's contents.
//
// A folder that cannot be listed is never taken as empty: none of its records counts as vanished.
// A symbolic link is never followed: the client neither reads nor writes through one, wherever it
// points, and a link to a folder that holds the sync folder would otherwise publish all of it.
// A sync folder without its marker is not the folder the database describes: the scan then
// records and deletes nothing.
class FolderCacheActivity {
public:
    // Lists one folder into `names` (without "." and ".."); false when it cannot be listed in full.
    typedef std::function<bool(const std::string& localPath, std::vector<ListedName>& names)> FolderLister;

    FolderCacheActivity(const std::string& rootPath, const boost::shared_ptr<FSSyncDB>& db,
                        const std::string& clientId, const std::string& friendlyName,
                        const std::string& serverOs, const EngineTiming& timing = EngineTiming::defaults());
    ~FolderCacheActivity();
    FolderCacheActivity(const FolderCacheActivity&) = delete;
    FolderCacheActivity& operator=(const FolderCacheActivity&) = delete;

    PoolActivity<FolderCacheActivity>& activity() { return m_activity; }
    // The scan's save wrote at least one record.
    bool hasChanges() const { return changeCount > 0; }
    // The scan stopped at its batch limit: another scan has to follow.
    bool isLimitReached() const { return limitReached; }
    // A file put off because it had just changed was not looked at again (the scan was stopped
    // first): another scan has to follow.
    bool needsAnotherLook() const { return lookAgain; }
    // The sync folder had no marker: the scan recorded and deleted nothing.
    bool isMarkerMissing() const { return markerMissing; }

    // The scan itself (pool thread).
    void run();
    void loadFolderList(const std::string& name, const std::string& parent, const std::string& fullPath,
                        const std::string& localPath);
    void processFiles(Quillo::DataSyncStore& store, const std::vector<ListedName>& names,
                      const FolderEntry& entry);
    void buildParentIndex(Quillo::DataSyncStore& store);
    void getChildRecords(Quillo::DataSyncStore& store, const std::string& parentPath,
                         FSSyncRecordList& records);
    FSSyncRecordPtr getRecordByPath(Quillo::DataSyncStore& store, const std::string& path);
    bool checkForConflict(const std::string& localPath, const std::vector<ListedName>& names);

    // The listing the walk and the per-folder pass use.
    static bool listFolder(const std::string& localPath, std::vector<ListedName>& names);
    // The longest relative path (counted with its leading "/") the server of that tag accepts.
    static std::size_t pathLimit(const std::string& serverOs);
    // Whether a listed name can become part of a record's path: a "\" would turn into a path
    // separator in the server's path form, and a carriage return or line feed cannot travel in the
    // upload's header, so that the file would fail every transaction it is part of.
    static bool isSafeRecordName(const std::string& name);

private:
    PoolActivity<FolderCacheActivity> m_activity;

public:
    std::vector<FolderEntry> folderList;
    std::int32_t dirCount = 0;
    std::string rootPath;
    boost::shared_ptr<FSSyncDB> db;
    std::int32_t changeCount = 0;
    std::string clientId;
    std::string friendlyName;
    bool limitReached = false;
    std::uint64_t batchBytes = 0;
    std::uint64_t batchFiles = 0;
    std::string serverOs;
    // Parent path -> object id of the live records of the store itself: those this scan added or
    // revived (the rows loaded from the database are found through the index).
    std::multimap<std::string, Poco::UUID> parentIndex;

    // Replaceable so that a test can make a listing fail; the default is listFolder.
    FolderLister lister;
    // The wall clock the scan compares file times with; replaceable so that a test can put a file's
    // time at any distance from "now".
    std::function<struct timespec()> clock;
    bool lookAgain = false;
    bool markerMissing = false;

    // Where the files' status queries and write probes are taken: before the per-folder pass on
    // two threads, never further than the pass is sure to reach (the default), or in the pass
    // itself. Replaceable so that a test can run both ways.
    enum class LookAhead { None, AheadOfPass };
    LookAhead lookAhead = LookAhead::AheadOfPass;

private:
    // What one status query told about a listed name, kept for all the rules that follow.
    struct FileFacts;
    // One folder's listing and, once looked at, the facts of each of its names.
    struct FolderFacts;
    // What the store, or else the index, knows of an object id.
    struct Known {
        bool found = false;
        bool deleted = false;
        std::int32_t type = -1;
        std::int64_t size = 0;
        std::int64_t modified = 0;
    };
    Known lookUp(const Quillo::DataSyncStore& store, const Poco::UUID& id) const;
    // The same when the loaded row of the id is already found (`rowFound`; `row` null for none).
    Known lookUp(const Quillo::DataSyncStore& store, const Poco::UUID& id, bool rowFound,
                 const ObjectIndex::Entry* row) const;
    // The store's record of the id (tombstones included), read from the database into the store
    // on first use; null when there is none.
    FSSyncRecordPtr materialize(Quillo::DataSyncStore& store, const Poco::UUID& id);
    // Each live record directly in the folder as it stands now: name, type and id.
    void
    forEachChild(const Quillo::DataSyncStore& store, const std::string& parentPath,
                 const std::function<void(std::string_view, std::int32_t, const Poco::UUID&)>& visit) const;
    // Each step names the entry relative to its folder's descriptor and follows no link; with no
    // descriptor (-1) the name is passed over.
    void takeStatus(int dirFd, const std::string& name, FileFacts& facts);
    void takeProbe(int dirFd, const std::string& name, FileFacts& facts);
    bool examine(FolderCache::ScanFolder& folder, const std::string& name, const std::string& relativePath,
                 FileFacts& facts);
    bool permits(const struct stat& st, mode_t owner, mode_t group, mode_t other) const;
    // `secondLook`: the file was put off once in this scan; it is now recorded as it is.
    void recordFile(Quillo::DataSyncStore& store, const FolderEntry& entry, const std::string& name,
                    const std::string& relativePath, const std::string& localPath, const FileFacts& facts,
                    const std::vector<ListedName>& names, bool secondLook = false);
    bool tooRecentToTrust(std::int64_t modified, const struct timespec& readAt) const;
    // The files put off by the pass, looked at once more when their time has had the while to
    // settle, and recorded as they are then.
    void lookAgainAtPutOff(Quillo::DataSyncStore& store);
    bool markerInPlace();
    bool countFile(std::uint64_t size, bool changed);
    // The look-ahead: what its threads and the pass share, one thread's work, and its rules.
    struct LookAheadState;
    void readStatusesAhead(LookAheadState& ahead);
    // The write probes of a folder whose preceding folders are all counted, through `dir`.
    struct ProbeTask;
    void probeFolder(const ProbeTask& task, FolderCache::ScanFolder& dir);
    bool mayCount(const std::string& name, const FileFacts& facts) const;
    // The names the pass passes over before any status query: the client's own and scratch names,
    // names the library refuses, names unsafe for the server and the sync folder's marker.
    static bool mayBeRecorded(const FolderEntry& entry, const std::string& name);
    // The same, asked once per name and kept in its facts.
    static bool mayBeRecorded(const FolderEntry& entry, const std::string& name, FileFacts& facts);
    // Also keeps in its facts the loaded row of the file's object id.
    bool isUnchanged(const FolderEntry& entry, const std::string& name, FileFacts& facts) const;
    void processFoldersWithLookAhead(Quillo::DataSyncStore& store);
    void processFolders(Quillo::DataSyncStore& store);
    void processFolderFiles(Quillo::DataSyncStore& store, FolderFacts& folder, const FolderEntry& entry);
    void deleteVanished(Quillo::DataSyncStore& store, const FolderEntry& entry,
                        const std::vector<ListedName>& names);
    // Deletes the records of the folder and of everything the database holds below it; with
    // `keepFolder`, only those below (the folder's own record lives on as a file).
    void deleteFolderTree(Quillo::DataSyncStore& store, const FSSyncRecord& folder, bool keepFolder = false);
    // A file's record at the path of a folder: the path changed kind, the record follows it.
    void turnIntoFolder(Quillo::DataSyncStore& store, const FSSyncRecordPtr& record);
    // A folder's tombstone where the folder exists again: the record lives again.
    void reviveFolder(Quillo::DataSyncStore& store, const FSSyncRecordPtr& record);
    // Whether the folder is one the server deleted and that stays only for what it holds that is
    // never synced (then it is not revived until something in it is recorded).
    bool isKeptFolder(const FolderEntry& entry);
    // Revives the deleted folders from `path` upwards: something below them is recorded.
    void reviveDeletedFolders(Quillo::DataSyncStore& store, std::string path);

    // The rows of the database as loaded, and the walk's listing of each folder of folderList
    // (same positions) with the facts taken so far; each listing goes once its folder is done.
    // A file that had changed too recently to be trusted, with what its second look needs.
    struct PutOff;
    std::vector<PutOff> m_putOff;
    ObjectIndex m_loaded;
    std::deque<FolderFacts> m_listings;
    // The walk, taken a folder at a time: the folders still to be listed for their subfolders
    // (positions in folderList), the real folders found so far (device and inode), whether the
    // folders are opened below the sync folder's descriptor, and whether the walk has ended.
    typedef std::pair<dev_t, ino_t> FolderId;
    std::vector<std::size_t> m_stack;
    std::set<FolderId> m_walked;
    bool m_byDescriptor = false;
    bool m_walkEnded = true;
    void startWalk(const std::string& name, const std::string& parent, const std::string& fullPath,
                   const std::string& localPath);
    // Takes one folder off the walk's stack; false once the walk has ended (or is stopped).
    bool walkStep();
    void endWalk();
    // Walks until the folder list holds that position; false when it never will.
    bool reach(std::size_t position);
    // The folder's listing, taken once for the walk and the pass, with the real folders among its
    // names for the walk, through `folder` (its descriptor when the walk goes by descriptor):
    // whoever lists a folder first opens it once for the listing and the statuses of its names.
    void takeListing(std::size_t position, FolderCache::ScanFolder& folder);
    void ensureListed(std::size_t position);
    // Once the pass is done with a listing, frees its facts, and its names when the walk is done
    // with it too.
    void releaseListing(FolderFacts& listing);
    int m_rootFd = -1; // the sync folder's descriptor while a scan runs
    EngineTiming m_timing;
    uid_t m_euid;
    std::vector<gid_t> m_groups; // effective and supplementary groups of the running user
};

} // namespace Sync
} // namespace Quillo
