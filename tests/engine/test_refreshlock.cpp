/*
 * Checks the activity that keeps the server's sync lock alive. prepare builds one GET request and
 * session from a logged-in connector. Once started, the activity calls doRefreshLock at an
 * interval measured in engine seconds. A refusal, a malformed reply or an unreachable server only
 * makes doRefreshLock return false and write a log line. The fixture connects a worker to the
 * in-process server and captures the "Sync" and "RefreshLockActivity" logs.
 */
#include "connector/QuilloConnector.h"
#include "engine/FSWorker.h"
#include "engine/RefreshLockActivity.h"

#include "support/EngineFixture.h"

#include <gtest/gtest.h>

using namespace Quillo::Sync;
using QuilloTest::ConnectedWorkerFixture;
using QuilloTest::LogCapture;

namespace {

const char* const kRoute = "/app/sync/refreshlock";

// secondUs is how many microseconds one engine second lasts: at 2000 the 60-second refresh
// interval becomes 120 ms, and at 250000 it becomes 15 s.
EngineTiming timingWithSecond(std::int64_t us) {
    EngineTiming timing;
    timing.secondUs = us;
    return timing;
}

class RefreshLockTest : public ConnectedWorkerFixture {
protected:
    RefreshLockTest() : ConnectedWorkerFixture({"Sync", "RefreshLockActivity"}) {}

    // prepare must succeed before start, since the run sends the request and session it builds;
    // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<RefreshLockActivity> prepared(const EngineTiming& timing) {
        std::unique_ptr<RefreshLockActivity> keeper(new RefreshLockActivity(clientId, timing));
        EXPECT_TRUE(keeper->prepare(worker->connector));
        return keeper;
    }
    // stop only asks the activity to end; wait blocks until its run has returned, so later checks
    // see a finished activity.
    static void stopAndWait(RefreshLockActivity& keeper) {
        keeper.activity().stop();
        keeper.activity().wait();
    }
};

// The name is query-encoded into the URI, the login cookie is copied into the request, and the
// session points at the test server with a 10-second timeout. A connector that never logged in
// makes prepare fail and leaves no session.
TEST_F(RefreshLockTest, PreparesOneRequestFromTheLoggedInConnector) {
    RefreshLockActivity keeper("my client+1");
    ASSERT_TRUE(keeper.prepare(worker->connector));
    EXPECT_EQ("GET", keeper.request.getMethod());
    EXPECT_EQ("/app/sync/refreshlock?&name=my%20client%2B1", keeper.request.getURI());
    EXPECT_TRUE(keeper.request.has("Cookie"));
    ASSERT_TRUE(keeper.session);
    EXPECT_EQ(server->port(), keeper.session->getPort());
    EXPECT_EQ(10, keeper.session->getTimeout().totalSeconds());

    boost::shared_ptr<Quillo::QuilloConnector> loggedOut(new Quillo::QuilloConnector(accounts));
    RefreshLockActivity unprepared(clientId);
    EXPECT_FALSE(unprepared.prepare(loggedOut));
    EXPECT_FALSE(unprepared.session);
}

TEST_F(RefreshLockTest, ShortCycleSendsNoRefreshAndStopEndsTheWait) {
    // One engine second of 250 ms: refreshes every 15 s, the stop seen within 0.5 s.
    auto keeper = prepared(timingWithSecond(250000));
    keeper->activity().start();
    // "run" shows the loop has started; the zero request count after it shows the stop cut the
    // first wait short.
    ASSERT_TRUE(log->waitFor("run"));
    stopAndWait(*keeper);
    EXPECT_FALSE(keeper->activity().isRunning());
    EXPECT_TRUE(log->has("Ending RefreshLockActivity "));
    EXPECT_EQ(0, server->requestCount(kRoute));
}

TEST_F(RefreshLockTest, RefreshesTheHeldLockAtTheInterval) {
    // The lock is taken first because a refresh without it is refused; at least three requests
    // show the refresh repeats, and a direct call afterwards still succeeds.
    ASSERT_TRUE(worker->doLock());
    auto keeper = prepared(timingWithSecond(2000)); // a refresh every 120 ms
    keeper->activity().start();
    ASSERT_TRUE(QuilloTest::waitUntil([&] { return server->requestCount(kRoute) >= 3; }));
    stopAndWait(*keeper);
    EXPECT_EQ(0, log->countPrefix("Background REFRESHLOCK failed"));
    EXPECT_EQ(0, log->errorCount()) << log->dump();
    EXPECT_TRUE(keeper->doRefreshLock());
}

TEST_F(RefreshLockTest, RefusalsAndBadRepliesAreOnlyLogged) {
    auto keeper = prepared(EngineTiming::defaults());

    // Nobody holds the lock: the server's own refusal.
    EXPECT_FALSE(keeper->doRefreshLock());
    EXPECT_TRUE(log->has("Background REFRESHLOCK failed. Server says: not locked")) << log->dump();

    struct Case {
        const char* body;
        const char* expected; // a trace line, or "" for an error line
    };
    // A well-formed refusal logs its reason; a success value other than exactly "true" is treated
    // as a refusal with an empty reason; a truncated body logs one error; a body with no lock
    // element logs nothing.
    const Case cases[] = {
        {"<reply><lock><success>false</success><reason>expired</reason></lock></reply>",
         "Background REFRESHLOCK failed. Server says: expired"},
        {"<reply><lock><success>TRUE</success></lock></reply>",
         "Background REFRESHLOCK failed. Server says: "},
        {"<reply><lock><success>true</succ", ""},
        {"<html>not a lock reply</html>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        log->clear();
        server->setFault(kRoute, QuilloTest::replyWith(c.body));
        EXPECT_FALSE(keeper->doRefreshLock());
        // A null expected, an empty one and a text each select a different one of the three
        // checks.
        if (!c.expected) {
            EXPECT_TRUE(log->texts().empty()) << log->dump();
        } else if (*c.expected) {
            EXPECT_TRUE(log->has(c.expected)) << log->dump();
        } else {
            EXPECT_EQ(1, log->errorCount()) << log->dump();
        }
    }

    // The server is gone: the refresh's exception line, and false.
    server->clearFaults();
    // With the server stopped the request throws; one exception line and a false result show the
    // error is caught inside doRefreshLock.
    server->stop();
    log->clear();
    EXPECT_FALSE(keeper->doRefreshLock());
    EXPECT_EQ(1, log->countPrefix("doRefreshLock Poco Exception caught : ")) << log->dump();
}

} // namespace
