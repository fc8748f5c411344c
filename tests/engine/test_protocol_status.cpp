// The worker's state before it starts: status text and its lock, notifications, the wake-up
// queue, and the request encodings.

#include "support/EngineFixture.h"

#include "basekit/DataSyncStore.h"
#include "engine/FolderCacheActivity.h"

#include <Poco/Notification.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace QuilloTest;
using Quillo::Sync::FSWorker;

namespace {

// Holds the worker's status lock on another thread (the lock is recursive, so the test's own
// thread would always get it) until released.
class StatusLockHolder {
public:
    // Blocks until the helper thread has really taken the lock: m_held turns true only after
    // lock() returns, so every call the test makes next meets a held lock.
    explicit StatusLockHolder(FSWorker& worker)
        : m_thread([this, &worker] {
              worker.statusMutex.lock();
              m_held = true;
              // Yields instead of sleeping so the destructor's release is seen at once; the unlock
              // runs on the same thread that locked, as a mutex requires.
              while (!m_release)
                  std::this_thread::yield();
              worker.statusMutex.unlock();
          }) {
        EXPECT_TRUE(waitUntil([this] { return m_held.load(); }));
    }
    // m_release must be set before join: the thread leaves its loop only once the flag is true, so
    // joining first would never return.
    ~StatusLockHolder() {
        m_release = true;
        m_thread.join();
    }

private:
    // Both flags are atomics because one thread writes them while the other reads them.
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_release{false};
    // Declared after the flags so they are initialized before the thread that reads them starts,
    // since members are built in declaration order.
    std::thread m_thread;
};

class StatusTest : public EngineFixture {};

} // namespace

// Checks what a worker holds before it is started: the initial status text, an interval of 120, no
// connector, no scan or lock keeper, and a thread named "Sync".
TEST_F(StatusTest, NewWorkerHoldsItsStartingValues) {
    FSWorker worker(syncFolder, dataFolder, db);
    EXPECT_EQ("QuilloSync", worker.getSyncStatus());
    EXPECT_EQ(120, worker.interval);
    EXPECT_FALSE(worker.connected);
    EXPECT_FALSE(worker.connector);
    EXPECT_EQ(nullptr, worker.folderScan);
    EXPECT_EQ(nullptr, worker.lockKeeper);
    EXPECT_EQ(syncFolder, worker.syncFolder);
    EXPECT_EQ(dataFolder, worker.dataFolder);
    EXPECT_EQ(db, worker.db);
    EXPECT_EQ("Sync", worker.thread.getName());
}

// With the lock free, a put is read back. With it held on another thread, a get returns "Idle"
// instead of waiting, and a put gives up with one log line; after release the old status is still
// there, so the failed put changed nothing.
TEST_F(StatusTest, StatusLockIsOnlyTriedByReadersAndWaitedForByWriters) {
    LogCapture log;
    FSWorker worker(syncFolder, dataFolder, db);
    worker.putSyncStatus("Checking Server...");
    EXPECT_EQ("Checking Server...", worker.getSyncStatus());
    {
        StatusLockHolder holder(worker);
        EXPECT_EQ("Idle", worker.getSyncStatus());
        worker.putSyncStatus("Getting Server Changes...");
        EXPECT_EQ(1, log.count("putSyncStatusPut Sync Lock Failed")) << log.dump();
    }
    EXPECT_EQ("Checking Server...", worker.getSyncStatus());
}

// Notes come out in the order they were put in, each with the same title and an empty extra; a
// third getNextItem on the drained queue returns false.
TEST_F(StatusTest, NotificationsCarryTheFixedTitleAndNoExtra) {
    FSWorker worker(syncFolder, dataFolder, db);
    worker.notify("Failed to Login!");
    worker.notify("2 changed 1 removed ");
    std::string title, message, extra;
    ASSERT_TRUE(worker.notifications.getNextItem(title, message, extra));
    EXPECT_EQ("Quillo Sync", title);
    EXPECT_EQ("Failed to Login!", message);
    EXPECT_EQ("", extra);
    ASSERT_TRUE(worker.notifications.getNextItem(title, message, extra));
    EXPECT_EQ("2 changed 1 removed ", message);
    EXPECT_FALSE(worker.notifications.getNextItem(title, message, extra));
}

// hasIdleThreads is true only while some thread is blocked in waitDequeueNotification; wakeUpAll
// releases that thread with no notification, which is why n is never used.
TEST_F(StatusTest, IdleThreadsAreThoseWaitingOnTheWakeQueue) {
    FSWorker worker(syncFolder, dataFolder, db);
    EXPECT_FALSE(worker.hasIdleThreads());
    std::thread waiter([&] {
        Poco::Notification::Ptr n(worker.wakeQueue.waitDequeueNotification());
        (void)n;
    });
    // Polled because the waiter may not be blocked yet when the check first runs.
    EXPECT_TRUE(waitUntil([&] { return worker.hasIdleThreads(); }));
    worker.wakeQueue.wakeUpAll();
    waiter.join();
    EXPECT_FALSE(worker.hasIdleThreads());
}

// Each pair is an input and its expected query value: "_.~-", letters and digits pass unchanged,
// other bytes become a percent escape in upper-case hex, so a two-byte UTF-8 letter gives two
// escapes and '%' itself is escaped; empty stays empty.
TEST(ProtocolEncoding, QueryValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"Ann's PC", "Ann%27s%20PC"},
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"a+b", "a%2Bb"},
        {"#:?/\\$@!^&*();'><=", "%23%3A%3F%2F%5C%24%40%21%5E%26%2A%28%29%3B%27%3E%3C%3D"},
        {"_.~-", "_.~-"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"100%", "100%25"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, FSWorker::encodeQueryValue(c.first)) << c.first;
}

// The separator follows the account's os value: Linux and Mac get '/', with '\' turned into '/' as
// well, Win32 gets '\', and an empty or missing os, like an empty account list, also gives '\'.
TEST_F(StatusTest, ServerPathFormFollowsTheAccountsOs) {
    FSWorker worker(syncFolder, dataFolder, db);
    struct Case {
        const char* os; // nullptr: no "os" key
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"QUILLO_LINUX", "a\\b/c.txt", "a/b/c.txt"},
        {"QUILLO_MAC", "a/b", "a/b"},
        {"QUILLO_WIN32", "a/b/c.txt", "a\\b\\c.txt"},
        {"", "a/b", "a\\b"},
        {nullptr, "a/b", "a\\b"},
    };
    for (const Case& c : cases) {
        // A new map for each case, so an "os" key set in one case cannot carry over to the next.
        Quillo::KeyValueMap map(new std::map<std::string, std::string>);
        if (c.os)
            (*map)["os"] = c.os;
        worker.accounts = Quillo::KeyValueList{map};
        EXPECT_EQ(c.expected, worker.toServerPath(c.path)) << (c.os ? c.os : "(none)");
    }
    worker.accounts.clear();
    EXPECT_EQ("a\\b", worker.toServerPath("a/b"));
}

TEST_F(StatusTest, ReleasingTheWorkerWaitsForARunningScan) {
    Quillo::Sync::EngineTiming fast;
    fast.secondUs = 1000;
    client.writeLocal("docs/a.txt", "hello");
    {
        FSWorker worker(syncFolder, dataFolder, db, fast);
        worker.folderScan = new Quillo::Sync::FolderCacheActivity(syncFolder, db, clientId, friendlyName,
                                                                  serverOptions.osTag, fast);
        // Started just before the closing brace, so releasing the worker meets a scan in progress.
        worker.folderScan->activity().start();
    }
    // A scan deleted while it still runs shows here as a use after free under the sanitizers.
    Quillo::DataSyncStore store;
    // Loading the store afterwards shows the database is still usable once the worker and its scan
    // are gone.
    EXPECT_TRUE(db->loadDataStore(clientId, store));
}
