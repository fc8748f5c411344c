#include "engine/FolderCacheActivity.h"

#include "engine/BeneathFolder.h"
#include "engine/ConflictCopyName.h"
#include "engine/ExceptionLog.h"
#include "engine/FolderCacheShared.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

namespace Quillo {
namespace Sync {

namespace FolderCache {

Poco::Logger& scanLog() {
    return Poco::Logger::get("FolderCacheActivity");
}

bool isOwnOrScratchName(const std::string& name) {
    if (!name.empty() && name[0] == '~')
        return true;
    // Asked of every name of the tree: one pass over the name, each part compared only where its
    // first letter stands.
    static const std::string_view kParts[] = {"quillo.db",    "Thumbs.db", "desktop.ini", ".tmp",
                                              ".quillocache", "Conflict_", "sync.ico"};
    const std::string_view text(name);
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char letter = text[at];
        if (letter != 'q' && letter != 'T' && letter != 'd' && letter != '.' && letter != 'C' &&
            letter != 's')
            continue;
        for (const std::string_view& part : kParts)
            if (part[0] == letter && text.compare(at, part.size(), part) == 0)
                return true;
    }
    return false;
}

bool isOfficeDocument(const std::string& name) {
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    // Asked of every file: the extension is compared in place, without a lower-case copy.
    const std::size_t length = name.size() - dot - 1;
    static const char* const kExtensions[] = {"doc", "docx", "txt", "xls", "xlsx", "ppt", "pptx"};
    for (const char* known : kExtensions) {
        if (std::strlen(known) != length)
            continue;
        std::size_t i = 0;
        while (i < length && std::tolower(static_cast<unsigned char>(name[dot + 1 + i])) == known[i])
            ++i;
        if (i == length)
            return true;
    }
    return false;
}

void onTwoThreads(const std::function<void()>& work) {
    std::thread helper;
    try {
        helper = std::thread([&work]() {
            try {
                work();
            } catch (...) {
            }
        });
    } catch (const std::system_error&) {
    }
    try {
        work();
    } catch (...) {
    }
    if (helper.joinable())
        helper.join();
}

} // namespace FolderCache

using namespace FolderCache;

namespace {

struct timespec wallClock() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace

FolderCacheActivity::FolderCacheActivity(const std::string& rootPath_, const boost::shared_ptr<FSSyncDB>& db_,
                                         const std::string& clientId_, const std::string& friendlyName_,
                                         const std::string& serverOs_, const EngineTiming& timing)
    : m_activity(this, &FolderCacheActivity::run), rootPath(rootPath_), db(db_), clientId(clientId_),
      friendlyName(friendlyName_), serverOs(serverOs_), lister(&FolderCacheActivity::listFolder),
      clock(&wallClock), m_timing(timing), m_euid(::geteuid()) {
    // Every local path is the root, "/" and a relative path; a trailing "/" would double it.
    while (rootPath.size() > 1 && rootPath.back() == '/')
        rootPath.pop_back();
    m_groups.push_back(::getegid());
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        if (got > 0)
            m_groups.insert(m_groups.end(), groups.begin(), groups.begin() + got);
    }
}

FolderCacheActivity::~FolderCacheActivity() {
    try {
        m_activity.stop();
        m_activity.wait();
    } catch (...) {
    }
}

std::size_t FolderCacheActivity::pathLimit(const std::string& serverOs) {
    if (serverOs == "QUILLO_WIN32")
        return 150;
    if (serverOs == "QUILLO_DARWIN")
        return 900;
    return 3500;
}

bool FolderCacheActivity::isSafeRecordName(const std::string& name) {
    for (const char c : name)
        if (c == '\\' || c == '\r' || c == '\n')
            return false;
    return true;
}

void FolderCacheActivity::run() {
    Poco::Logger& log = scanLog();
    runActivityLoggingExceptions(log, [&]() {
        batchBytes = 0;
        batchFiles = 0;
        if (Poco::Thread* current = Poco::Thread::current()) {
            try {
                current->setPriority(Poco::Thread::PRIO_LOWEST);
            } catch (const Poco::Exception&) {
            }
            if (current->getPriority() != Poco::Thread::PRIO_LOWEST)
                log.trace("FCA: failed to change thread priority ");
        }

        log.trace("FCA: Starting to load from DB");
        Quillo::DataSyncStorePtr store(new Quillo::DataSyncStore);
        // The store loads on a thread of its own while this one pauses and walks the folder.
        // Nothing touches the store before the load has ended.
        std::exception_ptr loadFailure;
        std::atomic<bool> loaded{false};
        std::thread loader([&]() {
            try {
                db->loadObjectIndex(clientId, *store, m_loaded);
                buildParentIndex(*store);
                log.trace("FCA: DB Store Load complete");
            } catch (...) {
                loadFailure = std::current_exception();
            }
            loaded = true;
        });
        struct Joiner {
            std::thread& thread;
            ~Joiner() {
                if (thread.joinable())
                    thread.join();
            }
        } joiner{loader};

        // Lets a burst of changes (a copy in progress) settle before the folder is looked at.
        Poco::Thread::sleep(static_cast<long>(m_timing.ms(5)));

        if (!markerInPlace())
            return;
        // The sync folder itself wherever the user placed it; nothing below it is reached through a link.
        const FolderHandle root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        m_rootFd = root.fd();
        struct RootReset {
            int& fd;
            ~RootReset() { fd = -1; }
        } rootReset{m_rootFd};
        // The walk goes on beside the load; after it, only as far as the look-ahead and the pass
        // get: a scan that stops at its batch limit leaves the rest of the tree unlisted. The
        // files' statuses wait for the look-ahead, which takes each folder's statuses and then
        // its write probes while the kernel still holds the files' entries in its caches: read
        // beside the load instead, the statuses would save little time and the probes, taken
        // after the count, would cost a tenth more processor time.
        startWalk("", "", "", rootPath);
        while (!loaded && walkStep()) {
        }
        loader.join();
        if (loadFailure)
            std::rethrow_exception(loadFailure);
        processFoldersWithLookAhead(*store);
        lookAgainAtPutOff(*store);
        m_loaded.clear();
        std::deque<FolderFacts>().swap(m_listings);
        // The folder may have gone during the walk and the pass: what they missed must not count
        // as deleted.
        if (!markerInPlace())
            return;

        std::uint32_t written = 0;
        db->saveDataStore(*store, written);
        changeCount = static_cast<std::int32_t>(written);
        log.trace("FCA: Dirs: " + std::to_string(dirCount) + " Changes: " + std::to_string(changeCount) +
                  " items");
    });
}

bool FolderCacheActivity::markerInPlace() {
    if (SyncFolderMarker::isPresent(rootPath))
        return true;
    scanLog().error("FCA: The sync folder's marker " + std::string(SyncFolderMarker::kName) +
                    " is missing, nothing is recorded or deleted: " + rootPath);
    markerMissing = true;
    return false;
}

bool FolderCacheActivity::countFile(std::uint64_t size, bool changed) {
    batchBytes += size;
    batchFiles += 1;
    if (batchBytes <= kBatchBytes && batchFiles <= kBatchFiles)
        return false;
    scanLog().trace("FCA: Limiting Size: " + std::to_string(batchBytes) +
                    " Files: " + std::to_string(batchFiles) + (changed ? rootPath : std::string()));
    limitReached = true;
    return true;
}

bool FolderCacheActivity::checkForConflict(const std::string& localPath,
                                           const std::vector<ListedName>& names) {
    try {
        const std::string::size_type slash = localPath.rfind('/');
        const std::string fileName = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
        for (const auto& listed : names)
            if (isConflictCopyOf(listed.name, fileName))
                return true;
        return false;
    } catch (...) {
        Poco::Logger::get("FolderCacheActivity").error("checkForConflict check failed: " + localPath);
        return true;
    }
}

} // namespace Sync
} // namespace Quillo
