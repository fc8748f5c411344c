/*
 * Runs FSMonitor against temporary trees. It builds a watch set over the sync folder and its
 * sub-folders, logs each change it sees, and posts DirChangeNotification wake-ups into a Poco
 * notification queue. Each test starts the monitor through startWatching, which blocks until the
 * watcher logs how many folders it watches. The test then changes files and waits for log lines or
 * a queue size. TearDown stops the monitor before destroying it and empties the queue, so no test
 * sees another's notifications.
 */
#include "engine/DirChangeNotification.h"
#include "engine/FSMonitor.h"

#include "support/ScanSupport.h"

#include <Poco/NotificationQueue.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>

using namespace Quillo::Sync;
using ScanTest::LogCapture;
using ScanTest::TempTree;

namespace {

// Whether some thread of this process is blocked in select (the watcher is the only one that uses
// it): read from the kernel's view of each thread's current system call.
bool someThreadWaitsInSelect() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    // Each entry under /proc/self/task is one thread of this process. The dot entries are skipped.
    while (const struct dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + task->d_name + "/syscall");
        // The syscall file starts with the number of the call the thread is in. Text that is not a
        // number fails the read, and that thread is not counted.
        long number = -1;
        // pselect6 is checked as well because select may reach the kernel as that call.
        if (in >> number && (number == SYS_select || number == SYS_pselect6))
            found = true;
    }
    ::closedir(tasks);
    return found;
}

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { log = LogCapture::attach({"FSMonitor", "Sync"}); }
    void TearDown() override {
        if (monitor)
            monitor->stop();
        monitor.reset();
        queue.clear();
    }

    // The watch set is built on the watcher thread, so the log line with the folder count is the
    // sign that changes will now be seen. It also checks how many folders were put under watch.
    void startWatching(const std::string& root, int folders) {
        monitor.reset(new FSMonitor(root, &queue));
        ASSERT_TRUE(monitor->start());
        ASSERT_TRUE(log->waitFor("Watching: " + std::to_string(folders) + " folders for changes"))
            << "watch set was not built as expected";
    }

    Poco::AutoPtr<LogCapture> log;
    Poco::NotificationQueue queue;
    std::unique_ptr<FSMonitor> monitor;
    TempTree tree;
};

TEST_F(MonitorTest, PostsOneWakeUpIntoAnEmptyQueueAndNoneIntoABusyOne) {
    tree.write("a.txt");
    tree.write("b.txt");
    startWatching(tree.path(), 1);

    tree.append("a.txt");
    ASSERT_TRUE(ScanTest::waitUntil([&] { return queue.size() == 1; }));

    // The first wake-up has not been taken yet: a further change must not add another.
    tree.append("b.txt");
    // Waiting for this change's log line proves the watcher handled it before the queue size is
    // checked.
    ASSERT_TRUE(log->waitFor("iNotify: changed: b.txt"));
    EXPECT_EQ(1, queue.size());
    EXPECT_EQ(1, log->count("iNotify: Enqueue Dir Change Notification"));

    Poco::AutoPtr<Poco::Notification> taken(queue.dequeueNotification());
    ASSERT_FALSE(taken.isNull());
    EXPECT_NE(nullptr, dynamic_cast<DirChangeNotification*>(taken.get()));
}

TEST_F(MonitorTest, NewSubFolderIsBroughtUnderWatch) {
    startWatching(tree.path(), 1);

    tree.mkdir("docs");
    // Creating a folder rebuilds the watch set, now at two folders, and also posts a wake-up. That
    // wake-up is cleared so the file written inside is counted alone.
    ASSERT_TRUE(log->waitFor("iNotify: Directory changed, recreate Watches"));
    ASSERT_TRUE(log->waitFor("Watching: 2 folders for changes"));
    ASSERT_TRUE(ScanTest::waitUntil([&] { return queue.size() == 1; }));
    queue.clear();

    tree.write("docs/inside.txt");
    ASSERT_TRUE(log->waitFor("iNotify: changed: inside.txt")) << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(ScanTest::waitUntil([&] { return queue.size() == 1; }));
}

TEST_F(MonitorTest, FollowsLinksToFoldersButNeverWatchesAFolderTwice) {
    TempTree outside;
    outside.mkdir("sub");
    outside.write("sub/far.txt");
    tree.mkdir("a");
    tree.symlink("..", "a/up");           // back to the sync folder itself
    tree.symlink(tree.path(), "a/again"); // the same, by absolute path
    tree.symlink(outside.path(), "ext");  // a folder outside the tree
    tree.symlink("missing", "dangling");

    // The sync folder, a, the outside folder and its sub-folder: each once.
    startWatching(tree.path(), 4);

    // A change in the folder reached through the ext link is reported like one inside the tree.
    outside.append("sub/far.txt");
    ASSERT_TRUE(log->waitFor("iNotify: changed: far.txt"));
    EXPECT_TRUE(ScanTest::waitUntil([&] { return queue.size() == 1; }));
}

TEST_F(MonitorTest, StopWakesTheWatcherWaitingInSelect) {
    tree.mkdir("a/b");
    startWatching(tree.path(), 3);
    // Stopping only once a thread is blocked in select checks that stop ends that wait, rather
    // than racing a watcher that has not reached it yet.
    ASSERT_TRUE(ScanTest::waitUntil(someThreadWaitsInSelect));

    EXPECT_TRUE(monitor->stop());
    EXPECT_FALSE(monitor->thread.isRunning());
    EXPECT_TRUE(log->contains("iNotify: doselect time to die"));
    EXPECT_TRUE(log->contains("FSMonitor Thread exited"));
    EXPECT_TRUE(monitor->watchList.empty());
    EXPECT_EQ(-1, monitor->pipeReadEnd());
    EXPECT_EQ(-1, monitor->pipeWriteEnd());

    // Changes after the stop reach nobody.
    tree.write("late.txt");
    EXPECT_EQ(0, queue.size());
    // A second stop on a monitor that is already stopped still returns true.
    EXPECT_TRUE(monitor->stop());
}

TEST_F(MonitorTest, MissingSyncFolderIsReportedAndStopStillWorks) {
    // A missing folder yields zero watched folders, yet the monitor still starts and logs the
    // failed watch.
    startWatching(tree.at("absent"), 0);
    EXPECT_TRUE(log->contains("addWatches: Possible watch limit reached. failed with errno 2"));
    EXPECT_TRUE(monitor->stop());
    EXPECT_FALSE(monitor->thread.isRunning());
}

} // namespace
