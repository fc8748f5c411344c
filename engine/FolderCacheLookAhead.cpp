#include "engine/FolderCacheActivity.h"

#include "basekit/Util.h"
#include "engine/AttributeManager.h"
#include "engine/FolderCacheShared.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Quillo {
namespace Sync {

using namespace FolderCache;

// The look-ahead's shared state. Before the pass, two threads read the files' statuses folder by
// folder in the pass's order, then take the write probes. A folder is taken, and a file's status
// read, only while the pass is sure to reach it by the file count, counting every name of the
// folders whose statuses are still being read as a file that may be recorded; a file is probed
// only when, with every file before it that may be recorded counted, neither batch limit is
// crossed yet. What lies past that point is left to the pass, which stops before it.
struct FolderCacheActivity::LookAheadState {
    std::mutex mutex;
    std::condition_variable finished; // a folder's statuses are read
    std::size_t nextClaim = 0;
    bool ended = false;          // no further folder is taken
    std::uint64_t counted = 0;   // files that may be recorded in the folders whose statuses are read
    std::uint64_t namesOpen = 0; // names of the folders whose statuses are being read
    // The first folder whose statuses were read only in part; none while it is the largest value.
    std::size_t firstPartial = static_cast<std::size_t>(-1);
    std::vector<unsigned char> read; // per folder taken: all its statuses are read
    std::vector<std::uint64_t> mayRecord, mayRecordBytes;
    std::atomic<std::size_t> nextProbe{0};
    // Files that may be recorded in the folders before each one, while the statuses are all read.
    std::vector<std::uint64_t> filesBefore, bytesBefore;
};

bool FolderCacheActivity::mayBeRecorded(const FolderEntry& entry, const std::string& name) {
    return !isOwnOrScratchName(name) && Util::isAllowedFile(name) && isSafeRecordName(name) &&
           !(entry.fullPath.empty() && name == SyncFolderMarker::kName);
}

void FolderCacheActivity::readStatusesWhileLoading(const std::atomic<bool>& loaded) {
    if (lookAhead == LookAhead::None) {
        while (!loaded && walkStep()) {
        }
        return;
    }
    // The statuses do not need the database, only the counting of what may be recorded does:
    // while it loads, two threads walk and read them folder by folder in the pass's order. What
    // they read is time the load takes anyway; the write probes wait for the counting.
    std::mutex mutex;
    std::size_t next = 0;
    onTwoThreads([&] {
        for (;;) {
            FolderFacts* taken = nullptr;
            FolderEntry entry;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (loaded || m_activity.isStopped() || !reach(next))
                    return;
                ensureListed(next);
                taken = &m_listings[next];
                entry = folderList[next];
                ++next;
            }
            FolderFacts& folder = *taken;
            if (!folder.listed || folder.names.empty())
                continue;
            folder.facts.assign(folder.names.size(), FileFacts());
            ScanFolder dir(m_rootFd, entry.fullPath);
            std::size_t k = 0;
            for (; k < folder.names.size() && !m_activity.isStopped(); ++k) {
                const std::string& name = folder.names[k].name;
                if (mayBeRecorded(entry, name))
                    takeStatus(dir.fd(), name, folder.facts[k]);
            }
            std::lock_guard<std::mutex> lock(mutex);
            folder.stated = k == folder.names.size();
        }
    });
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
        bool stated = false; // its statuses were read while the database loaded: they are counted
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
            ahead.read.resize(j + 1, 0);
            ahead.mayRecord.resize(j + 1, 0);
            ahead.mayRecordBytes.resize(j + 1, 0);
            ensureListed(j);
            taken = &m_listings[j];
            entry = folderList[j];
            stated = taken->stated;
            before = ahead.counted + ahead.namesOpen;
            ahead.namesOpen += taken->names.size();
        }
        FolderFacts& folder = *taken;
        bool partial = false;
        std::uint64_t files = 0, bytes = 0;
        try {
            if (folder.listed && !folder.names.empty()) {
                if (!stated)
                    folder.facts.assign(folder.names.size(), FileFacts());
                ScanFolder dir(m_rootFd, entry.fullPath);
                for (std::size_t k = 0; k < folder.names.size(); ++k) {
                    const std::string& name = folder.names[k].name;
                    if (!mayBeRecorded(entry, name))
                        continue;
                    FileFacts& facts = folder.facts[k];
                    if (!stated) {
                        if (m_activity.isStopped() || before + files > kBatchFiles) {
                            partial = true; // the rest is the pass's, if it gets there
                            break;
                        }
                        takeStatus(dir.fd(), name, facts);
                    }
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
        {
            std::lock_guard<std::mutex> lock(ahead.mutex);
            ahead.namesOpen -= folder.names.size();
            ahead.counted += files;
            ahead.mayRecord[j] = files;
            ahead.mayRecordBytes[j] = bytes;
            ahead.read[j] = partial ? 0 : 1;
            if (partial) {
                // What its unread names hold is unknown: no folder after it is taken.
                ahead.firstPartial = std::min(ahead.firstPartial, j);
                ahead.ended = true;
            }
        }
        ahead.finished.notify_all();
    }
}

void FolderCacheActivity::probeAhead(LookAheadState& ahead) {
    for (;;) {
        const std::size_t j = ahead.nextProbe++;
        if (j >= ahead.filesBefore.size() - 1 || m_activity.isStopped())
            return;
        FolderFacts& folder = m_listings[j];
        if (folder.facts.empty())
            continue;
        try {
            ScanFolder dir(m_rootFd, folderList[j].fullPath);
            std::uint64_t files = ahead.filesBefore[j], bytes = ahead.bytesBefore[j];
            for (std::size_t k = 0; k < folder.facts.size(); ++k) {
                FileFacts& facts = folder.facts[k];
                if (files > kBatchFiles || bytes > kBatchBytes || m_activity.isStopped())
                    break; // the pass stops before this file
                if (facts.verdict == FileFacts::Stated) {
                    const std::string& name = folder.names[k].name;
                    takeProbe(dir.fd(), name, facts);
                }
                if (facts.mayRecord) {
                    files += 1;
                    bytes += static_cast<std::uint64_t>(facts.size);
                }
            }
        } catch (...) {
            // a probe not taken is taken by the pass
        }
    }
}

bool FolderCacheActivity::isUnchanged(const FolderEntry& entry, const std::string& name,
                                      FileFacts& facts) const {
    facts.id = Util::createUUIDFromString(toDBPath(childPath(entry.fullPath, name)));
    facts.hasId = true;
    const ObjectIndex::Entry* row = m_loaded.find(facts.id);
    return row && !row->deleted && row->type == 1 && row->size == facts.size &&
           AttributeManager::isSameModifiedTime(AttributeManager::toRecordTime(facts.modified),
                                                row->modified);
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
    // The probes as far as the statuses were all read, in the pass's order of counting.
    std::size_t probed = 0;
    while (probed < ahead.nextClaim && probed <= ahead.firstPartial &&
           (probed == 0 || ahead.read[probed - 1]))
        ++probed;
    ahead.filesBefore.assign(probed + 1, 0);
    ahead.bytesBefore.assign(probed + 1, 0);
    for (std::size_t j = 0; j < probed; ++j) {
        ahead.filesBefore[j + 1] = ahead.filesBefore[j] + ahead.mayRecord[j];
        ahead.bytesBefore[j + 1] = ahead.bytesBefore[j] + ahead.mayRecordBytes[j];
    }
    onTwoThreads([&] { probeAhead(ahead); });
    processFolders(store);
}

} // namespace Sync
} // namespace Quillo
