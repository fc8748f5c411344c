#pragma once

#include <Poco/Event.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace Quillo {
namespace Sync {

// Waits for one batch of inotify events or the shutdown (a word on the read end of `pipeFD`, which
// it then closes and sets to -1) and handles it: posts a DirChangeNotification into `queue` when
// that is empty. 10 when a folder changed and the watches have to be rebuilt; 0 otherwise.
int iNotify(int fd, int pipeFD[2], Poco::NotificationQueue* queue);

// Watches the sync folder and all its sub-folders with inotify on a thread of its own and wakes
// the sync worker when something changed. It never says what changed: the worker answers with a
// folder scan. Each watcher has its own queue, shutdown pipe and watch list, so that several
// workers in one process (tests, or more than one account) never wake each other.
class FSMonitor : public Poco::Runnable {
public:
    FSMonitor(const std::string& rootPath, Poco::NotificationQueue* queue);
    ~FSMonitor() override;
    FSMonitor(const FSMonitor&) = delete;
    FSMonitor& operator=(const FSMonitor&) = delete;

    void run() override;

    // Starts the watcher thread and returns once it runs; false when the shutdown pipe cannot be made.
    bool start();
    // Wakes the watcher thread through the pipe and joins it. Always true.
    bool stop();
    // The shutdown pipe's ends; both -1 once the watcher has stopped.
    int pipeReadEnd() const { return m_pipeFD[0]; }
    int pipeWriteEnd() const { return m_pipeFD[1]; }

    void monitorLoop();
    // Watches a folder and, recursively, its sub-folders; a symbolic link to a folder is followed,
    // but no folder is watched twice in one pass.
    void addWatches(int fd, const std::string& path);
    void removeAllWatches(int fd);

    Poco::Thread thread;
    Poco::Event started;
    std::atomic<bool> stopRequested{false};
    std::string rootPath;
    // Every watched folder by its inotify watch descriptor; used by the watcher thread only.
    std::map<std::int32_t, std::string> watchList;

private:
    void rebuildWatches(int fd);

    bool m_pipeCreated = false;
    // Started and not joined yet: a thread that has just ended must still be joined before the
    // watcher may be deleted.
    bool m_threadStarted = false;
    // Where the notifications go: the wake queue of the worker that created the watcher.
    Poco::NotificationQueue* m_queue;
    // The shutdown pipe: [0] read end (waited on with the inotify descriptor), [1] write end.
    int m_pipeFD[2] = {-1, -1};

    // Device and inode of every folder watched in the current pass: a link back into the tree
    // ends there instead of descending again.
    std::set<std::pair<dev_t, ino_t>> m_visited;
};

} // namespace Sync
} // namespace Quillo
