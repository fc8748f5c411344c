#include "engine/FSMonitor.h"

#include "engine/DirChangeNotification.h"

#include <Poco/Logger.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace Quillo {
namespace Sync {


namespace {

const std::uint32_t kWatchMask =
    IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF;
const int kRebuildWatches = 10;
const std::size_t kReadBufferSize = 0x8000;
const char kShutdownWord[] = {'s', 'h', 'u', 't', 'd', 'o', 'w', 'n'};

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}
Poco::Logger& monitorLog() {
    return Poco::Logger::get("FSMonitor");
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Whether a listed entry is a folder; a symbolic link to a folder counts as one. False with
// `failed` set when the entry cannot be tested (it vanished meanwhile, for example).
bool isFolderEntry(int dirFd, const struct dirent* entry, bool& failed) {
    failed = false;
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    if (::fstatat(dirFd, entry->d_name, &st, 0) != 0) {
        failed = true;
        return false;
    }
    return S_ISDIR(st.st_mode);
}

// The first event of a read that is not the removal of a watch; the first event when all are.
const struct inotify_event* firstChange(const char* buffer, std::size_t length) {
    const struct inotify_event* first = reinterpret_cast<const struct inotify_event*>(buffer);
    std::size_t offset = 0;
    while (offset + sizeof(struct inotify_event) <= length) {
        const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
        if (!(event->mask & IN_IGNORED))
            return event;
        offset += sizeof(struct inotify_event) + event->len;
    }
    return first;
}

} // namespace

int iNotify(int fd, int pipeFD[2], Poco::NotificationQueue* queue) {
    Poco::Logger& log = syncLog();
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fd, &readSet);
    int highest = fd;
    const int pipeRead = pipeFD[0];
    if (pipeRead >= 0) {
        FD_SET(pipeRead, &readSet);
        if (pipeRead > highest)
            highest = pipeRead;
    }

    if (::select(highest + 1, &readSet, nullptr, nullptr, nullptr) < 0) {
        log.trace("iNotify: doSelect failed with errno " + std::to_string(errno));
        return 0;
    }
    if (pipeRead >= 0 && FD_ISSET(pipeRead, &readSet)) {
        closeFd(pipeFD[0]);
        log.trace("iNotify: doselect time to die");
        return 0;
    }
    if (!FD_ISSET(fd, &readSet))
        return 0;

    alignas(struct inotify_event) char buffer[kReadBufferSize];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    if (length < 0) {
        if (errno == EINTR) {
            log.trace("iNotify: EINTR. Ignoring");
        } else {
            log.error("iNotify: read call failed with errno " + std::to_string(errno));
        }
        return 0;
    }
    if (length == 0) {
        log.error("read call failed because buffer supplied is too small");
        return 0;
    }

    // One event stands for the whole read: any change means "scan again", and a folder event means
    // "rebuild the watches"; the scan finds out the rest. The IN_IGNORED events that the last
    // rebuild's removal of every watch leaves behind are bookkeeping, not changes: looking past
    // them keeps a change that arrives in the same read from being dropped with them.
    const struct inotify_event* event = firstChange(buffer, static_cast<std::size_t>(length));
    const std::string name = event->len > 0 ? std::string(event->name) : std::string();
    log.trace("iNotify: changed: " + name + " WD: " + std::to_string(event->wd) + " Mask: 0x" +
              hex(event->mask));

    if (event->mask & IN_IGNORED)
        return 0;

    int result = 0;
    // An overflow means the kernel dropped events: what they said is unknown, so the watches are
    // rebuilt and the worker is woken as for a folder change.
    if (event->mask & (IN_ISDIR | IN_Q_OVERFLOW)) {
        log.trace("iNotify: Directory changed, recreate Watches");
        result = kRebuildWatches;
    }
    // A wake-up already waiting in the queue stands for this change too.
    if (queue && queue->size() == 0) {
        log.trace("iNotify: Enqueue Dir Change Notification");
        queue->enqueueNotification(Poco::AutoPtr<Poco::Notification>(new DirChangeNotification));
    }
    return result;
}

FSMonitor::FSMonitor(const std::string& rootPath_, Poco::NotificationQueue* queue)
    : thread("Sync"), rootPath(rootPath_), m_queue(queue) {}

FSMonitor::~FSMonitor() {
    if (m_pipeCreated)
        stop();
}

bool FSMonitor::start() {
    try {
        if (::pipe2(m_pipeFD, O_CLOEXEC) != 0) {
            m_pipeFD[0] = m_pipeFD[1] = -1;
            monitorLog().error("FSMonitor:: pipe creation failed!");
            return false;
        }
        m_pipeCreated = true;
        thread.start(*this);
        m_threadStarted = true;
        started.wait();
        return true;
    } catch (...) {
        return false;
    }
}

bool FSMonitor::stop() {
    Poco::Logger& log = syncLog();
    log.trace("Shutdown FSMonitor Thread");
    stopRequested = true;
    if (m_pipeCreated && m_pipeFD[1] >= 0) {
        const ssize_t written = ::write(m_pipeFD[1], kShutdownWord, sizeof kShutdownWord);
        (void)written; // a full pipe is as good as a written one: the reader wakes either way
        closeFd(m_pipeFD[1]);
    }
    if (m_threadStarted) {
        thread.join();
        m_threadStarted = false;
    }
    // The read end is closed here when the watcher never saw the pipe (it stopped while adding
    // watches, or had no inotify instance): closing it on the watcher thread could race with the
    // write above and raise SIGPIPE.
    if (m_pipeCreated) {
        closeFd(m_pipeFD[0]);
        m_pipeCreated = false;
    }
    log.trace("FSMonitor Thread exited");
    return true;
}

void FSMonitor::run() {
    started.set();
    monitorLoop();
}

void FSMonitor::monitorLoop() {
    Poco::Logger& log = monitorLog();
    log.trace("FS Linux Monitor process starting");
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        log.error("inotify init failed with errno " + std::to_string(errno));
        return;
    }
    rebuildWatches(fd);
    for (;;) {
        if (stopRequested) {
            removeAllWatches(fd);
            ::close(fd);
            return;
        }
        if (iNotify(fd, m_pipeFD, m_queue) == kRebuildWatches) {
            removeAllWatches(fd);
            rebuildWatches(fd);
        }
    }
}

void FSMonitor::rebuildWatches(int fd) {
    m_visited.clear();
    addWatches(fd, rootPath);
    monitorLog().trace("Watching: " + std::to_string(watchList.size()) + " folders for changes");
}

void FSMonitor::addWatches(int fd, const std::string& path) {
    if (stopRequested)
        return;
    Poco::Logger& log = syncLog();

    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !m_visited.insert(std::make_pair(st.st_dev, st.st_ino)).second)
        return; // reached again through a symbolic link: already watched in this pass

    const int wd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
    if (wd < 0) {
        log.error("addWatches: Possible watch limit reached. failed with errno " + std::to_string(errno));
        return;
    }
    watchList.emplace(wd, path);

    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        log.trace("addWatches: error listing children for : " + path);
        return;
    }
    const int dirFd = ::dirfd(dir);
    errno = 0;
    while (!stopRequested) {
        const struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string child = path + "/" + entry->d_name;
        try {
            bool failed = false;
            if (isFolderEntry(dirFd, entry, failed))
                addWatches(fd, child);
            else if (failed)
                log.trace("addWatches: exception processing : " + child);
        } catch (const std::exception&) {
            log.trace("addWatches: exception processing : " + child);
        }
    }
    ::closedir(dir);
}

void FSMonitor::removeAllWatches(int fd) {
    for (const auto& watch : watchList)
        ::inotify_rm_watch(fd, watch.first);
    watchList.clear();
}

} // namespace Sync
} // namespace Quillo
