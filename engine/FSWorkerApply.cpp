#include "engine/FSWorker.h"

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "engine/AttributeManager.h"
#include "engine/BeneathFolder.h"
#include "engine/ConflictCopyName.h"
#include "engine/ExceptionLog.h"
#include "engine/KeptFolder.h"
#include "engine/PathSteps.h"
#include "engine/SafePath.h"
#include "store/FSActivity.h"
#include "store/FSSyncDB.h"
#include "store/FSSyncRecord.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quillo {
namespace Sync {

namespace {

const char* const kCacheFolderName = ".quillocache";
const std::int32_t kActivityLevel = 2;
const std::int32_t kActivityReceived = 1;
const std::int32_t kActivityConflict = 3;
const std::int32_t kActivityDeleted = 4;
const std::int32_t kActivityFolderFailed = 5;
// A copy across file systems is written beside its target as "." + name + this, then renamed.
const char* const kPartFileSuffix = ".quillo.part";

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

const std::string& fullPathOf(const DataSyncRecordPtr& record) {
    static const std::string none;
    const FSSyncRecord* fs = dynamic_cast<const FSSyncRecord*>(record.get());
    return fs ? fs->getFullPath() : none;
}

std::string cachedCopyOf(const FSWorker& worker, const FSSyncRecord& record) {
    return worker.dataFolder + "/" + kCacheFolderName + "/" + record.getFullPath();
}

// Taken from the full path, the one path checked against the sync folder.
std::string parentFolderOf(const FSWorker& worker, const FSSyncRecord& record) {
    const std::string& fullPath = record.getFullPath();
    const std::string::size_type slash = fullPath.rfind('/');
    return slash == std::string::npos ? worker.syncFolder
                                      : worker.syncFolder + "/" + fullPath.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void addActivity(FSWorker& worker, std::int32_t type, const std::string& message,
                 const FSSyncRecord& record) {
    worker.db->addActivity(FSActivityPtr(
        new FSActivity(kActivityLevel, type, message, record.getFullPath(), record.getFriendly())));
}

std::string sizedMessage(const FSSyncRecord& record) {
    return record.getFullPath() + " (" + Util::readableFileSize(record.getSize(), 2) + ")";
}

// Every file operation of a server change works on an entry of the sync folder (or of the cache):
// its folder opened below the sync folder's own descriptor, one name at a time and never through a
// link, and its name in that folder. A local process that swaps a folder for a link meanwhile
// makes the open fail; it cannot carry a write elsewhere.
struct Entry {
    FolderHandle folder;
    std::string name;
};

Entry entryBelow(const std::string& base, const std::string& relative) {
    return Entry{openBelow(openFolder(base), folderOf(relative), false), fileNameOf(relative)};
}

Entry syncEntry(const FSWorker& worker, const std::string& relative) {
    return entryBelow(worker.syncFolder, relative);
}

Entry cacheEntry(const FSWorker& worker, const std::string& relative) {
    return entryBelow(worker.dataFolder + "/" + kCacheFolderName, relative);
}

// The relative path of a local path in the sync folder; throws for one outside it.
std::string relativeToSync(const FSWorker& worker, const std::string& path) {
    const std::string prefix = worker.syncFolder + "/";
    if (path.compare(0, prefix.size(), prefix) != 0 || !isSafeRelativePath(path.substr(prefix.size())))
        throw Poco::FileException("not a path in the sync folder", path);
    return path.substr(prefix.size());
}

// The kind (S_IFDIR, S_IFREG, ...) of what is at the relative path; 0 when nothing is there or it
// cannot be reached. The sync folder itself is a folder.
mode_t kindOf(const FSWorker& worker, const std::string& relative) {
    if (relative.empty())
        return S_IFDIR;
    try {
        const Entry entry = syncEntry(worker, relative);
        struct stat st;
        return statAt(entry.folder, entry.name, st) ? (st.st_mode & S_IFMT) : 0;
    } catch (...) {
        return 0;
    }
}

void logAfterSet(const Entry& entry, std::int64_t modified) {
    std::ostringstream line;
    line << "After Set: " << modifiedTimeAt(entry.folder, entry.name) << " | Requested: " << modified;
    syncLog().trace(line.str());
}

// Moves the record's cached copy into the sync folder as `target`. The copy gets its permissions
// and the record's time while it is still in the cache, so that the name in the sync folder is
// touched only by the rename, which leaves the old file or the whole new one there.
void moveCachedCopy(const FSWorker& worker, const FSSyncRecord& record, const Entry& target) {
    const Entry cached = cacheEntry(worker, record.getFullPath());
    setSyncFolderPermissionsAt(cached.folder, cached.name);
    setModifiedTimeAt(cached.folder, cached.name, record.getModified());
    moveAt(cached.folder, cached.name, target.folder, target.name, kPartFileSuffix);
    logAfterSet(target, record.getModified());
}

// The lowest version of each peer's changes that this application refused or failed to apply.
typedef std::map<std::string, std::int64_t> RefusedVersions;

void noteRefused(RefusedVersions& refused, const DataSyncRecord& record) {
    DataSyncStatusSet::noteRefused(refused, record.updatedPeer, record.updatedVersion);
}

// Records that would send the local side outside its folders are left out of the whole
// application, the store included, so that nothing of them reaches the file system or the database.
void dropUnsafeRecords(FSWorker& worker, RecordList& records, RefusedVersions& refused) {
    const std::string cacheFolder = worker.dataFolder + "/" + kCacheFolderName;
    auto unsafe = [&](const DataSyncRecordPtr& entry) {
        const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(entry.get());
        if (!record) {
            syncLog().error("Record of an unknown kind skipped");
            if (entry)
                noteRefused(refused, *entry);
            return true;
        }
        if (isSafeServerRecord(*record, worker.syncFolder, cacheFolder))
            return false;
        syncLog().error("Unsafe path from server, record skipped: " + printablePath(record->getFullPath()));
        noteRefused(refused, *record);
        return true;
    };
    records.erase(std::remove_if(records.begin(), records.end(), unsafe), records.end());
}

struct ApplyCounts {
    std::int32_t changed = 0;
    std::int32_t conflicts = 0;
    std::int32_t removed = 0;

    std::string summary() const {
        std::ostringstream text;
        if (changed > 0)
            text << changed << " changed ";
        if (conflicts > 0)
            text << conflicts << " conflicts ";
        if (removed > 0)
            text << removed << " removed ";
        return text.str();
    }
};

// Records that were not applied stay in the database as they were: saving the server's version of
// them would let the next scan take the untouched local file for a change and send it back.
void leaveOutOfSave(DataSyncStore& store, const std::set<Poco::UUID>& failed) {
    if (failed.empty())
        return;
    const DataSyncStore::RecordMap dirty = store.getDirtyRecords();
    store.clearDirtyRecords();
    for (const auto& entry : dirty) {
        if (!failed.count(entry.first))
            store.markDirty(entry.second);
    }
}

// Whether the local file holds exactly the bytes of the record's cached copy.
bool holdsCachedBytes(const FSWorker& worker, const FSSyncRecord& record, const Entry& local) {
    try {
        const Entry cached = cacheEntry(worker, record.getFullPath());
        return sameContentsAt(local.folder, local.name, cached.folder, cached.name);
    } catch (...) {
        return false;
    }
}

// The local file counts as the record's version: it gets the record's time unless its own counts
// as that already, so that the next scan finds it unchanged and sends nothing back.
void takeRecordTime(const FSWorker& worker, const FSSyncRecord& record) {
    try {
        const Entry local = syncEntry(worker, record.getFullPath());
        if (!AttributeManager::isSameModifiedTime(modifiedTimeAt(local.folder, local.name),
                                                  record.getModified()))
            setModifiedTimeAt(local.folder, local.name, record.getModified());
    } catch (...) {
        // The next scan then takes the file for a change and sends the same bytes once.
    }
}

// Removes a local file that a check judged to be what the last sync left, as long as it still is
// that file: one saved over it since holds an edit the check never saw, and stays.
bool removeCheckedFile(FSWorker& worker, const std::string& localPath, const Entry& local,
                       const struct stat& checked) {
    if (worker.seams.removalChecked)
        worker.seams.removalChecked(localPath);
    return removeIfSame(local.folder, local.name, checked);
}

// A local file stands where the server now has a folder: another client replaced the file by a
// folder of the same name. The file goes when it is what the last sync left of it; a version of
// the user's that the server never got stays, beside the folder, under a conflict-copy name.
bool moveFileOutOfTheWay(FSWorker& worker, const std::string& relative, ApplyCounts& counts) {
    Poco::Logger& log = syncLog();
    try {
        const Entry local = syncEntry(worker, relative);
        struct stat st;
        if (!statAt(local.folder, local.name, st))
            throw Poco::FileNotFoundException(relative);
        FSSyncRecordPtr stored = worker.db->getRecordByPath(relative);
        if (stored && !stored->isDeleted() && stored->getType() != 0 &&
            static_cast<std::int64_t>(st.st_size) == stored->getSize() &&
            AttributeManager::isSameModifiedTime(AttributeManager::toRecordTime(st.st_mtim),
                                                 stored->getModified()) &&
            !worker.inSendList(relative, false) &&
            removeCheckedFile(worker, worker.syncFolder + "/" + relative, local, st)) {
            log.trace("FS Replaced file by folder: " + relative);
            return true;
        }
        const std::string folder = folderOf(relative);
        const std::string parentFolder =
            folder.empty() ? worker.syncFolder : worker.syncFolder + "/" + folder;
        const std::string when = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d-%H-%M-%S");
        const std::string copyName =
            conflictCopyName(fileNameOf(relative), worker.friendlyName, when, nameLimitOf(parentFolder));
        struct stat there;
        if (statAt(local.folder, copyName, there)) {
            log.error("FS Cannot move file out of the folder's way: " + relative);
            return false;
        }
        moveAt(local.folder, local.name, local.folder, copyName, kPartFileSuffix);
        log.trace("FS Kept local file beside the folder: " + parentFolder + "/" + copyName);
        worker.db->addActivity(FSActivityPtr(
            new FSActivity(kActivityLevel, kActivityConflict, relative, relative, worker.friendlyName)));
        ++counts.conflicts;
        return true;
    } catch (...) {
        log.error("FS Cannot move file out of the folder's way: " + relative);
        return false;
    }
}

// Every folder on the way to `relativeFolder` that is a file locally changed kind on the server.
bool clearFilesInTheWay(FSWorker& worker, const std::string& relativeFolder, ApplyCounts& counts) {
    if (kindOf(worker, relativeFolder) == S_IFDIR)
        return true;
    for (const std::string& step : leadingPaths(relativeFolder)) {
        if (kindOf(worker, step) == S_IFREG && !moveFileOutOfTheWay(worker, step, counts))
            return false;
    }
    return true;
}

bool contains(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

bool endsWith(const std::string& name, const std::string& tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// What may go with a folder the server deleted: scratch files, the files a desktop or this client
// leaves in a folder by itself ("Thumbs.db", "desktop.ini", "sync.ico", a "quillo.db"), and a part
// file of this client's own that a cut-off copy left. Everything else the scan passes over still
// holds something of the user's that never reached the server: a conflict copy holds a version of
// a file, a hidden entry (".notes", ".git") holds data of its own.
bool isIgnorableName(const std::string& name) {
    if (contains(name, ".tmp") || (!name.empty() && name[0] == '~'))
        return true;
    if (contains(name, "Thumbs.db") || contains(name, "desktop.ini") || contains(name, "sync.ico") ||
        contains(name, "quillo.db"))
        return true;
    return name.size() > 1 && name[0] == '.' && endsWith(name, kPartFileSuffix);
}

// A folder the server deleted, as the check of its contents saw it. Its removal takes exactly the
// entries that check looked at: a file written into the folder since was never looked at, may
// hold what the server never got, and keeps the folder.
struct FolderLook {
    Entry entry; // the folder's name in its parent
    FolderHandle folder;
    std::vector<SeenEntry> seen;
};

// The check: whether the folder at the local path holds nothing but ignorable entries, with what
// it saw in `look`.
bool lookIntoDeletedFolder(const FSWorker& worker, const std::string& path, FolderLook& look) {
    try {
        look.entry = syncEntry(worker, relativeToSync(worker, path));
        struct stat st;
        if (!statAt(look.entry.folder, look.entry.name, st) || !S_ISDIR(st.st_mode))
            return false;
        look.folder = openBelow(look.entry.folder, look.entry.name, false);
        look.seen = lookInto(look.folder);
    } catch (Poco::Exception& e) {
        // Contents that could not be seen must not be deleted with the folder.
        syncLog().trace("FS Cannot Delete Folder: " + path + " Cannot list it: " + e.displayText());
        return false;
    } catch (...) {
        syncLog().trace("FS Cannot Delete Folder: " + path + " Cannot list it");
        return false;
    }
    for (const SeenEntry& entry : look.seen) {
        if (!isIgnorableName(entry.name)) {
            syncLog().trace("FS Cannot Delete Folder: " + path + " Found file : " + entry.name);
            return false;
        }
    }
    return true;
}

// Removes a folder that passed the check with what the check saw; false, logged as a folder kept
// by its contents, when something came into it since. Throws when it cannot be removed.
bool removeLookedFolder(FSWorker& worker, const FolderLook& look, const std::string& path) {
    if (worker.seams.removalChecked)
        worker.seams.removalChecked(path);
    std::string keeper;
    if (removeSeen(look.entry.folder, look.entry.name, look.folder, look.seen, keeper))
        return true;
    syncLog().trace("FS Cannot Delete Folder: " + path + " Found file : " + keeper);
    return false;
}

// A local folder stands where the server now has a file: another client replaced the folder by a
// file of the same name. Its synced contents were deleted by the records before this one; when
// nothing of the user's is left in it, the folder makes way. False when it stays.
bool makeRoomForFile(FSWorker& worker, const FSSyncRecord& record, const std::string& localPath) {
    FolderLook look;
    if (worker.inSendList(record.getFullPath(), true) || !lookIntoDeletedFolder(worker, localPath, look))
        return false;
    try {
        if (!removeLookedFolder(worker, look, localPath))
            return false;
    } catch (...) {
        syncLog().error(" Failed deleting file/dir " + record.getFullPath());
        return false;
    }
    syncLog().trace("FS Replaced folder by file: " + record.getFullPath());
    return true;
}

// One record of the delta on the sync folder; false when it could not be applied.
bool applyRecord(FSWorker& worker, const boost::shared_ptr<FSSyncRecord>& record, ApplyCounts& counts) {
    const std::string localPath = worker.syncFolder + "/" + record->getFullPath();
    if (record->isDeleted()) {
        if (worker.deleteLocal(record, localPath))
            ++counts.removed;
        return true;
    }
    if (record->getType() == 0)
        return clearFilesInTheWay(worker, record->getFullPath(), counts) &&
               worker.createFolder(record, localPath);
    if (!clearFilesInTheWay(worker, record->getParent(), counts) ||
        !worker.ensureDirectory(parentFolderOf(worker, *record)))
        return false;
    if (kindOf(worker, record->getFullPath()) == S_IFDIR && !makeRoomForFile(worker, *record, localPath)) {
        // The folder keeps its place; the server's file lands beside it.
        if (!worker.createConflictCopy(record, localPath))
            return false;
        ++counts.conflicts;
        return true;
    }
    bool identical = false;
    if (!worker.checkConflict(record, localPath, identical)) {
        if (!worker.moveFromCache(record, localPath))
            return false;
        ++counts.changed;
    } else if (identical) {
        takeRecordTime(worker, *record);
        try {
            Poco::File(cachedCopyOf(worker, *record)).remove(false);
        } catch (...) {
            // A stale cached copy costs only space; it is replaced by the next download.
        }
    } else {
        if (!worker.createConflictCopy(record, localPath))
            return false;
        ++counts.conflicts;
    }
    return true;
}

} // namespace

bool sortDirsByDeepestFirst(const Quillo::DataSyncRecordPtr& a, const Quillo::DataSyncRecordPtr& b) {
    return fullPathOf(a).compare(fullPathOf(b)) > 0;
}

bool FSWorker::doEndSync() {
    Poco::Logger& log = syncLog();
    log.trace("doEndSync");
    bool result = false;
    const bool threw = runLoggingExceptions(log, "doEndSync", [&] {
        DataSyncStorePtr store(new DataSyncStore);
        // The delta's records are applied over the store's; without any, only the status set moves.
        if (downloadList.empty())
            db->loadStoreWithoutRecords(clientId, *store);
        else
            db->loadDataStore(clientId, *store);
        // What is refused or fails here must come again: knowledge of its peer stops below it.
        RefusedVersions refused;
        dropUnsafeRecords(*this, downloadList, refused);
        const DataSyncStatusSet known = store->getSyncStatusSet();

        DataSyncStrategyPtr strategy(new RemoteWinsSyncStrategy);
        DataSyncManager manager;
        DataSyncStats stats;
        const DataSyncStatusSet local(localStatus);
        const DataSyncStatusSet remote(remoteStatus);
        if (!manager.applyDeltaRecordSet(*store, local, remote, remotePeer, strategy, downloadList, stats)) {
            log.error("Failed to apply DeltaRecord Set, Potential Conflict");
            if (stopRequested)
                return;
        } else {
            std::sort(downloadList.begin(), downloadList.end(), sortDirsByDeepestFirst);
            ApplyCounts counts;
            std::set<Poco::UUID> failed;
            if (!downloadList.empty()) {
                if (stopRequested)
                    return;
                const std::size_t n = downloadList.size();
                for (std::size_t i = 0; i < n; ++i) {
                    boost::shared_ptr<FSSyncRecord> record =
                        boost::dynamic_pointer_cast<FSSyncRecord>(downloadList[i]);
                    if (record && !applyRecord(*this, record, counts)) {
                        log.error("FS Not applied, comes again in the next cycle: " + record->getFullPath());
                        noteRefused(refused, *record);
                        failed.insert(record->objId);
                    }
                    if (i + 1 < n && stopRequested)
                        return;
                }
            }
            if (counts.changed > 0 || counts.conflicts > 0 || counts.removed > 0)
                notify(counts.summary());
            leaveOutOfSave(*store, failed);
            if (!refused.empty()) {
                DataSyncStatusSet limited = known;
                limited.mergeBelow(remote, refused);
                store->setSyncStatusSet(limited);
            }
        }
        if (stopRequested)
            return;
        std::uint32_t count = 0;
        db->saveDataStore(*store, count);
        downloadList.clear();
        result = true;
    });
    if (threw) {
        connected = false;
        return true;
    }
    return result;
}

bool FSWorker::checkConflict(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath,
                             bool& identical) {
    Poco::Logger& log = syncLog();
    Entry local;
    struct stat st;
    try {
        local = syncEntry(*this, relativeToSync(*this, localPath));
        if (!statAt(local.folder, local.name, st))
            return false;
    } catch (...) {
        // What cannot be reached cannot be replaced either: the move into place fails on its own.
        return false;
    }
    const std::string& fullPath = record->getFullPath();
    log.trace("FS Potential Conflict: File exists : " + fullPath);
    const std::int64_t localSize = static_cast<std::int64_t>(st.st_size);
    const std::int64_t localTime = AttributeManager::toRecordTime(st.st_mtim);
    if (localSize == record->getSize() &&
        AttributeManager::isSameModifiedTime(localTime, record->getModified())) {
        identical = true;
        return true;
    }
    // A local file that holds the server's bytes already is the server's version, whatever its
    // time: a file made alike on two clients needs no conflict copy.
    if (localSize == record->getSize() && holdsCachedBytes(*this, *record, local)) {
        log.trace("FS Same contents as the server's version: " + fullPath);
        identical = true;
        return true;
    }
    FSSyncRecordPtr stored = db->getRecordByPath(fullPath);
    if (!stored) {
        log.trace("FS File Conflict bcos we couldn't find record for " + fullPath);
        return true;
    }
    if (localSize == stored->getSize() &&
        AttributeManager::isSameModifiedTime(localTime, stored->getModified()) &&
        stored->createdPeer == record->createdPeer) {
        if (inSendList(fullPath, false) ||
            ::faccessat(local.folder.fd(), local.name.c_str(), W_OK, AT_EACCESS) != 0)
            return true;
        try {
            if (!removeCheckedFile(*this, localPath, local, st)) {
                log.trace("FS File Conflict bcos File is different " + fullPath);
                return true;
            }
        } catch (...) {
            log.warning("FS File Conflict bcos we cannot replace " + fullPath);
            return true;
        }
        log.trace("FS Update for " + fullPath);
        return false;
    }
    log.trace("FS File Conflict bcos File is different " + fullPath);
    return true;
}

bool FSWorker::moveFromCache(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath) {
    Poco::Logger& log = syncLog();
    try {
        moveCachedCopy(*this, *record, syncEntry(*this, relativeToSync(*this, localPath)));
    } catch (Poco::Exception& e) {
        log.error("FS Poco Exception:" + e.displayText() + " Error copying To " + record->getFullPath());
        return false;
    } catch (...) {
        log.error("FS Unknown Exception copying " + record->getFullPath());
        return false;
    }
    addActivity(*this, kActivityReceived, sizedMessage(*record), *record);
    return true;
}

bool FSWorker::createConflictCopy(const boost::shared_ptr<FSSyncRecord>& record,
                                  const std::string& localPath) {
    Poco::Logger& log = syncLog();
    std::string target;
    try {
        const std::string parentFolder = parentFolderOf(*this, *record);
        const FolderHandle folder = openBelow(openFolder(syncFolder), folderOf(record->getFullPath()), false);
        std::vector<std::string> names;
        try {
            names = listAt(folder);
        } catch (...) {
            names.clear();
        }
        const std::string fileName = fileNameOf(localPath);
        const std::size_t nameLimit = nameLimitOf(parentFolder);
        const std::string when = Poco::DateTimeFormatter::format(Poco::LocalDateTime(), "%Y-%m-%d-%H-%M-%S");
        const std::string copyName = conflictCopyName(fileName, record->getFriendly(), when, nameLimit);
        for (const std::string& name : names) {
            if (!isConflictCopyFrom(name, fileName, record->getFriendly(), nameLimit))
                continue;
            struct stat st;
            if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
                ::unlinkat(folder.fd(), name.c_str(), 0) != 0)
                continue; // an older copy that cannot go stays beside the new one
            log.trace("FS Removed Existing Conflict File: " + parentFolder + "/" + name);
        }
        target = parentFolder + "/" + copyName;
        try {
            Entry copy{openBelow(folder, "", false), copyName};
            moveCachedCopy(*this, *record, copy);
        } catch (Poco::Exception& e) {
            log.error("FS Poco Exception:" + e.displayText() + " " + e.message() +
                      " Error creating conflict file " + target);
            return false;
        } catch (...) {
            log.error("FS Unknown Exception creating conflict file " + target);
            return false;
        }
    } catch (...) {
        log.error("FS Unknown Exception creating conflict file " + record->getFullPath());
        return false;
    }
    addActivity(*this, kActivityConflict, sizedMessage(*record), *record);
    return true;
}

bool FSWorker::createFolder(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath) {
    if (ensureDirectory(localPath))
        return true;
    syncLog().error("FS Sync Rejected. Failed creating directory: " + record->getFullPath());
    addActivity(*this, kActivityFolderFailed, record->getFullPath(), *record);
    return false;
}

bool FSWorker::ensureDirectory(const std::string& path) {
    try {
        const FolderHandle base = openFolder(syncFolder);
        if (path == syncFolder)
            return true;
        const std::string relative = relativeToSync(*this, path);
        // The folders on the way are made as needed; at the path itself, anything that is there
        // counts (the record's own step deals with a file or link in the way).
        const FolderHandle parent = openBelow(base, folderOf(relative), true);
        struct stat st;
        if (!statAt(parent, fileNameOf(relative), st))
            openBelow(parent, fileNameOf(relative), true);
        return true;
    } catch (...) {
        // Reported below, like a folder that did not appear.
    }
    syncLog().error("FS Failed creating directory " + path);
    return false;
}

namespace {

// A local file that differs from what the database last recorded of it holds an edit that no scan
// has sent yet; so does one the database has no live record of. A server deletion must not take it.
bool holdsUnsentChange(FSWorker& worker, const FSSyncRecord& record, const struct stat& local) {
    FSSyncRecordPtr stored = worker.db->getRecordByPath(record.getFullPath());
    if (!stored || stored->isDeleted())
        return true;
    return static_cast<std::int64_t>(local.st_size) != stored->getSize() ||
           !AttributeManager::isSameModifiedTime(AttributeManager::toRecordTime(local.st_mtim),
                                                 stored->getModified());
}

} // namespace

bool FSWorker::deleteLocal(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath) {
    Poco::Logger& log = syncLog();
    const std::string& fullPath = record->getFullPath();
    try {
        const Entry local = syncEntry(*this, relativeToSync(*this, localPath));
        struct stat st;
        if (!statAt(local.folder, local.name, st))
            throw Poco::FileNotFoundException(fullPath);
        // A link is removed as itself, never followed into what it points at.
        if (S_ISDIR(st.st_mode)) {
            // A folder that stays has its record deleted all the same: the scan leaves it deleted
            // while it is this folder.
            const auto keep = [&] {
                if (db)
                    KeptFolder::remember(*db, fullPath, local.folder.fd(), local.name);
            };
            FolderLook look;
            bool removed = false;
            try {
                removed = !inSendList(fullPath, true) && lookIntoDeletedFolder(*this, localPath, look) &&
                          removeLookedFolder(*this, look, localPath);
            } catch (...) {
                keep();
                throw;
            }
            if (!removed) {
                keep();
                return false;
            }
        } else {
            if (inSendList(fullPath, false))
                return false;
            if (holdsUnsentChange(*this, *record, st) || !removeCheckedFile(*this, localPath, local, st)) {
                log.trace("FS Kept Locally Changed File: " + fullPath);
                return false;
            }
        }
        log.trace("FS Deleted OK: " + fullPath);
        addActivity(*this, kActivityDeleted, fullPath, *record);
        return true;
    } catch (...) {
        log.error(" Failed deleting file/dir " + fullPath);
        return false;
    }
}

bool FSWorker::canDeleteFolder(const std::string& path) {
    FolderLook look;
    return lookIntoDeletedFolder(*this, path, look);
}

bool FSWorker::inSendList(const std::string& path, bool folderMode) {
    for (const DataSyncRecordPtr& entry : sendList) {
        const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(entry.get());
        if (!record)
            continue;
        if ((folderMode ? record->getParent() : record->getFullPath()) == path) {
            syncLog().trace("FS inSendList : " + path);
            return true;
        }
    }
    return false;
}

} // namespace Sync
} // namespace Quillo
