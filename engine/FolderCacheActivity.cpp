#include "engine/FolderCacheActivity.h"

#include "basekit/Exception.h"
#include "basekit/Util.h"
#include "engine/AttributeManager.h"
#include "engine/ConflictCopyName.h"
#include "engine/ExceptionLog.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Thread.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace Quillo {
namespace Sync {

namespace {

const std::uint64_t kBatchBytes = 104857600;
const std::uint64_t kBatchFiles = 1000;
const std::int64_t kLargestFile = 2097151999;
// A time this close to the moment it is read may still be shared by a further edit: two seconds
// cover file systems that keep whole seconds and the coarse clock the kernel stamps files with.
const std::int64_t kTrustedAgeSeconds = 2;

Poco::Logger& scanLog() {
    return Poco::Logger::get("FolderCacheActivity");
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Names that belong to the client itself, to other sync tools or to the desktop's scratch files.
bool isOwnOrScratchName(const std::string& name) {
    return contains(name, "quillo.db") || contains(name, "Thumbs.db") || contains(name, "desktop.ini") ||
           contains(name, ".tmp") || (!name.empty() && name[0] == '~') || contains(name, ".quillocache") ||
           contains(name, "Conflict_") || contains(name, "sync.ico");
}

// Documents that their editors keep open for writing: they are recorded without the write probe.
bool isOfficeDocument(const std::string& name) {
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kExtensions[] = {"doc", "docx", "txt", "xls", "xlsx", "ppt", "pptx"};
    for (const char* known : kExtensions)
        if (extension == known)
            return true;
    return false;
}

std::string childPath(const std::string& parentFullPath, const std::string& name) {
    return parentFullPath.empty() ? name : parentFullPath + "/" + name;
}

// Runs the work on this thread and on a helper beside it, and waits for both; without a second
// thread this one does all of it. What the work throws ends only its own thread's part.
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

struct timespec wallClock() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

} // namespace

struct FolderCacheActivity::FileFacts {
    // How far the status query and the write probe got with the name.
    enum Verdict {
        Unseen,          // not looked at yet
        PassOver,        // gone, a dangling link or not readable: passed over without a word
        NotARegularFile, // a pipe, socket or device
        Stated,          // the status is taken, the write probe not yet
        LockedForWriting,
        Examined // the facts below are taken; the remaining rules decide
    };
    // What the rules and the record need of the status query: of the entry itself, or of a
    // link's target.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t size = 0;
    struct timespec modified = {0, 0};
    // When the status was read: by the scan's clock, and by the steady clock for the wait of a
    // second look.
    struct timespec readAt = {0, 0};
    std::chrono::steady_clock::time_point readSteady;
    Poco::UUID id; // the record's object id, once the look-ahead made it
    bool hasId = false;
    bool mayRecord = false; // the look-ahead counts it as a file the pass may record
    bool link = false;      // the name is a symbolic link
    Verdict verdict = Unseen;

    void take(const struct stat& st) {
        mode = st.st_mode;
        uid = st.st_uid;
        gid = st.st_gid;
        size = st.st_size;
        modified = st.st_mtim;
    }
};

struct FolderCacheActivity::PutOff {
    FolderEntry entry;
    std::string name;
    std::string relativePath;
    std::string localPath;
    std::vector<ListedName> copies; // the conflict copies of the file that lay beside it
    std::chrono::steady_clock::time_point readSteady;
};

struct FolderCacheActivity::FolderFacts {
    bool attempted = false; // listed (or tried), by the walk or by whoever needed it first
    bool listed = false;    // the listing succeeded in full
    bool walked = false;    // the walk has taken its subfolders from it
    bool passed = false;    // the per-folder pass is done with it
    bool stated = false;    // the statuses of its names were read while the database loaded
    std::vector<ListedName> names;
    std::vector<FileFacts> facts; // one per name; empty until the folder's files are looked at
};

namespace {

// A folder's descriptor for the *at() calls, opened on first use.
class FolderHandle {
public:
    explicit FolderHandle(const std::string& path) : m_path(path) {}
    ~FolderHandle() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    // -1 when the folder cannot be opened: the callers then use full paths.
    int fd() {
        if (m_fd == kUnopened)
            m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return m_fd;
    }

private:
    static const int kUnopened = -2;
    const std::string& m_path;
    int m_fd = kUnopened;
};

// An open folder descriptor, closed at the end when owned.
class FolderDescriptor {
public:
    FolderDescriptor(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~FolderDescriptor() { reset(); }
    FolderDescriptor(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(FolderDescriptor&& other) {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            m_owned = other.m_owned;
            other.m_fd = -1;
        }
        return *this;
    }
    FolderDescriptor(FolderDescriptor&& other) : m_fd(other.m_fd), m_owned(other.m_owned) { other.m_fd = -1; }
    int get() const { return m_fd; }

private:
    void reset() {
        if (m_owned && m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd;
    bool m_owned;
};

// A folder below the sync folder, opened through the sync folder's descriptor (-1 when it cannot
// be); for the sync folder itself, that descriptor, not owned.
FolderDescriptor openBelow(int rootFd, const std::string& fullPath) {
    if (fullPath.empty())
        return FolderDescriptor(rootFd, false);
    return FolderDescriptor(
        ::openat(rootFd, fullPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), true);
}

// The names of an open folder, as listFolder gives them, read straight from the descriptor.
bool listDescriptor(int fd, std::vector<ListedName>& names) {
    struct Record {
        ino64_t ino;
        off64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    names.clear();
    alignas(8) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const Record* record = reinterpret_cast<const Record*>(buffer + at);
            at += record->length;
            const char* name = record->name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names.push_back(ListedName{name, record->type});
        }
    }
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
    return name.find_first_of("\\\r\n") == std::string::npos;
}

bool FolderCacheActivity::listFolder(const std::string& localPath, std::vector<ListedName>& names) {
    names.clear();
    DIR* dir = ::opendir(localPath.c_str());
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        names.push_back(ListedName{name, entry->d_type});
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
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
        FolderDescriptor root(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), true);
        m_rootFd = root.get();
        struct RootReset {
            int& fd;
            ~RootReset() { fd = -1; }
        } rootReset{m_rootFd};
        // The walk goes on beside the load; after it, only as far as the look-ahead and the pass
        // get: a scan that stops at its batch limit leaves the rest of the tree unlisted.
        startWalk("", "", "", rootPath);
        readStatusesWhileLoading(loaded);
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
    bool ended = false;              // no further folder is taken
    std::uint64_t counted = 0;       // files that may be recorded in the folders whose statuses are read
    std::uint64_t namesOpen = 0;     // names of the folders whose statuses are being read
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
            FolderDescriptor fd = m_rootFd >= 0 ? openBelow(m_rootFd, entry.fullPath) : FolderDescriptor(-1, false);
            const std::string base = entry.localPath + "/";
            std::size_t k = 0;
            for (; k < folder.names.size() && !m_activity.isStopped(); ++k) {
                const std::string& name = folder.names[k].name;
                if (mayBeRecorded(entry, name))
                    takeStatus(fd.get(), name, fd.get() >= 0 ? std::string() : base + name, folder.facts[k]);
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
                return ahead.ended || m_activity.isStopped() || ahead.counted + ahead.namesOpen <= kBatchFiles ||
                       ahead.namesOpen == 0;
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
        const std::string base = entry.localPath + "/";
        bool partial = false;
        std::uint64_t files = 0, bytes = 0;
        try {
            if (folder.listed && !folder.names.empty()) {
                if (!stated)
                    folder.facts.assign(folder.names.size(), FileFacts());
                FolderDescriptor fd = m_rootFd >= 0 && !stated ? openBelow(m_rootFd, entry.fullPath)
                                                               : FolderDescriptor(-1, false);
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
                        takeStatus(fd.get(), name, fd.get() >= 0 ? std::string() : base + name, facts);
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
        const std::string base = folderList[j].localPath + "/";
        try {
            FolderDescriptor fd =
                m_rootFd >= 0 ? openBelow(m_rootFd, folderList[j].fullPath) : FolderDescriptor(-1, false);
            std::uint64_t files = ahead.filesBefore[j], bytes = ahead.bytesBefore[j];
            for (std::size_t k = 0; k < folder.facts.size(); ++k) {
                FileFacts& facts = folder.facts[k];
                if (files > kBatchFiles || bytes > kBatchBytes || m_activity.isStopped())
                    break; // the pass stops before this file
                if (facts.verdict == FileFacts::Stated) {
                    const std::string& name = folder.names[k].name;
                    takeProbe(fd.get(), name, fd.get() >= 0 ? std::string() : base + name, facts);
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
            } else if (known.deleted && m_loaded.liveChildren(entry.fullPath)) {
                // Something recorded lives in it: the folder is back.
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

// A folder made again where a deleted one stood takes its record back, as a file does, once
// something in it is recorded: left a tombstone, the folder would never be walked as recorded,
// and a later delete of it and of what it then holds would find nothing to delete. A folder kept
// only for what is never synced (a conflict copy, hidden or scratch files) stays deleted.
void FolderCacheActivity::reviveFolder(Quillo::DataSyncStore& store, const FSSyncRecordPtr& record) {
    record->setFriendly(friendlyName);
    store.updateRecord(record);
    parentIndex.insert(std::make_pair(record->getParent(), record->objId));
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

void FolderCacheActivity::loadFolderList(const std::string& name, const std::string& parent,
                                         const std::string& fullPath, const std::string& localPath) {
    startWalk(name, parent, fullPath, localPath);
    while (walkStep()) {
    }
}

void FolderCacheActivity::startWalk(const std::string& name, const std::string& parent,
                                    const std::string& fullPath, const std::string& localPath) {
    m_stack.clear();
    m_walked.clear();
    m_walkEnded = true;
    if (m_activity.isStopped())
        return;
    // With the default listing and the sync folder's descriptor at hand, each folder is opened
    // once, by its path below that descriptor, and listed and looked into through its own.
    typedef bool (*ListFunction)(const std::string&, std::vector<ListedName>&);
    const ListFunction* current = lister.target<ListFunction>();
    m_byDescriptor =
        m_rootFd >= 0 && localPath == rootPath && current && *current == &FolderCacheActivity::listFolder;

    // Links to folders are not followed: the client never writes through a link either, and one
    // that leads to a folder holding the sync folder (or the home folder) would publish all of it.
    // Each real folder is walked once, so that a mount that shows a folder inside itself ends too.
    struct stat st;
    if (::stat(localPath.c_str(), &st) == 0)
        m_walked.insert(FolderId(st.st_dev, st.st_ino));
    folderList.push_back(FolderEntry{name, parent, fullPath, localPath});
    m_listings.resize(folderList.size());
    m_stack.push_back(folderList.size() - 1); // positions in folderList
    m_walkEnded = false;
}

void FolderCacheActivity::endWalk() {
    if (m_walkEnded)
        return;
    m_walkEnded = true;
    m_stack.clear();
    scanLog().trace("FCA: Folder List Loaded ");
}

void FolderCacheActivity::listAt(std::size_t at, int fd) {
    FolderFacts& listing = m_listings[at];
    if (listing.attempted)
        return;
    listing.attempted = true;
    if (m_byDescriptor)
        listing.listed = fd >= 0 && listDescriptor(fd, listing.names);
    else
        listing.listed = lister(folderList[at].localPath, listing.names);
}

void FolderCacheActivity::ensureListed(std::size_t at) {
    if (m_listings[at].attempted)
        return;
    FolderDescriptor fd = m_byDescriptor ? openBelow(m_rootFd, folderList[at].fullPath) : FolderDescriptor(-1, false);
    listAt(at, fd.get());
}

void FolderCacheActivity::releaseListing(FolderFacts& listing) {
    if (!listing.passed)
        return;
    std::vector<FileFacts>().swap(listing.facts);
    if (listing.walked)
        std::vector<ListedName>().swap(listing.names);
}

bool FolderCacheActivity::reach(std::size_t position) {
    while (folderList.size() <= position)
        if (!walkStep())
            return folderList.size() > position;
    return true;
}

bool FolderCacheActivity::walkStep() {
    if (m_walkEnded)
        return false;
    if (m_stack.empty() || m_activity.isStopped()) {
        endWalk();
        return false;
    }
    Poco::Logger& log = scanLog();
    const std::size_t at = m_stack.back();
    m_stack.pop_back();
    const FolderEntry entry = folderList[at];
    ++dirCount;
    if (dirCount % 100 == 0)
        log.trace("... FCA Processed: " + std::to_string(dirCount) + " Added: " + std::to_string(folderList.size()) +
                  " folders, entering " + entry.localPath + "  done");

    // One folder that cannot be listed does not end the walk: the folders after it would
    // otherwise never be scanned while it stays unreadable. The listing is kept for the
    // per-folder pass (or is the one the pass already took).
    FolderFacts& listing = m_listings[at];
    FolderDescriptor folderFd = m_byDescriptor ? openBelow(m_rootFd, entry.fullPath) : FolderDescriptor(-1, false);
    listAt(at, folderFd.get());
    struct Done {
        FolderCacheActivity& scan;
        FolderFacts& listing;
        ~Done() {
            listing.walked = true;
            scan.releaseListing(listing);
        }
    } done{*this, listing};
    if (!listing.listed) {
        log.trace("Error listing children for Path : " + entry.localPath);
        return true;
    }
    if (listing.names.empty())
        return true;
    if (m_activity.isStopped()) {
        endWalk();
        return false;
    }

    std::vector<FolderEntry> found;
    for (std::size_t k = 0; k < listing.names.size(); ++k) {
        const ListedName& listed = listing.names[k];
        if (!contains(listed.name, ".quillocache") && isSafeRecordName(listed.name)) {
            bool folder = false;
            FolderId id;
            if (listed.type == DT_DIR || listed.type == DT_UNKNOWN) {
                struct stat own;
                const int got = folderFd.get() >= 0
                                    ? ::fstatat(folderFd.get(), listed.name.c_str(), &own, AT_SYMLINK_NOFOLLOW)
                                    : ::lstat((entry.localPath + "/" + listed.name).c_str(), &own);
                if (got != 0) {
                    log.trace("FCA: exception processing : " + childPath(entry.fullPath, listed.name));
                } else {
                    folder = S_ISDIR(own.st_mode);
                    id = FolderId(own.st_dev, own.st_ino);
                }
            }
            if (folder && m_walked.insert(id).second)
                found.push_back(FolderEntry{listed.name, entry.fullPath, childPath(entry.fullPath, listed.name),
                                            entry.localPath + "/" + listed.name});
        }
        if (m_activity.isStopped())
            break;
    }
    for (auto& child : found) {
        folderList.push_back(std::move(child));
        m_stack.push_back(folderList.size() - 1);
    }
    m_listings.resize(folderList.size());
    if (m_activity.isStopped()) {
        endWalk();
        return false;
    }
    return true;
}

bool FolderCacheActivity::permits(const FileFacts& facts, mode_t owner, mode_t group, mode_t other) const {
    if (m_euid == 0)
        return true;
    if (facts.uid == m_euid)
        return (facts.mode & owner) != 0;
    if (std::find(m_groups.begin(), m_groups.end(), facts.gid) != m_groups.end())
        return (facts.mode & group) != 0;
    return (facts.mode & other) != 0;
}

// The status query and the write probe of one name: everything up to the first rule that may
// change the file. Only reads; the verdict says where it stopped.
void FolderCacheActivity::inspect(int dirFd, const std::string& name, const std::string& localPath,
                                  FileFacts& facts) {
    takeStatus(dirFd, name, localPath, facts);
    takeProbe(dirFd, name, localPath, facts);
}

void FolderCacheActivity::takeStatus(int dirFd, const std::string& name, const std::string& localPath,
                                     FileFacts& facts) {
    const int base = dirFd >= 0 ? dirFd : AT_FDCWD;
    const char* at = dirFd >= 0 ? name.c_str() : localPath.c_str();

    facts.verdict = FileFacts::PassOver;
    facts.link = false;
    struct stat st;
    if (::fstatat(base, at, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // vanished since the listing
    if (S_ISLNK(st.st_mode)) {
        facts.link = true;
        if (::fstatat(base, at, &st, 0) != 0)
            return; // a dangling link: nothing exists there
    }
    facts.take(st);
    facts.readAt = clock();
    facts.readSteady = std::chrono::steady_clock::now();
    if (!permits(facts, S_IRUSR, S_IRGRP, S_IROTH))
        return;
    if (!S_ISDIR(facts.mode) && !facts.link) {
        // A pipe, socket or device has no contents to sync, and opening one for the probe could block.
        if (!S_ISREG(facts.mode)) {
            facts.verdict = FileFacts::NotARegularFile;
            return;
        }
        if (!isOfficeDocument(name)) {
            facts.verdict = FileFacts::Stated;
            return;
        }
    }
    facts.verdict = FileFacts::Examined;
}

void FolderCacheActivity::takeProbe(int dirFd, const std::string& name, const std::string& localPath,
                                    FileFacts& facts) {
    if (facts.verdict != FileFacts::Stated)
        return;
    const int base = dirFd >= 0 ? dirFd : AT_FDCWD;
    const char* at = dirFd >= 0 ? name.c_str() : localPath.c_str();
    const int fd = ::openat(base, at, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        facts.verdict = FileFacts::LockedForWriting;
        return;
    }
    ::close(fd);
    facts.verdict = FileFacts::Examined;
}

// The rules up to the decision to record: true when the name is a file to record. Facts already
// taken (by the look-ahead) are used as they are.
bool FolderCacheActivity::examine(int dirFd, const std::string& name, const std::string& relativePath,
                                  const std::string& localPath, FileFacts& facts) {
    Poco::Logger& log = scanLog();
    if (facts.verdict == FileFacts::Unseen)
        inspect(dirFd, name, localPath, facts);
    else if (facts.verdict == FileFacts::Stated)
        takeProbe(dirFd, name, localPath, facts);
    switch (facts.verdict) {
    case FileFacts::Examined:
        break;
    case FileFacts::NotARegularFile:
        log.trace("FCA: Ignoring invalid file: " + relativePath);
        return false;
    case FileFacts::LockedForWriting:
        log.trace("FCA: Ignore file holding exclusive write lock: " + relativePath);
        return false;
    default:
        return false;
    }
    const int base = dirFd >= 0 ? dirFd : AT_FDCWD;
    const char* at = dirFd >= 0 ? name.c_str() : localPath.c_str();
    const bool folder = S_ISDIR(facts.mode);
    // A link's target lies anywhere: its permissions are not ours to change (the link is passed
    // over below anyway).
    if (!facts.link && !permits(facts, S_IWUSR, S_IWGRP, S_IWOTH)) {
        if (::fchmodat(base, at, (facts.mode & 07777) | S_IWUSR, 0) != 0) {
            log.trace("FCA: Ignore: " + relativePath);
            return false;
        }
        facts.mode |= S_IWUSR;
    }
    if (relativePath.size() + 1 > pathLimit(serverOs)) {
        log.trace("FCA: Ignore Path Too Long for Server: " + relativePath);
        return false;
    }
    if (name[0] == '.' || facts.link || facts.size > kLargestFile) {
        log.trace("FCA: Ignoring invalid file: " + relativePath);
        return false;
    }
    return !folder;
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
    FolderHandle handle(entry.localPath);
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string& name = names[k].name;
        if (isOwnOrScratchName(name) || !Util::isAllowedFile(name) ||
            (entry.fullPath.empty() && name == SyncFolderMarker::kName))
            continue;
        const std::string relativePath = childPath(entry.fullPath, name);
        if (!isSafeRecordName(name)) {
            scanLog().trace("FCA: Ignoring name unsafe for the server: " + relativePath);
            continue;
        }
        const std::string localPath = entry.localPath + "/" + name;
        try {
            FileFacts& facts = folder.facts[k];
            // Facts the look-ahead took need no descriptor: the rare permission change that may
            // follow goes by the full path.
            const int dirFd = facts.verdict == FileFacts::Unseen ? handle.fd() : -1;
            if (examine(dirFd, name, relativePath, localPath, facts))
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
    const std::int64_t modified = AttributeManager::toRecordTime(facts.modified);
    if (tooRecentToTrust(modified, facts.readAt)) {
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
    const Poco::UUID id = facts.hasId ? facts.id : Util::createUUIDFromString(toDBPath(relativePath));
    const Known known = lookUp(store, id);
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

bool FolderCacheActivity::markerInPlace() {
    if (SyncFolderMarker::isPresent(rootPath))
        return true;
    scanLog().error("FCA: The sync folder's marker " + std::string(SyncFolderMarker::kName) +
                    " is missing, nothing is recorded or deleted: " + rootPath);
    markerMissing = true;
    return false;
}

void FolderCacheActivity::lookAgainAtPutOff(Quillo::DataSyncStore& store) {
    if (m_putOff.empty())
        return;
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
        if (m_activity.isStopped()) {
            lookAgain = true;
            return;
        }
        try {
            FolderDescriptor fd =
                m_rootFd >= 0 ? openBelow(m_rootFd, file.entry.fullPath) : FolderDescriptor(-1, false);
            FileFacts facts;
            if (examine(fd.get(), file.name, file.relativePath, file.localPath, facts))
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

void FolderCacheActivity::buildParentIndex(Quillo::DataSyncStore& store) {
    parentIndex.clear();
    for (const auto& item : store.getRecords()) {
        if (item.second->isDeleted())
            continue;
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(item.second);
        if (record)
            parentIndex.insert(std::make_pair(record->getParent(), record->objId));
    }
}

FolderCacheActivity::Known FolderCacheActivity::lookUp(const Quillo::DataSyncStore& store,
                                                       const Poco::UUID& id) const {
    Known known;
    if (Quillo::DataSyncRecordPtr held = store.getRecord(id)) {
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(held);
        if (record) {
            known.found = true;
            known.deleted = record->isDeleted();
            known.type = record->getType();
            known.size = record->getSize();
            known.modified = record->getModified();
        }
        return known;
    }
    if (const ObjectIndex::Entry* row = m_loaded.find(id)) {
        known.found = true;
        known.deleted = row->deleted;
        known.type = row->type;
        known.size = row->size;
        known.modified = row->modified;
    }
    return known;
}

FSSyncRecordPtr FolderCacheActivity::materialize(Quillo::DataSyncStore& store, const Poco::UUID& id) {
    if (Quillo::DataSyncRecordPtr held = store.getRecord(id))
        return boost::dynamic_pointer_cast<FSSyncRecord>(held);
    FSSyncRecordPtr record;
    if (m_loaded.find(id)) {
        record = db->getRecordById(id);
        if (record)
            store.insert(record);
    }
    return record;
}

void FolderCacheActivity::forEachChild(
    const Quillo::DataSyncStore& store, const std::string& parentPath,
    const std::function<void(std::string_view, std::int32_t, const Poco::UUID&)>& visit) const {
    // The rows loaded live under that parent; one the store has read since counts as it is there.
    if (const ObjectIndex::Positions* rows = m_loaded.liveChildren(parentPath)) {
        for (std::uint32_t position : *rows) {
            const ObjectIndex::Entry& row = m_loaded.at(position);
            if (Quillo::DataSyncRecordPtr held = store.getRecord(row.objId)) {
                FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(held);
                if (record && !record->isDeleted() && record->getParent() == parentPath)
                    visit(record->getName(), record->getType(), record->objId);
            } else {
                visit(m_loaded.nameOf(row), row.type, row.objId);
            }
        }
    }
    // The store's own: what this scan added or revived there.
    const auto range = parentIndex.equal_range(parentPath);
    for (auto it = range.first; it != range.second; ++it) {
        const ObjectIndex::Entry* row = m_loaded.find(it->second);
        if (row && !row->deleted)
            continue; // visited above
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(store.getRecord(it->second));
        if (record && !record->isDeleted() && record->getParent() == parentPath)
            visit(record->getName(), record->getType(), record->objId);
    }
}

void FolderCacheActivity::getChildRecords(Quillo::DataSyncStore& store, const std::string& parentPath,
                                          FSSyncRecordList& records) {
    std::vector<Poco::UUID> ids;
    forEachChild(store, parentPath,
                 [&ids](std::string_view, std::int32_t, const Poco::UUID& id) { ids.push_back(id); });
    for (const Poco::UUID& id : ids)
        if (FSSyncRecordPtr record = materialize(store, id))
            records.push_back(record);
}

FSSyncRecordPtr FolderCacheActivity::getRecordByPath(Quillo::DataSyncStore& store, const std::string& path) {
    return materialize(store, Util::createUUIDFromString(toDBPath(path)));
}

} // namespace Sync
} // namespace Quillo
