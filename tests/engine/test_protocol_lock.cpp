// The sync request frame and the server lock, against the in-process devserver and, for replies
// it cannot make, a scripted server.

#include "support/EngineFixture.h"
#include "support/ScriptedHttpServer.h"

#include "connector/QuilloConnector.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

using namespace QuilloTest;
using Quillo::Sync::FSWorker;

namespace {

// Unlike the helper in the delta tests, this one also asserts that each notification has the title
// Quillo Sync and an empty extra.
std::vector<std::string> takeNotifications(FSWorker& worker) {
    std::vector<std::string> messages;
    std::string title, message, extra;
    while (worker.notifications.getNextItem(title, message, extra)) {
        EXPECT_EQ("Quillo Sync", title);
        EXPECT_EQ("", extra);
        messages.push_back(message);
    }
    return messages;
}

// Points a logged-in worker's requests at another server: the connector reads the shared account
// map for its base URL.
void redirect(FSWorker& worker, const std::string& url) {
    (*worker.accounts.front())["url"] = url;
}

// Route key for setFault and requestCount on the devserver.
const char* const kLockRoute = "/app/sync/lock";

// The base fixture connects the worker but does not lock, so each test asks for the lock itself.
class LockTest : public ConnectedWorkerFixture {};

} // namespace

TEST_F(LockTest, GrantedLockStoresTheUploadFolderAndTheShortInterval) {
    worker->interval = 480;
    EXPECT_TRUE(worker->doLock());
    EXPECT_TRUE(worker->connected);
    // A granted lock moves the interval from 480 down to 120.
    EXPECT_EQ(120, worker->interval);
    // The upload path is the one the devserver's reply names, under /uploads/ with the client id.
    EXPECT_EQ("/uploads/" + clientId, worker->uploadPath);
    EXPECT_TRUE(log->has("doLock"));
    EXPECT_EQ(0, log->errorCount()) << log->dump();
    EXPECT_TRUE(takeNotifications(*worker).empty());
}

TEST_F(LockTest, LockReplies) {
    struct Case {
        const char* what;
        std::string body;
        bool result;
        bool connected;
        int interval; // the worker starts at 300
        std::string uploadPath;
        std::string notification;
        std::string line; // a line the reply must produce ("" none expected)
        int errors;
    };
    // Shared head of a granted reply; each case closes the lock element itself.
    const std::string granted = "<lock><success>true</success><uploadpath>/up/x</uploadpath>";
    // A granted lock with a version other than 2, or none, still stores uploadPath and stays
    // connected, but returns false, notifies and sets 480; only lower-case true grants; a reply
    // with no lock element or broken XML drops the connection.
    const Case cases[] = {
        {"granted", granted + "<syncversion>2</syncversion></lock>", true, true, 120, "/up/x", "", "", 0},
        {"granted, version 1", granted + "<syncversion>1</syncversion></lock>", false, true, 480, "/up/x",
         "Failure: Incompatible Versions", "Bad Sync Protocol Version from Server: 1", 1},
        {"granted, no version", granted + "</lock>", false, true, 480, "/up/x",
         "Failure: Incompatible Versions", "Bad Sync Protocol Version from Server: ", 1},
        {"success TRUE",
         "<lock><success>TRUE</success><reason>busy</reason><syncversion>2</syncversion></lock>", false, true,
         300, "old", "", "LOCK failed. Server says: busy", 0},
        {"success yes", "<lock><success>yes</success><syncversion>2</syncversion></lock>", false, true, 300,
         "old", "", "LOCK failed. Server says: ", 0},
        {"refused", "<lock><success>false</success><reason>locked by another client</reason></lock>", false,
         true, 300, "old", "", "LOCK failed. Server says: locked by another client", 0},
        {"no lock element", "<command><result>1</result></command>", false, false, 300, "old", "", "", 0},
        {"malformed XML", "<lock><success>true</success>", false, false, 300, "old", "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        server->setFault(kLockRoute, replyWith(c.body));
        // Reset on each pass, since failing cases change these fields.
        worker->connected = true;
        worker->interval = 300;
        worker->uploadPath = "old";
        EXPECT_EQ(c.result, worker->doLock());
        EXPECT_EQ(c.connected, worker->connected);
        EXPECT_EQ(c.interval, worker->interval);
        EXPECT_EQ(c.uploadPath, worker->uploadPath);
        const std::vector<std::string> expected =
            c.notification.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notification};
        EXPECT_EQ(expected, takeNotifications(*worker));
        if (!c.line.empty()) {
            EXPECT_EQ(1, log->count(c.line)) << log->dump();
        }
        EXPECT_EQ(c.errors, log->errorCount()) << log->dump();
    }
}

TEST_F(LockTest, BadStatusClearsTheLoginAndTheNextCycleLogsInBeforeAskingAgain) {
    // 302, 206 and 500 are all treated as a bad status; remaining = 1 faults only the next lock
    // request.
    for (int status : {302, 206, 500}) {
        SCOPED_TRACE(status);
        log->clear();
        QuilloDev::DevFault fault;
        fault.status = status;
        fault.remaining = 1;
        server->setFault(kLockRoute, fault);
        worker->interval = 300;
        // Taken on each pass, since the count accumulates over the passes.
        const int locksBefore = server->requestCount(kLockRoute);

        EXPECT_FALSE(worker->doLock());
        EXPECT_FALSE(worker->connected);
        // A bad status leaves the interval as it was.
        EXPECT_EQ(300, worker->interval);
        EXPECT_EQ(1, log->count("doLock Bad HTTP Status, Timeout? ")) << log->dump();

        // Next cycle: a new login, no lock request.
        EXPECT_FALSE(worker->doLock());
        EXPECT_TRUE(worker->connected);
        EXPECT_EQ(120, worker->interval);
        // One more than before: the faulted request counts, while the re-login sent no lock
        // request.
        EXPECT_EQ(locksBefore + 1, server->requestCount(kLockRoute));

        // The cycle after: the lock.
        EXPECT_TRUE(worker->doLock());
        EXPECT_EQ(locksBefore + 2, server->requestCount(kLockRoute));
        EXPECT_TRUE(takeNotifications(*worker).empty());
        // Clears the fault for the next status.
        server->clearFaults();
    }
}

TEST_F(LockTest, TransportFailuresAreLoggedAsExceptions) {
    struct Case {
        const char* what;
        // Sets up one transport failure before the common checks run.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"connection closed without reply",
         [&] {
             QuilloDev::DevFault fault;
             fault.closeConnection = true;
             server->setFault(kLockRoute, fault);
         }},
        {"base URL that does not parse", [&] { redirect(*worker, "http://127.0.0.1:notaport"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        c.arrange();
        worker->connected = true;
        worker->interval = 300;
        EXPECT_FALSE(worker->doLock());
        EXPECT_FALSE(worker->connected);
        EXPECT_EQ(300, worker->interval);
        // Both failures are logged under the same prefix and leave the interval unchanged.
        EXPECT_EQ(1, log->countPrefix("doLock Poco Exception caught : ")) << log->dump();
        server->clearFaults();
        // Puts the worker back on the devserver, since the second case redirected it.
        redirect(*worker, server->baseUrl());
    }
}

TEST_F(LockTest, RefusedLoginIsNotRetriedAndIsReportedAtEveryCycle) {
    TestClient wrong = makeClient("Wrong PC");
    // A wrong password makes the login fail while makeWorker sets up the worker, which marks it as
    // rejected.
    wrong.accounts = makeAccounts(wrong.clientId, wrong.friendlyName, "not-the-password");
    boost::shared_ptr<FSWorker> refused = makeWorker(wrong);
    ASSERT_FALSE(refused->connected);
    ASSERT_TRUE(refused->connector->isLoginRejected());
    // Sums all three login routes, so any retried login step shows up.
    const auto loginRequests = [&] {
        return server->requestCount("/core/getauthenticationinfo") +
               server->requestCount("/core/loginprofile") + server->requestCount("/core/authenticateprofile");
    };
    const int before = loginRequests();

    for (int cycle = 0; cycle < 2; ++cycle) {
        refused->interval = 120;
        EXPECT_FALSE(refused->doLock());
        EXPECT_FALSE(refused->connected);
        // Each cycle sets the long interval and notifies again; the connector does not try to log
        // in.
        EXPECT_EQ(480, refused->interval);
        EXPECT_EQ(std::vector<std::string>{"Failed to Login!"}, takeNotifications(*refused));
    }
    EXPECT_EQ(before, loginRequests());
    // No lock request goes out without a login.
    EXPECT_EQ(0, server->requestCount(kLockRoute));
}

TEST_F(LockTest, UnreachableServerAtReLoginGivesTheLongIntervalWithoutNotification) {
    unsigned short closedPort = 0;
    {
        // Port 0 lets the system pick a free port; closing the probe at the end of the block
        // leaves that port with nothing listening.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = probe.address().port();
    }
    TestClient away = makeClient("Away PC");
    (*away.accounts.front())["url"] = "http://127.0.0.1:" + std::to_string(closedPort);
    boost::shared_ptr<FSWorker> lost = makeWorker(away);
    ASSERT_FALSE(lost->connected);
    // A server that cannot be reached does not mark the login as rejected, unlike a wrong
    // password.
    ASSERT_FALSE(lost->connector->isLoginRejected());

    EXPECT_FALSE(lost->doLock());
    EXPECT_FALSE(lost->connected);
    // The re-login fails quietly: long interval, no notification.
    EXPECT_EQ(480, lost->interval);
    EXPECT_TRUE(takeNotifications(*lost).empty());
}

TEST_F(LockTest, SecondClientIsRefusedWhileTheFirstHoldsTheLock) {
    ASSERT_TRUE(worker->doLock());
    TestClient other = makeClient("Other PC");
    boost::shared_ptr<FSWorker> second = makeWorker(other);
    ASSERT_TRUE(second->connected);

    EXPECT_FALSE(second->doLock());
    // A refused lock keeps the connection.
    EXPECT_TRUE(second->connected);
    EXPECT_EQ(1, log->count("LOCK failed. Server says: locked by another client")) << log->dump();

    EXPECT_TRUE(worker->doUnlock());
    // The lock is free once the first worker unlocks.
    EXPECT_TRUE(second->doLock());
    EXPECT_EQ(0, log->errorCount()) << log->dump();
}

TEST_F(LockTest, UnlockOutcomes) {
    const char* const unlockRoute = "/app/sync/unlock";
    ASSERT_TRUE(worker->doLock());

    // Refusal: only logged.
    server->setFault(unlockRoute, replyWith("<unlock><success>false</success></unlock>"));
    // A refusal to unlock is only logged and still returns true.
    EXPECT_TRUE(worker->doUnlock());
    EXPECT_TRUE(worker->connected);
    EXPECT_EQ(1, log->count("UNLOCKED Server FAILED, ignoring")) << log->dump();

    // Bad status: false, login cleared.
    QuilloDev::DevFault status;
    status.status = 500;
    server->setFault(unlockRoute, status);
    // A bad status returns false and drops the connection.
    EXPECT_FALSE(worker->doUnlock());
    EXPECT_FALSE(worker->connected);
    EXPECT_EQ(1, log->count("doUnlock Bad HTTP Status, Timeout? "));

    // An exception: still true, login cleared.
    QuilloDev::DevFault closed;
    closed.closeConnection = true;
    server->setFault(unlockRoute, closed);
    worker->connected = true;
    // A transport exception still returns true but drops the connection, so connected is set again
    // beforehand to see the change.
    EXPECT_TRUE(worker->doUnlock());
    EXPECT_FALSE(worker->connected);
    EXPECT_EQ(1, log->countPrefix("doUnlock Poco Exception caught : "));

    // Released for real.
    server->clearFaults();
    worker->connected = true;
    log->clear();
    EXPECT_TRUE(worker->doUnlock());
    EXPECT_EQ(0, log->errorCount()) << log->dump();

    // Without a login nothing is sent.
    const int unlocks = server->requestCount(unlockRoute);
    // reset clears the connector's login but not the worker's connected flag, which stays true
    // below.
    worker->connector->reset();
    EXPECT_FALSE(worker->doUnlock());
    EXPECT_TRUE(worker->connected);
    EXPECT_EQ(1, log->count("doUnlock ERROR Preparing HTTP"));
    // The unlock fails before sending, so the request count does not move.
    EXPECT_EQ(unlocks, server->requestCount(unlockRoute));
}

TEST_F(LockTest, ReplyLengthLimit) {
    // 100 MiB, the largest reply accepted, with or without a declared length.
    const std::int64_t limit = 104857600;
    const std::string granted = "<lock><success>true</success><syncversion>2</syncversion></lock>";
    struct Case {
        const char* what;
        std::int64_t padding;  // trailing blanks after the document
        std::int64_t declared; // -1 real length, -2 none
        bool accepted;
    };
    // Padding that makes body plus blanks exactly the limit: 104857600 minus the document's
    // length.
    const std::int64_t toLimit = limit - static_cast<std::int64_t>(granted.size());
    const Case cases[] = {
        {"declared, exactly the limit", toLimit, -1, true},
        {"declared one byte over (body not sent)", 0, limit + 1, false},
        {"undeclared, small", 0, -2, true},
        {"undeclared, one byte over", toLimit + 1, -2, false},
    };
    ScriptedHttpServer scripted;
    redirect(*worker, scripted.baseUrl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        ScriptedHttpServer::Reply reply;
        reply.body = granted;
        reply.padding = c.padding;
        reply.declaredLength = c.declared;
        scripted.setReply(reply);
        worker->connected = true;
        EXPECT_EQ(c.accepted, worker->doLock());
        EXPECT_EQ(c.accepted, worker->connected);
        // Every rejected reply logs the content-length line once; an accepted one logs none.
        EXPECT_EQ(c.accepted ? 0 : 1, log->count("doLock Bad response Get Content Length ")) << log->dump();
    }
}

TEST_F(LockTest, RequestTargetEncodingAndBaseUrlFolderIgnored) {
    ScriptedHttpServer scripted;
    ScriptedHttpServer::Reply reply;
    reply.body = "<lock><success>true</success><syncversion>2</syncversion></lock>";
    scripted.setReply(reply);
    // The folder in the base URL is dropped, and the request goes to /app/sync/lock at the server
    // root.
    redirect(*worker, scripted.baseUrl() + "/some/folder/");
    worker->friendlyName = "Ann's PC";
    // The apostrophe and space in the friendly name become %27 and %20 in the query.
    worker->clientId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

    EXPECT_TRUE(worker->doLock());
    std::vector<ScriptedHttpServer::Request> seen = scripted.requests();
    ASSERT_EQ(1u, seen.size());
    // The lock is a GET with an empty body, unlike the delta and transaction POSTs.
    EXPECT_EQ("GET", seen[0].method);
    EXPECT_EQ("/app/sync/lock?friendly=Ann%27s%20PC&name=1b4e28ba-2fa1-11d2-883f-0016d3cca427", seen[0].uri);
    EXPECT_EQ("", seen[0].body);
}

TEST_F(LockTest, KeepAliveRunsUntilStoppedAndGoesWithTheWorker) {
    Quillo::Sync::EngineTiming fast;
    // A small secondUs shortens the keeper's waits, so two refreshes arrive quickly.
    fast.secondUs = 1000;
    boost::shared_ptr<FSWorker> quick = makeWorker(fast);
    ASSERT_TRUE(quick->doLock());
    quick->startRefreshLock();
    ASSERT_NE(nullptr, quick->lockKeeper);
    EXPECT_TRUE(waitUntil([&] { return server->requestCount("/app/sync/refreshlock") >= 2; }));
    quick->stopRefreshLock();
    // Stopping the keeper also deletes it.
    EXPECT_EQ(nullptr, quick->lockKeeper);
    const int refreshes = server->requestCount("/app/sync/refreshlock");

    // Not logged in: made but never started; releasing the worker deletes it.
    quick->connector->reset();
    quick->startRefreshLock();
    // Without a login the keeper is still made, so lockKeeper is not null.
    EXPECT_NE(nullptr, quick->lockKeeper);
    quick.reset();
    // No refresh went out after the stop, so the keeper made without a login never sent one.
    EXPECT_EQ(refreshes, server->requestCount("/app/sync/refreshlock"));
}
