#include "engine/FolderCacheActivity.h"

#include "basekit/Util.h"
#include "engine/AttributeManager.h"
#include "engine/ConflictCopyName.h"
#include "engine/FolderCacheShared.h"
#include "engine/KeptFolder.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

#include <Poco/Bugcheck.h>
#include <Poco/Logger.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace Quillo {
namespace Sync {

using namespace FolderCache;

void FolderCacheActivity::processFolders(Quillo::DataSyncStore& store) {
    Poco::Logger& log = scanLog();
    for (std::size_t i = 0;; ++i) {
        if (m_activity.isStopped() || limitReached || !reach(i))
            break;
        const FolderEntry& entry = folderList[i];
        if (i % 100 == 0)
            log.trace("FCA: Processing children for " + std::to_string(i) + " folder(s)");

        if (!entry.name.empty()) {
            const Poco::UUID id = Util::createUUIDFromString(toDBPath(entry.fullPath));
            const Known known = lookUp(store, id);
            if (!known.found) {
                FSSyncRecordPtr folder(new FSSyncRecord(id, 0, entry.name, entry.parent, entry.fullPath, 0, 0,
                                                        "", "", friendlyName));
                store.addNewRecord(folder);
                parentIndex.insert(std::make_pair(entry.parent, folder->objId));
                reviveDeletedFolders(store, entry.parent);
            } else if (known.type != 0) {
                if (FSSyncRecordPtr held = materialize(store, id))
                    turnIntoFolder(store, held);
                reviveDeletedFolders(store, entry.parent);
            } else if (known.deleted && (m_loaded.liveChildren(entry.fullPath) || !isKeptFolder(entry))) {
                // Something recorded lives in it, or it is a folder made again: the folder is back.
                reviveDeletedFolders(store, entry.fullPath);
            }
        }

        // Each folder is listed once per scan, for the walk and this pass alike; its listing goes
        // once both are done with it.
        ensureListed(i);
        FolderFacts& folder = m_listings[i];
        // A folder that cannot be listed tells nothing about its contents: taking the failed
        // listing as empty would delete the records of everything in it, and the server's copies
        // with them.
        if (!folder.listed) {
            log.trace("FCA: Cannot list, contents left as recorded: " + entry.localPath);
        } else {
            processFolderFiles(store, folder, entry);
            deleteVanished(store, entry, folder.names);
        }
        folder.passed = true;
        releaseListing(folder);
    }
}

void FolderCacheActivity::deleteVanished(Quillo::DataSyncStore& store, const FolderEntry& entry,
                                         const std::vector<ListedName>& names) {
    std::vector<std::string_view> listed;
    listed.reserve(names.size());
    for (const auto& listedName : names)
        listed.push_back(listedName.name);
    std::sort(listed.begin(), listed.end());

    // Gathered first: the deletions below read records into the store.
    std::vector<std::pair<Poco::UUID, std::int32_t>> vanished;
    forEachChild(store, entry.fullPath, [&](std::string_view name, std::int32_t type, const Poco::UUID& id) {
        if (!std::binary_search(listed.begin(), listed.end(), name))
            vanished.emplace_back(id, type);
    });
    for (const auto& gone : vanished) {
        if (gone.second == 1) {
            FSSyncRecordPtr current = materialize(store, gone.first);
            if (current && !current->isDeleted())
                store.deleteRecord(current);
        } else if (gone.second == 0) {
            if (FSSyncRecordPtr folder = materialize(store, gone.first))
                deleteFolderTree(store, *folder);
        }
    }
}

void FolderCacheActivity::deleteFolderTree(Quillo::DataSyncStore& store, const FSSyncRecord& folder,
                                           bool keepFolder) {
    const std::string& path = folder.getFullPath();
    FSSyncRecordList crecords;
    db->findRecords(path, crecords);
    poco_assert(crecords.size() >= 1);
    const std::string prefix = path + "/";
    for (const auto& record : crecords) {
        const std::string& candidate = record->getFullPath();
        if (candidate == path ? keepFolder : candidate.compare(0, prefix.size(), prefix) != 0)
            continue;
        // A record the scan has not read yet stands in the database as it was found.
        Quillo::DataSyncRecordPtr current = store.getRecord(record->objId);
        if (!current) {
            store.insert(record);
            current = record;
        }
        if (!current->isDeleted())
            store.deleteRecord(current);
    }
}

// A file replaced by a folder of the same name (or a file's tombstone where a folder now stands)
// keeps its object id, which comes from the path: the record itself changes kind, so that the
// server and the other clients replace the file by the folder instead of holding both.
void FolderCacheActivity::turnIntoFolder(Quillo::DataSyncStore& store, const FSSyncRecordPtr& record) {
    scanLog().trace("FCA: File became a folder: " + record->getFullPath());
    const bool revived = record->isDeleted();
    record->setType(0);
    record->setSize(0);
    record->setModified(0);
    record->setAttribs("");
    record->setFriendly(friendlyName);
    store.updateRecord(record);
    if (revived)
        parentIndex.insert(std::make_pair(record->getParent(), record->objId));
}

// A folder made again where a deleted one stood takes its record back, as a file does: left a
// tombstone, the folder would never reach the server and the other clients, and a later delete
// of it and of what it then holds would find nothing to delete. A folder the server deleted that
// stays only for what is never synced (a conflict copy, hidden files) stays deleted until
// something in it is recorded.
void FolderCacheActivity::reviveFolder(Quillo::DataSyncStore& store, const FSSyncRecordPtr& record) {
    record->setFriendly(friendlyName);
    store.updateRecord(record);
    parentIndex.insert(std::make_pair(record->getParent(), record->objId));
}

bool FolderCacheActivity::isKeptFolder(const FolderEntry& entry) {
    ScanFolder parent(m_rootFd, entry.parent);
    return KeptFolder::isKept(*db, entry.fullPath, parent.fd(), entry.name);
}

void FolderCacheActivity::reviveDeletedFolders(Quillo::DataSyncStore& store, std::string path) {
    while (!path.empty()) {
        const Poco::UUID id = Util::createUUIDFromString(toDBPath(path));
        const Known known = lookUp(store, id);
        if (!known.found || !known.deleted || known.type != 0)
            return; // the folders above a live one are live
        if (FSSyncRecordPtr held = materialize(store, id))
            reviveFolder(store, held);
        const std::string::size_type slash = path.rfind('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
}

void FolderCacheActivity::processFiles(Quillo::DataSyncStore& store, const std::vector<ListedName>& names,
                                       const FolderEntry& entry) {
    FolderFacts folder;
    folder.listed = true;
    folder.names = names;
    processFolderFiles(store, folder, entry);
}

void FolderCacheActivity::processFolderFiles(Quillo::DataSyncStore& store, FolderFacts& folder,
                                             const FolderEntry& entry) {
    const std::vector<ListedName>& names = folder.names;
    if (folder.facts.size() != names.size())
        folder.facts.assign(names.size(), FileFacts());
    ScanFolder dir(m_rootFd, entry.fullPath);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k].name;
        FileFacts& facts = folder.facts[k];
        if (!mayBeRecorded(entry, name, facts)) {
            // Of the names passed over here, only those unsafe for the server are told of.
            if (!isOwnOrScratchName(name) && Util::isAllowedFile(name) &&
                !(entry.fullPath.empty() && name == SyncFolderMarker::kName))
                scanLog().trace("FCA: Ignoring name unsafe for the server: " +
                                childPath(entry.fullPath, name));
            continue;
        }
        const std::string relativePath = childPath(entry.fullPath, name);
        const std::string localPath = entry.localPath + "/" + name;
        try {
            if (examine(dir, name, relativePath, facts))
                recordFile(store, entry, name, relativePath, localPath, facts, names);
        } catch (...) {
            // a failure with this name passes it over; the scan goes on with the next
        }
        if (limitReached)
            break;
    }
}

void FolderCacheActivity::recordFile(Quillo::DataSyncStore& store, const FolderEntry& entry,
                                     const std::string& name, const std::string& relativePath,
                                     const std::string& localPath, const FileFacts& facts,
                                     const std::vector<ListedName>& names, bool secondLook) {
    const std::int64_t size = facts.size;
    const std::int64_t modified = facts.modified;
    if (facts.tooRecent) {
        if (!secondLook) {
            // The file may change again within the time its file system can tell apart, and such
            // an edit would leave size and time as recorded: it is looked at once more when the
            // pass is done.
            scanLog().trace("FCA: Changed too recently, looked at again later: " + relativePath);
            PutOff later{entry, name, relativePath, localPath, {}, facts.readSteady};
            for (const auto& listed : names)
                if (isConflictCopyOf(listed.name, name))
                    later.copies.push_back(listed);
            m_putOff.push_back(std::move(later));
            return;
        }
        // Still changing: a file written without pause would otherwise never be recorded. Its
        // next change is found by the next scan.
        scanLog().trace("FCA: Still changing, recorded as it is: " + relativePath);
    }
    // The look-ahead found the loaded row of the file's id, if there is one: its id is the row's.
    const Poco::UUID id =
        facts.lookedUp && facts.row ? facts.row->objId : Util::createUUIDFromString(toDBPath(relativePath));
    const Known known = facts.lookedUp ? lookUp(store, id, true, facts.row) : lookUp(store, id);
    if (!known.found) {
        FSSyncRecordPtr added(new FSSyncRecord(id, 1, name, entry.fullPath, relativePath, size, modified,
                                               AttributeManager::getAttributes(localPath), "", friendlyName));
        store.addNewRecord(added);
        parentIndex.insert(std::make_pair(entry.fullPath, added->objId));
        reviveDeletedFolders(store, entry.fullPath);
        countFile(static_cast<std::uint64_t>(size), false);
        return;
    }
    if (!known.deleted && known.type != 0) {
        if (known.size == size && AttributeManager::isSameModifiedTime(modified, known.modified))
            return;
        scanLog().trace("FCA: Size: " + std::to_string(known.size) + " | " + std::to_string(size) +
                        " Date: " + std::to_string(known.modified) + " | " + std::to_string(modified));
        // A conflict copy beside the file waits for the user: the local version is not sent until
        // the copy is gone.
        if (checkForConflict(localPath, names))
            return;
    }
    FSSyncRecordPtr record = materialize(store, id);
    if (!record)
        return; // its row went since the scan began; the next scan finds the file new
    // The file's facts into its record, as a local change; a record of a folder (live or deleted)
    // at a file's path becomes the file's.
    auto takeFile = [&]() {
        record->setType(1);
        record->setModified(modified);
        record->setSize(size);
        record->setAttribs(AttributeManager::getAttributes(localPath));
        record->setFriendly(friendlyName);
        store.updateRecord(record);
    };
    if (record->isDeleted()) {
        takeFile();
        reviveDeletedFolders(store, entry.fullPath);
        return;
    }
    if (record->getType() == 0) {
        // A folder replaced by a file of the same name: what the folder held is gone with it, and
        // the record itself becomes the file's, so that the server replaces the folder by the file.
        scanLog().trace("FCA: Folder became a file: " + relativePath);
        deleteFolderTree(store, *record, true);
        takeFile();
        countFile(static_cast<std::uint64_t>(size), true);
        return;
    }
    takeFile();
    countFile(static_cast<std::uint64_t>(size), true);
}

void FolderCacheActivity::lookAgainAtPutOff(Quillo::DataSyncStore& store) {
    // The files put off count against the batch when they are recorded, as those of the pass do:
    // once the limit is reached, the rest wait for the next scan, which the limit asks for.
    if (m_putOff.empty() || limitReached) {
        m_putOff.clear();
        return;
    }
    // The last file put off was read last: once its time lies back far enough, so do the others'.
    const auto settled =
        m_putOff.back().readSteady + std::chrono::microseconds(m_timing.us(kTrustedAgeSeconds));
    for (;;) {
        if (m_activity.isStopped()) {
            lookAgain = true;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= settled)
            break;
        // Short steps, so that a stop request is not kept waiting.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(settled - now, std::chrono::milliseconds(50)));
    }
    std::vector<PutOff> putOff;
    putOff.swap(m_putOff);
    for (const PutOff& file : putOff) {
        if (limitReached)
            return;
        if (m_activity.isStopped()) {
            lookAgain = true;
            return;
        }
        try {
            ScanFolder dir(m_rootFd, file.entry.fullPath);
            FileFacts facts;
            if (examine(dir, file.name, file.relativePath, facts))
                recordFile(store, file.entry, file.name, file.relativePath, file.localPath, facts,
                           file.copies, true);
        } catch (...) {
            // as in the pass: a failure with this name passes it over
        }
    }
}

bool FolderCacheActivity::tooRecentToTrust(std::int64_t modified, const struct timespec& readAt) const {
    const std::int64_t now = AttributeManager::toRecordTime(readAt);
    const std::int64_t distance = now > modified ? now - modified : modified - now;
    return distance < m_timing.us(kTrustedAgeSeconds) * 10;
}

} // namespace Sync
} // namespace Quillo
