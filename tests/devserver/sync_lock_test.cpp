/*
 * Checks the development sync server's lock: only one client holds it at a time, it lapses when
 * not refreshed within the configured seconds, and the other routes answer only the holder. Each
 * client calls through the harness's Server::call, and lock replies are read with firstRecord from
 * the "lock" records.
 */
#include "sync_harness.h"

#include "tests/support/Wait.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace SyncTest;

namespace {

// Waits on a condition until a deadline; true when it became true.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    // Polls every 50 ms until the condition holds or the deadline passes.
    return TestSupport::waitUntil(condition, deadline, std::chrono::milliseconds(50));
}

} // namespace

TEST(SyncLock, OneHolderAtATimeUntilUnlock) {
    Server server;
    Client a(server, "client-a"), b(server, "client-b");

    // A granted lock names the client's staging path and sync version 2, and creates the staging
    // folder.
    XmlRecord granted = a.lock();
    EXPECT_EQ("true", granted["success"]);
    EXPECT_EQ("/uploads/client-a", granted["uploadpath"]);
    EXPECT_EQ("2", granted["syncversion"]);
    EXPECT_TRUE(Poco::File(server.root() + "/uploads/client-a").isDirectory());

    XmlRecord refused = b.lock();
    EXPECT_EQ("false", refused["success"]);
    EXPECT_FALSE(refused["reason"].empty());
    EXPECT_EQ("false", b.refresh()["success"]);
    // Unlock by a non-holder fails and leaves a's lock in place.
    EXPECT_EQ("false", b.unlock()["success"]) << "a client cannot release another's lock";

    EXPECT_EQ("true", a.lock()["success"]) << "the holder may ask again";
    EXPECT_EQ("true", a.refresh()["success"]);
    EXPECT_EQ("true", a.unlock()["success"]);
    EXPECT_EQ("false", a.refresh()["success"]) << "no lock after unlock";

    EXPECT_EQ("true", b.lock()["success"]);
    EXPECT_EQ("/uploads/client-b", b.lock()["uploadpath"]);
}

TEST(SyncLock, LapsesWithoutRefreshAndTheOldHolderLosesTheRoutes) {
    DevServerOptions options;
    // One second without a refresh lets the lock lapse.
    options.lockLapseSeconds = 1;
    Server server(options);
    Client a(server, "client-a"), b(server, "client-b");

    ASSERT_EQ("true", a.lock()["success"]);
    EXPECT_EQ("false", b.lock()["success"]);
    // b keeps asking until the lapse frees the lock, so the test does not rely on an exact sleep.
    ASSERT_TRUE(waitFor([&] { return b.lock()["success"] == "true"; }));

    XmlRecord refresh = a.refresh();
    EXPECT_EQ("false", refresh["success"]);
    // Once b holds the lock, a's delta request gets GETDELTAFAIL.
    EXPECT_EQ("GETDELTAFAIL", a.getDelta().getCommand());
    EXPECT_EQ("false", a.lock()["success"]) << "b holds it now and has just used it";
}

TEST(SyncLock, ExpiredLockIsReportedToItsHolder) {
    DevServerOptions options;
    options.lockLapseSeconds = 0; // lapses as soon as any time has passed
    Server server(options);
    Client a(server, "client-a"), b(server, "client-b");

    ASSERT_EQ("true", a.lock()["success"]);
    XmlRecord first = a.refresh();
    EXPECT_EQ("false", first["success"]);
    EXPECT_EQ("expired", first["reason"]);
    // The first refresh released the expired lock, so a second one sees no lock at all.
    XmlRecord second = a.refresh();
    EXPECT_EQ("false", second["success"]);
    EXPECT_EQ("not locked", second["reason"]) << "an expired lock is released, not revived";
    EXPECT_EQ("true", b.lock()["success"]);
}

TEST(SyncLock, EveryOtherRouteAnswersOnlyTheHolder) {
    Server server;
    Client a(server, "client-a"), b(server, "client-b");
    ASSERT_EQ("true", a.lock()["success"]);

    Quillo::Message delta = b.getDelta();
    EXPECT_EQ("GETDELTAFAIL", delta.getCommand());

    // A non-holder's begin-transaction is refused with HTTP 409 rather than an XML refusal.
    EXPECT_EQ(409, server.call("GET", "begintransaction", b.query()).status)
        << "a begin-transaction failure ends the other client's upload half";

    DevReply end = server.call("POST", "endtransaction", b.query(), bodyOf(b.endMessage()));
    EXPECT_EQ("0", firstRecord(end, "command")["result"]);
    EXPECT_EQ("notlocked", firstRecord(end, "command")["message"]);

    for (const char* route : {"getchecksum", "skipupload"}) {
        DevReply reply = server.call("GET", route, b.query({{"download", "1"}, {"fullpath", "/files/x"},
                                                             {"start", "0"}, {"length", "0"}, {"size", "0"}}));
        EXPECT_EQ("notlocked", firstRecord(reply, "command")["message"]) << route;
    }

    // Nobody holds the lock at all: the same.
    ASSERT_EQ("true", a.unlock()["success"]);
    EXPECT_EQ("GETDELTAFAIL", a.getDelta().getCommand());
}

TEST(SyncLock, ConcurrentRequestsGrantExactlyOneHolder) {
    Server server;
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    // Eight clients with distinct names race for the free lock; exactly one grant must come back.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            DevReply reply = server.call("GET", "lock", {{"name", "client-" + std::to_string(i)}});
            if (firstRecord(reply, "lock")["success"] == "true")
                ++granted;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, granted.load());
}

TEST(SyncLock, ProtocolVersionFaultReachesTheLockReply) {
    Server server;
    Client a(server, "client-a");
    DevFault old;
    // The fault replaces the reported sync version; "-" leaves it out while the lock is still
    // granted.
    old.protocolVersion = "1";
    EXPECT_EQ("1", firstRecord(server.call("GET", "lock", a.query(), "", &old), "lock")["syncversion"]);
    DevFault omitted;
    omitted.protocolVersion = "-";
    XmlRecord record = firstRecord(server.call("GET", "lock", a.query(), "", &omitted), "lock");
    EXPECT_EQ("true", record["success"]);
    EXPECT_EQ(0u, record.count("syncversion"));
}

TEST(SyncLock, UnusableClientNamesAreRefused) {
    Server server;
    // Names that are empty, dot segments or contain either separator are refused before any folder
    // is made.
    for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
        XmlRecord record = firstRecord(server.call("GET", "lock", {{"name", name}}), "lock");
        EXPECT_EQ("false", record["success"]) << name;
    }
    // A staging folder for "../x" would have landed at the account root as "x".
    EXPECT_FALSE(fileExists(server.root() + "/x"));
}
