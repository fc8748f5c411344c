#include "engine/FolderCacheActivity.h"

#include "basekit/Util.h"
#include "engine/AttributeManager.h"
#include "engine/FolderCacheShared.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace Quillo {
namespace Sync {

using namespace FolderCache;

// The look-ahead's shared state. Before the pass, two threads read the files' statuses folder by
// folder in the pass's order and take the write probes. A folder is taken, and a file's status
// read, only while the pass is sure to reach it by the file count, counting every name of the
// folders whose statuses are still being read as a file that may be recorded; a file is probed
// only when, with every file before it that may be recorded counted, neither batch limit is
// crossed yet. What lies past that point is left to the pass, which stops before it. A folder is
// probed as soon as every folder before it is counted: by its own thread right after its
// statuses while they are fresh, or else by the thread that counts the last folder before it.
struct FolderCacheActivity::LookAheadState {
    std::mutex mutex;
    std::condition_variable finished; // a folder's statuses are read
    std::size_t nextClaim = 0;
    bool ended = false;          // no further folder is taken
    std::uint64_t counted = 0;   // files that may be recorded in the folders whose statuses are read
    std::uint64_t namesOpen = 0; // names of the folders whose statuses are being read
    // Per folder taken: its statuses are read (counted), all of them (read), the files in it
    // that may be recorded and their bytes, and those in the folders before it.
    std::vector<unsigned char> settled, read;
    std::vector<std::uint64_t> mayRecord, mayRecordBytes, filesBefore, bytesBefore;
    // The folders before this position are all counted, with these files and bytes in them.
    std::size_t countedThrough = 0;
    std::uint64_t filesThrough = 0, bytesThrough = 0;
    // No folder from this position on is probed: one before it was read only in part.
    std::size_t probeEnd = static_cast<std::size_t>(-1);
};

// A folder ready to probe: its listing, its path (unless the thread that read its statuses probes
// it through the descriptor it read them with), and the files and bytes that may be recorded in
// the folders before it.
struct FolderCacheActivity::ProbeTask {
    FolderFacts* folder;
    std::string fullPath;
    std::uint64_t filesBefore, bytesBefore;
    bool own;
};

bool FolderCacheActivity::mayBeRecorded(const FolderEntry& entry, const std::string& name) {
    return !isOwnOrScratchName(name) && Util::isAllowedFile(name) && isSafeRecordName(name) &&
           !(entry.fullPath.empty() && name == SyncFolderMarker::kName);
}

bool FolderCacheActivity::mayBeRecorded(const FolderEntry& entry, const std::string& name, FileFacts& facts) {
    if (facts.nameRule == FileFacts::NotAsked)
        facts.nameRule = mayBeRecorded(entry, name) ? FileFacts::Passes : FileFacts::Fails;
    return facts.nameRule == FileFacts::Passes;
}

bool FolderCacheActivity::mayCount(const std::string& name, const FileFacts& facts) const {
    if (facts.verdict != FileFacts::Stated && facts.verdict != FileFacts::Examined)
        return false;
    return !S_ISDIR(facts.mode) && !facts.link && name[0] != '.' && facts.size <= kLargestFile;
}

void FolderCacheActivity::readStatusesAhead(LookAheadState& ahead) {
    for (;;) {
        std::size_t j = 0;
        std::uint64_t before = 0; // files that may be recorded in the folders before this one
        FolderFacts* taken = nullptr;
        FolderEntry entry;
        std::optional<ScanFolder> dir;
        {
            // The walk, the folder list and the listings are only touched under the lock; a
            // listing's own place does not move while the list grows.
            std::unique_lock<std::mutex> lock(ahead.mutex);
            ahead.finished.wait(lock, [&] {
                return ahead.ended || m_activity.isStopped() ||
                       ahead.counted + ahead.namesOpen <= kBatchFiles || ahead.namesOpen == 0;
            });
            if (ahead.ended || m_activity.isStopped() || ahead.counted + ahead.namesOpen > kBatchFiles ||
                !reach(ahead.nextClaim)) {
                ahead.ended = true;
                ahead.finished.notify_all();
                return;
            }
            j = ahead.nextClaim++;
            for (auto* perFolder : {&ahead.settled, &ahead.read})
                perFolder->resize(j + 1, 0);
            for (auto* perFolder :
                 {&ahead.mayRecord, &ahead.mayRecordBytes, &ahead.filesBefore, &ahead.bytesBefore})
                perFolder->resize(j + 1, 0);
            taken = &m_listings[j];
            entry = folderList[j];
            // Listed, when the walk has not listed it yet, through the descriptor that its
            // statuses are then read through.
            dir.emplace(m_rootFd, entry.fullPath);
            takeListing(j, *dir);
            before = ahead.counted + ahead.namesOpen;
            ahead.namesOpen += taken->names.size();
        }
        FolderFacts& folder = *taken;
        bool partial = false;
        std::uint64_t files = 0, bytes = 0;
        try {
            if (folder.listed && !folder.names.empty()) {
                folder.facts.assign(folder.names.size(), FileFacts());
                for (std::size_t k = 0; k < folder.names.size(); ++k) {
                    const std::string& name = folder.names[k].name;
                    FileFacts& facts = folder.facts[k];
                    if (!mayBeRecorded(entry, name, facts))
                        continue;
                    if (m_activity.isStopped() || before + files > kBatchFiles) {
                        partial = true; // the rest is the pass's, if it gets there
                        break;
                    }
                    takeStatus(dir->fd(), name, facts);
                    facts.mayRecord = mayCount(name, facts) && !isUnchanged(entry, name, facts);
                    if (facts.mayRecord) {
                        files += 1;
                        bytes += static_cast<std::uint64_t>(facts.size);
                    }
                }
            }
        } catch (...) {
            partial = true;
        }
        // The folders this thread's count makes ready to probe, with what the probes need, taken
        // under the lock: the walk may grow the lists meanwhile.
        std::vector<ProbeTask> probeNow;
        {
            std::lock_guard<std::mutex> lock(ahead.mutex);
            ahead.namesOpen -= folder.names.size();
            ahead.counted += files;
            ahead.mayRecord[j] = files;
            ahead.mayRecordBytes[j] = bytes;
            ahead.read[j] = partial ? 0 : 1;
            ahead.settled[j] = 1;
            if (partial)
                ahead.ended = true; // what its unread names hold is unknown: no folder after it is taken
            while (ahead.countedThrough < ahead.settled.size() && ahead.settled[ahead.countedThrough]) {
                const std::size_t at = ahead.countedThrough++;
                ahead.filesBefore[at] = ahead.filesThrough;
                ahead.bytesBefore[at] = ahead.bytesThrough;
                ahead.filesThrough += ahead.mayRecord[at];
                ahead.bytesThrough += ahead.mayRecordBytes[at];
                if (at < ahead.probeEnd)
                    probeNow.push_back(ProbeTask{&m_listings[at],
                                                 at == j ? std::string() : folderList[at].fullPath,
                                                 ahead.filesBefore[at], ahead.bytesBefore[at], at == j});
                if (!ahead.read[at])
                    ahead.probeEnd = std::min(ahead.probeEnd, at + 1);
            }
        }
        ahead.finished.notify_all();
        for (const ProbeTask& task : probeNow) {
            if (task.own) {
                probeFolder(task, *dir);
            } else {
                ScanFolder other(m_rootFd, task.fullPath);
                probeFolder(task, other);
            }
        }
    }
}

void FolderCacheActivity::probeFolder(const ProbeTask& task, ScanFolder& dir) {
    FolderFacts& folder = *task.folder;
    try {
        std::uint64_t files = task.filesBefore, bytes = task.bytesBefore;
        for (std::size_t k = 0; k < folder.facts.size(); ++k) {
            FileFacts& facts = folder.facts[k];
            if (files > kBatchFiles || bytes > kBatchBytes || m_activity.isStopped())
                break; // the pass stops before this file
            if (facts.verdict == FileFacts::Stated)
                takeProbe(dir.fd(), folder.names[k].name, facts);
            if (facts.mayRecord) {
                files += 1;
                bytes += static_cast<std::uint64_t>(facts.size);
            }
        }
    } catch (...) {
        // a probe not taken is taken by the pass
    }
}

bool FolderCacheActivity::isUnchanged(const FolderEntry& entry, const std::string& name,
                                      FileFacts& facts) const {
    facts.row = m_loaded.find(Util::createUUIDFromString(toDBPath(childPath(entry.fullPath, name))));
    facts.lookedUp = true;
    const ObjectIndex::Entry* row = facts.row;
    return row && !row->deleted && row->type == 1 && row->size == facts.size &&
           AttributeManager::isSameModifiedTime(facts.modified, row->modified);
}

void FolderCacheActivity::processFoldersWithLookAhead(Quillo::DataSyncStore& store) {
    if (lookAhead == LookAhead::None) {
        processFolders(store);
        return;
    }
    // The status queries and write probes are most of a scan's time, and each folder's are
    // independent of the others': two threads take them before the pass, which uses them.
    LookAheadState ahead;
    onTwoThreads([&] { readStatusesAhead(ahead); });
    processFolders(store);
}

} // namespace Sync
} // namespace Quillo
