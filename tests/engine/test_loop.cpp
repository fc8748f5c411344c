// The worker's loop: when cycles run, how scans and cycles take turns, stopping, and the lock and
// login outcomes that decide the next attempt.
#include "support/EngineFixture.h"

#include "connector/QuilloConnector.h"
#include "engine/FolderCacheActivity.h"

#include <Poco/Random.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace QuilloTest;
using Quillo::Sync::EngineTiming;
using Quillo::Sync::FSWorker;

namespace {

// One engine second of 20 ms: 100 ms queue waits, quick cycles within 0.6 s, 2.4 s intervals.
EngineTiming fastTiming() {
    EngineTiming timing;
    timing.secondUs = 20000;
    return timing;
}

// A cycle start that lies this many engine seconds (and a little more) in the past.
Poco::Timestamp secondsAgo(const EngineTiming& timing, std::int64_t seconds) {
    Poco::Timestamp then;
    then -= timing.us(seconds) + timing.secondUs / 2;
    return then;
}

int countNotifications(FSWorker& worker, const std::string& message) {
    int n = 0;
    std::string title, text, extra;
    while (worker.notifications.getNextItem(title, text, extra))
        n += text == message ? 1 : 0;
    return n;
}

} // namespace

class LoopTest : public EngineFixture {
protected:
    int locks() const { return server->requestCount("/app/sync/lock"); }
    int unlocks() const { return server->requestCount("/app/sync/unlock"); }
    Poco::Random random;
};

TEST_F(LoopTest, AnOrdinaryCycleStartsOnlyOnceMoreThanTheIntervalHasPassed) {
    auto worker = makeWorker();
    worker->syncSoon = false;
    struct Case {
        std::int64_t elapsed;
        bool cycles;
    };
    for (const Case& c : {Case{120, false}, Case{121, true}}) {
        int before = locks();
        worker->lastCycleStart = secondsAgo(worker->timing(), c.elapsed);
        worker->runPass(random);
        EXPECT_EQ(before + (c.cycles ? 1 : 0), locks()) << c.elapsed << " seconds";
    }
}

TEST_F(LoopTest, TheSlowIntervalAfterARefusedDeltaHoldsTheNextCycleBack) {
    auto worker = makeWorker();
    worker->syncSoon = false;
    worker->interval = 480;
    int before = locks();
    worker->lastCycleStart = secondsAgo(worker->timing(), 300);
    worker->runPass(random);
    EXPECT_EQ(before, locks());
    worker->lastCycleStart = secondsAgo(worker->timing(), 481);
    worker->runPass(random);
    EXPECT_EQ(before + 1, locks());
}

// Passes follow each other at once while the queue is busy (the watcher reporting the client's own
// downloads). A wait drawn anew at every pass would then end almost at once, and the client would
// take the lock again right after releasing it, starving every other client of it.
TEST_F(LoopTest, TheWaitForAQuickCycleIsDrawnOncePerWait) {
    auto worker = makeWorker(fastTiming());
    for (int trial = 0; trial < 16; ++trial) {
        worker->syncSoon = true;
        int firstCycleAt = 0;
        for (int pass = 1; pass <= 40 && firstCycleAt == 0; ++pass) {
            const int before = locks();
            worker->lastCycleStart = secondsAgo(worker->timing(), 15);
            worker->runPass(random);
            if (locks() > before)
                firstCycleAt = pass;
        }
        // Either the wait drawn at the first pass was below 15 seconds, or no pass starts a cycle
        // while the time stands still.
        EXPECT_TRUE(firstCycleAt == 0 || firstCycleAt == 1) << "trial " << trial << ": pass " << firstCycleAt;
        if (firstCycleAt == 0)
            worker->runCycle(); // a cycle ends the wait; the next one is drawn anew
    }
}

TEST_F(LoopTest, NothingStartsWhileAScanRuns) {
    auto worker = makeWorker(); // real timing: the scan waits five seconds before it walks
    worker->deltaFetched = true;
    worker->startFolderScan();
    ASSERT_TRUE(worker->folderScan);
    worker->changesPending = true;
    worker->lastCycleStart = secondsAgo(worker->timing(), 1000);
    int before = locks();
    worker->runPass(random);
    EXPECT_EQ(before, locks());
    EXPECT_TRUE(worker->folderScan != nullptr);
    EXPECT_TRUE(worker->changesPending);
}

TEST_F(LoopTest, AFinishedScanWithChangesMakesTheNextCycleQuick) {
    auto worker = makeWorker(fastTiming());
    client.writeLocal("report.txt", "first draft");
    worker->deltaFetched = true;
    worker->startFolderScan();
    ASSERT_TRUE(waitUntil([&] { return !worker->folderScan->activity().isRunning(); }));
    worker->syncSoon = false;
    worker->lastCycleStart.update();
    worker->runPass(random);
    EXPECT_EQ(nullptr, worker->folderScan);
    EXPECT_TRUE(worker->syncSoon);
    EXPECT_FALSE(worker->changesPending);
    EXPECT_EQ("Idle", worker->getSyncStatus());
}

TEST_F(LoopTest, AScanThatHitItsLimitLeavesChangesPending) {
    auto worker = makeWorker(fastTiming());
    for (int i = 0; i < 1001; ++i)
        client.writeLocal("many/file" + std::to_string(i) + ".txt", "x");
    worker->deltaFetched = true;
    worker->startFolderScan();
    ASSERT_TRUE(waitUntil([&] { return !worker->folderScan->activity().isRunning(); }, 30000));
    ASSERT_TRUE(worker->folderScan->isLimitReached());
    worker->lastCycleStart.update();
    worker->runPass(random);
    EXPECT_TRUE(worker->changesPending);
    EXPECT_TRUE(worker->syncSoon);
}

// A file written without pause (a log, a download in progress) is recorded all the same, and the
// folder is not scanned again and again while it changes: each scan records it, so that a cycle
// comes between two scans.
TEST_F(LoopTest, AFileTouchedEverySecondIsRecordedAndScansStayBoundedWhileItChanges) {
    LogCapture scans({"FolderCacheActivity"});
    // Engine seconds of 100 ms: each touch lies well within the two seconds a time must lie back,
    // whatever the machine's scheduling adds.
    EngineTiming timing;
    timing.secondUs = 100000;
    std::atomic<bool> touching(true);
    std::thread toucher([&] {
        for (int n = 0; touching; ++n) {
            writeFile(client.localPath("busy.log"), "entry " + std::to_string(n));
            std::this_thread::sleep_for(std::chrono::microseconds(timing.us(1)));
        }
    });
    struct Joiner {
        std::atomic<bool>& touching;
        std::thread& thread;
        ~Joiner() {
            touching = false;
            thread.join();
        }
    } joiner{touching, toucher};
    auto started = [&] { return scans.count("FCA: Starting to load from DB"); };

    FSWorker worker(syncFolder, dataFolder, db, timing);
    ASSERT_TRUE(worker.start(accounts));
    int scansWhenRecorded = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            scansWhenRecorded = started();
            return db->getRecordByPath("busy.log") != nullptr;
        },
        60000))
        << scans.dump();
    EXPECT_LE(scansWhenRecorded, 2) << scans.dump();

    const int scansBefore = started();
    const int cyclesBefore = locks();
    ASSERT_TRUE(waitUntil([&] { return locks() >= cyclesBefore + 3; }, 60000)) << scans.dump();
    const int cycles = locks() - cyclesBefore;
    EXPECT_LE(started() - scansBefore, cycles + 2) << scans.dump();
    EXPECT_TRUE(worker.stop());
}

TEST_F(LoopTest, ScansWaitForTheFirstDelta) {
    auto worker = makeWorker();
    worker->changesPending = true;
    worker->startFolderScan();
    EXPECT_EQ(nullptr, worker->folderScan);
    EXPECT_TRUE(worker->changesPending);
}

TEST_F(LoopTest, CheckForChangesMakesACycleDueAndWakesTheLoop) {
    auto worker = makeWorker();
    worker->syncSoon = false;
    worker->checkForChanges();
    EXPECT_TRUE(worker->syncSoon);
    EXPECT_EQ(1, worker->wakeQueue.size());
}

// The user's Force Sync may come while a cycle runs, even after it gave the lock back: that cycle
// may not have seen what the user wanted synced, so the next one is brought forward all the same.
TEST_F(LoopTest, AForceSyncAtTheEndOfACycleStillBringsTheNextOneForward) {
    auto worker = makeWorker(fastTiming());
    worker->syncSoon = true;
    worker->seams.lockReleased = [&] { worker->checkForChanges(); };
    worker->runCycle();
    worker->seams.lockReleased = nullptr;
    EXPECT_TRUE(worker->syncSoon);

    // Past the longest wait of a quick cycle, far within the interval, the next cycle starts; that
    // one clears the quick cycle, since no Force Sync came while it ran.
    const int before = locks();
    worker->lastCycleStart = secondsAgo(worker->timing(), 30);
    worker->runPass(random);
    EXPECT_EQ(before + 1, locks());
    EXPECT_FALSE(worker->syncSoon);
}

TEST_F(LoopTest, ARefusedLockEndsTheCycleWithoutUnlockAndKeepsItDue) {
    TestClient other = makeClient("other");
    auto holder = makeWorker(other);
    ASSERT_TRUE(holder->doLock());
    auto worker = makeWorker();
    worker->syncSoon = true;
    int unlocksBefore = unlocks();
    worker->runCycle();
    EXPECT_EQ(unlocksBefore, unlocks());
    EXPECT_EQ(0, server->requestCount("/app/sync/getsyncdelta"));
    EXPECT_TRUE(worker->syncSoon);
    EXPECT_EQ("Idle", worker->getSyncStatus());
}

TEST_F(LoopTest, AGoodCycleClearsTheQuickCycleAndAsksForAFullScan) {
    auto worker = makeWorker();
    worker->syncSoon = true;
    worker->firstScanPending = true;
    worker->runCycle();
    EXPECT_FALSE(worker->syncSoon);
    EXPECT_TRUE(worker->deltaFetched);
    EXPECT_FALSE(worker->firstScanPending);
    EXPECT_EQ(1, worker->wakeQueue.size());
    EXPECT_EQ(1, unlocks());
    EXPECT_TRUE(worker->sendList.empty());
    EXPECT_TRUE(worker->downloadList.empty());
}

TEST_F(LoopTest, StartedWorkersSyncBothWaysAndStopAtOnceWhileWaiting) {
    TestClient other = makeClient("other");
    client.writeLocal("from-first.txt", "hello second");
    other.writeLocal("docs/from-second.txt", "hello first");
    FSWorker first(syncFolder, dataFolder, db, fastTiming());
    FSWorker second(other.syncFolder, other.dataFolder, other.db, fastTiming());
    ASSERT_TRUE(first.start(accounts));
    ASSERT_TRUE(second.start(other.accounts));
    EXPECT_TRUE(first.isRunning());
    bool synced = waitUntil(
        [&] { return other.localExists("from-first.txt") && client.localExists("docs/from-second.txt"); },
        60000);
    EXPECT_TRUE(synced);
    if (synced) {
        EXPECT_EQ("hello second", other.readLocal("from-first.txt"));
        EXPECT_EQ("hello first", client.readLocal("docs/from-second.txt"));
        EXPECT_EQ("hello second", readServer("from-first.txt"));
    }
    EXPECT_TRUE(first.stop());
    EXPECT_TRUE(second.stop());
    EXPECT_FALSE(first.isRunning());
    EXPECT_FALSE(first.connector);
}

TEST_F(LoopTest, StopDuringACycleStillReleasesTheLock) {
    QuilloDev::DevFault stall;
    stall.stallMs = 1500;
    stall.remaining = 1;
    server->setFault("/app/sync/getsyncdelta", stall);
    FSWorker worker(syncFolder, dataFolder, db, fastTiming());
    ASSERT_TRUE(worker.start(accounts));
    ASSERT_TRUE(waitUntil([&] { return server->requestCount("/app/sync/getsyncdelta") > 0; }));
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(1, unlocks());
}

TEST_F(LoopTest, ARefusedLoginIsReportedAtEveryCycleButNeverTriedAgain) {
    accounts = makeAccounts(clientId, friendlyName, "wrong password");
    FSWorker worker(syncFolder, dataFolder, db, fastTiming());
    ASSERT_TRUE(worker.start(accounts));
    int logins = server->requestCount("/core/loginprofile");
    EXPECT_EQ(1, logins);
    int reported = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            reported += countNotifications(worker, "Failed to Login!");
            return reported >= 3;
        },
        20000));
    worker.stop();
    EXPECT_EQ(logins, server->requestCount("/core/loginprofile"));
    EXPECT_EQ(0, locks());
    EXPECT_EQ(480, worker.interval);
}

namespace {

// Puts a file on the server through a client of its own, as another computer would.
void uploadThroughAnotherClient(TestClient& other, const std::string& name, const std::string& content,
                                const std::function<bool()>& onServer) {
    other.writeLocal(name, content);
    FSWorker uploader(other.syncFolder, other.dataFolder, other.db, fastTiming());
    ASSERT_TRUE(uploader.start(other.accounts));
    ASSERT_TRUE(waitUntil(onServer, 60000));
    uploader.stop();
}

} // namespace

TEST_F(LoopTest, SlowOrEndlessRepliesFailTheCycleAndTheNextOneRecovers) {
    TestClient other = makeClient("other");
    const std::string content(2048, 'd');
    uploadThroughAnotherClient(other, "data.bin", content, [&] { return serverExists("data.bin"); });
    EngineTiming timing = fastTiming();
    timing.network.smallReplyMs = 300;
    timing.network.syncReplyMs = 300;
    timing.network.transferWindowMs = 300;
    timing.network.transferWindowBytes = 4096; // more than the file: a download must be quick
    struct Case {
        const char* route;
        int trickleMs;
        bool endless;
        const char* failure; // start of the error line of the failed request
    };
    const Case cases[] = {
        {"/app/sync/lock", 50, false, "doLock Poco Exception caught : Timeout"},
        {"/app/sync/getsyncdelta", 50, false, "doGetSyncDelta Poco Exception caught : Timeout"},
        {"/app/sync/getsyncdelta", 0, true, "doGetSyncDelta "},
        {"/core/downloadfile", 20, false, "downloadFile : [Timeout"},
        {"/core/downloadfile", 0, true, "downloadFile : Reply longer than the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + (c.endless ? " endless" : " trickling"));
        TestClient fresh = makeClient(std::string("fresh-") + std::to_string(&c - cases));
        QuilloDev::DevFault fault;
        fault.trickleMs = c.trickleMs;
        fault.endless = c.endless;
        server->setFault(c.route, fault);
        LogCapture log;
        FSWorker worker(fresh.syncFolder, fresh.dataFolder, fresh.db, timing);
        ASSERT_TRUE(worker.start(fresh.accounts));
        const int met = server->requestCount(c.route);
        // The faulty request fails well before the trickle could have finished, and the loop goes on.
        EXPECT_TRUE(waitUntil([&] { return log.countPrefix(c.failure) > 0; }, 30000)) << log.dump();
        EXPECT_TRUE(waitUntil([&] { return server->requestCount(c.route) > met + 1; }, 30000));
        EXPECT_FALSE(fresh.localExists("data.bin"));
        server->clearFaults();
        EXPECT_TRUE(waitUntil([&] { return fresh.localExists("data.bin"); }, 60000));
        if (fresh.localExists("data.bin")) {
            EXPECT_EQ(content, fresh.readLocal("data.bin"));
        }
        EXPECT_TRUE(worker.stop());
    }
}

TEST_F(LoopTest, StopDuringASlowDownloadEndsItAtOnce) {
    TestClient other = makeClient("other");
    uploadThroughAnotherClient(other, "slow.bin", std::string(100000, 's'),
                               [&] { return serverExists("slow.bin"); });
    // One byte every 100 ms, and a transfer counts as moving with any byte: only the stop can
    // end this download before it is complete, hours later.
    QuilloDev::DevFault trickle;
    trickle.trickleMs = 100;
    server->setFault("/core/downloadfile", trickle);
    EngineTiming timing = fastTiming();
    timing.network.transferWindowBytes = 1;
    FSWorker worker(syncFolder, dataFolder, db, timing);
    ASSERT_TRUE(worker.start(accounts));
    ASSERT_TRUE(waitUntil([&] { return server->requestCount("/core/downloadfile") > 0; }, 30000));
    const int unlocked = unlocks();
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.isRunning());
    EXPECT_FALSE(client.localExists("slow.bin"));
    // Cut short, the cycle still gives the lock back to a server that answers.
    EXPECT_EQ(unlocked + 1, unlocks());
}
