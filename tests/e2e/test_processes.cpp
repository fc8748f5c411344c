// Whole programs: a quillo-devserver process and quillo-headless clients, each in its own home
// folder, on the programs' own schedule (a cycle comes within about 35 seconds of a change, a
// client learns of another's change at its next full cycle, two minutes on).

#include "ProcessSupport.h"
#include "tests/support/TrickleServer.h"

#include <cstdio>

using namespace E2E;

namespace {

const int kConvergeMs = 420000;

class Processes : public ProcessFixture {
protected:
    std::string report(const std::vector<Home>& homes) const {
        std::string text = "server: " + describe(serverTree()) + "\n";
        for (const Home& h : homes) {
            text += h.home + ": " + describe(snapshot(h.sync())) + "\n";
            try {
                text += readFile(h.log());
            } catch (...) {
            }
        }
        return text;
    }

    bool converged(const Tree& expected, const std::vector<Home>& homes) const {
        if (serverTree() != expected)
            return false;
        for (const Home& h : homes)
            if (snapshot(h.sync()) != expected)
                return false;
        return true;
    }
};

TEST_F(Processes, TwoClientsMeetThroughTheServerAndStopCleanly) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    writeFile(laptop.sync() + "/from-laptop/hello.txt", "hello from the laptop");
    writeFile(desktop.sync() + "/desktop.txt", "the desktop's file");
    Child& a = startClient(laptop);
    Child& b = startClient(desktop);
    // A change while running goes through the program's own folder watcher.
    ASSERT_TRUE(waitUntil([&] { return serverTree().count("desktop.txt") > 0; }, kConvergeMs))
        << report({laptop, desktop});
    writeFile(laptop.sync() + "/from-laptop/later.txt", "written while running");

    const Tree expected{{"from-laptop", kFolder},
                        {"from-laptop/hello.txt", "hello from the laptop"},
                        {"from-laptop/later.txt", "written while running"},
                        {"desktop.txt", "the desktop's file"}};
    EXPECT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});

    a.signal(SIGTERM);
    b.signal(SIGINT);
    EXPECT_EQ(0, a.wait(60000)) << readFile(laptop.log());
    EXPECT_EQ(0, b.wait(60000)) << readFile(desktop.log());
}

// A folder deleted on one client, made again on the other and deleted again: each delete reaches
// everyone. A client that has to learn of a change is restarted, so that its start-up cycle
// fetches it instead of its next timed one.
TEST_F(Processes, AFolderDeletedMadeAgainOnTheOtherClientAndDeletedAgainReachesEveryone) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    writeFile(laptop.sync() + "/same/x.txt", "x");
    writeFile(laptop.sync() + "/top.txt", "t");
    Child* a = &startClient(laptop);
    Tree expected{{"same", kFolder}, {"same/x.txt", "x"}, {"top.txt", "t"}};
    ASSERT_TRUE(waitUntil([&] { return converged(expected, {laptop}); }, kConvergeMs)) << report({laptop});
    Child* b = &startClient(desktop);
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});

    // What the clients logged, for a failure.
    auto logs = [&] {
        std::string text = report({laptop, desktop});
        for (const Home* h : {&laptop, &desktop}) {
            try {
                text += h->home + " log:\n" + readFile(h->home + "/QuilloSyncData/client/syncclient.log");
            } catch (...) {
            }
        }
        return text;
    };
    // The scans a client has finished. The first one after a start follows the start-up cycle,
    // whose changes are then all applied: the user's next change cannot race with them.
    auto scansOf = [&](const Home& home) {
        std::string all;
        try {
            all = readFile(home.home + "/QuilloSyncData/client/syncclient.log");
        } catch (...) {
            return 0;
        }
        int n = 0;
        for (std::string::size_type at = all.find("FCA: Dirs: "); at != std::string::npos;
             at = all.find("FCA: Dirs: ", at + 1))
            ++n;
        return n;
    };
    int scansBefore = 0;
    auto restart = [&](Child*& child, const Home& home) {
        child->signal(SIGTERM);
        ASSERT_EQ(0, child->wait(60000)) << readFile(home.log());
        scansBefore = scansOf(home);
        child = &startClient(home);
    };
    const Tree rest{{"top.txt", "t"}};
    Poco::File(laptop.sync() + "/same").remove(true);
    ASSERT_TRUE(waitUntil([&] { return serverTree() == rest; }, kConvergeMs)) << logs();
    restart(b, desktop);
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(rest, {laptop, desktop}) && scansOf(desktop) > scansBefore;
        },
        kConvergeMs))
        << logs();

    writeFile(desktop.sync() + "/same/y.txt", "y");
    expected = {{"same", kFolder}, {"same/y.txt", "y"}, {"top.txt", "t"}};
    ASSERT_TRUE(waitUntil([&] { return serverTree() == expected; }, kConvergeMs)) << logs();
    restart(a, laptop);
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop}) && scansOf(laptop) > scansBefore;
        },
        kConvergeMs))
        << logs();

    Poco::File(laptop.sync() + "/same").remove(true);
    ASSERT_TRUE(waitUntil([&] { return serverTree() == rest; }, kConvergeMs)) << logs();
    restart(b, desktop);
    EXPECT_TRUE(waitUntil([&] { return converged(rest, {laptop, desktop}); }, kConvergeMs)) << logs();
}

TEST_F(Processes, AClientKilledMidCycleConvergesAfterARestart) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    Tree expected;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "batch/file-" + std::to_string(i) + ".txt";
        expected[name] = std::string(50000 + i, static_cast<char>('a' + i));
        writeFile(laptop.sync() + "/" + name, expected[name]);
    }
    expected["batch"] = kFolder;

    // The laptop dies while the server holds its end of transaction.
    httpGet(url, "/devserver/setfault?route=/app/sync/endtransaction&stallms=30000&remaining=1");
    {
        Child& a = startClient(laptop);
        ASSERT_TRUE(waitUntil([&] { return requestCount("/app/sync/endtransaction") >= 1; }, kConvergeMs))
            << report({laptop});
        a.signal(SIGKILL);
        EXPECT_EQ(-SIGKILL, a.wait(20000));
    }
    httpGet(url, "/devserver/clearfaults");
    startClient(laptop);
    ASSERT_TRUE(waitUntil([&] { return converged(expected, {laptop}); }, kConvergeMs)) << report({laptop});

    // The desktop dies while it downloads.
    httpGet(url, "/devserver/setfault?route=/core/downloadfile&stallms=30000&remaining=1");
    {
        Child& b = startClient(desktop);
        ASSERT_TRUE(waitUntil([&] { return requestCount("/core/downloadfile") >= 1; }, kConvergeMs))
            << report({desktop});
        b.signal(SIGKILL);
        EXPECT_EQ(-SIGKILL, b.wait(20000));
    }
    httpGet(url, "/devserver/clearfaults");
    startClient(desktop);
    EXPECT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});
}

// A transfer in progress does not hold the process: SIGTERM ends the client within seconds even
// while a download trickles in.
TEST_F(Processes, SigtermMidTransferEndsTheClientWithinSeconds) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    writeFile(laptop.sync() + "/large.bin", std::string(100000, 'l'));
    {
        Child& a = startClient(laptop);
        ASSERT_TRUE(waitUntil([&] { return serverTree().count("large.bin") > 0; }, kConvergeMs))
            << report({laptop});
        a.signal(SIGTERM);
        EXPECT_EQ(0, a.wait(60000)) << readFile(laptop.log());
    }
    // One byte every 100 ms: each wait is short, the whole download would take hours.
    httpGet(url, "/devserver/setfault?route=/core/downloadfile&tricklems=100");
    Child& b = startClient(desktop);
    ASSERT_TRUE(waitUntil([&] { return requestCount("/core/downloadfile") >= 1; }, kConvergeMs))
        << report({desktop});
    b.signal(SIGTERM);
    EXPECT_EQ(0, b.wait(20000)) << readFile(desktop.log());
    httpGet(url, "/devserver/clearfaults");
}

// Nor does the first login's TLS handshake, which runs before the program waits for signals:
// SIGTERM ends the client within seconds while a server sends its handshake one byte every 7
// seconds, each single wait short, the whole handshake hours long.
TEST_F(Processes, SigtermDuringTheFirstLoginsHandshakeEndsTheClientWithinSeconds) {
    Home laptop = makeHome("laptop");
    TestSupport::TrickleServer trickle(TestSupport::tlsRecordStart(), std::chrono::milliseconds(7000));
    {
        // The account's server moved to an address that trickles.
        Quillo::Sync::FSSyncDB db;
        ASSERT_TRUE(db.openDB(laptop.home + "/QuilloSyncData/client/syncclient.db", ""));
        db.setConfig("config", "url", "https://127.0.0.1:" + std::to_string(trickle.port()));
        db.closeDB();
    }
    Child& a = startClient(laptop);
    ASSERT_TRUE(waitUntil([&] { return trickle.accepted() > 0; }, 60000)) << readFile(laptop.log());
    a.signal(SIGTERM);
    EXPECT_EQ(0, a.wait(10000)) << readFile(laptop.log());
}

TEST_F(Processes, ACopyAKilledClientLeftInItsCacheIsNotTakenForANewerVersion) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    Tree expected{{"batch", kFolder}};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "batch/file-" + std::to_string(i) + ".txt";
        expected[name] = std::string(40000, static_cast<char>('a' + i));
        writeFile(laptop.sync() + "/" + name, expected[name]);
    }
    startClient(laptop);
    ASSERT_TRUE(waitUntil([&] { return converged(expected, {laptop}); }, kConvergeMs)) << report({laptop});

    // Each download takes a while, so the desktop can be killed with some files complete in its
    // cache and the cycle that fetched them never applied.
    httpGet(url, "/devserver/setfault?route=/core/downloadfile&stallms=2000");
    const std::string cache = desktop.home + "/QuilloSyncData/client/.quillocache/";
    std::vector<std::string> complete;
    auto completeInCache = [&] {
        complete.clear();
        for (const auto& entry : expected) {
            if (entry.second == kFolder || !exists(cache + entry.first))
                continue;
            try {
                if (readFile(cache + entry.first) == entry.second)
                    complete.push_back(entry.first);
            } catch (...) {
            }
        }
        return complete.size() >= 2;
    };
    {
        Child& b = startClient(desktop);
        ASSERT_TRUE(waitUntil(completeInCache, kConvergeMs)) << report({laptop, desktop});
        b.signal(SIGKILL);
        EXPECT_EQ(-SIGKILL, b.wait(20000));
    }
    httpGet(url, "/devserver/clearfaults");

    // Edited on the laptop meanwhile, each keeping its size.
    for (const std::string& name : complete) {
        expected[name] = std::string(40000, 'Z');
        writeFile(laptop.sync() + "/" + name, expected[name]);
    }
    ASSERT_TRUE(waitUntil([&] { return serverTree() == expected; }, kConvergeMs)) << report({laptop});
    startClient(desktop);
    EXPECT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});
}

// A sync folder moved away while its client was stopped: the client's next start neither makes it
// again nor lets a download make it, deletes nothing anywhere, and catches up once it is back.
TEST_F(Processes, ASyncFolderGoneAtStartUpIsNotMadeAgainAndDeletesNothing) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    writeFile(laptop.sync() + "/docs/a.txt", "a");
    writeFile(laptop.sync() + "/b.txt", "b");
    Tree expected{{"docs", kFolder}, {"docs/a.txt", "a"}, {"b.txt", "b"}};
    {
        Child& a = startClient(laptop);
        ASSERT_TRUE(waitUntil([&] { return converged(expected, {laptop}); }, kConvergeMs))
            << report({laptop});
        a.signal(SIGTERM);
        ASSERT_EQ(0, a.wait(60000)) << readFile(laptop.log());
    }
    const std::string away = laptop.home + "/QuilloSync.moved";
    ASSERT_EQ(0, std::rename(laptop.sync().c_str(), away.c_str()));

    const std::string clientLog = laptop.home + "/QuilloSyncData/client/syncclient.log";
    auto logCount = [&](const std::string& text) {
        std::string all;
        try {
            all = readFile(clientLog);
        } catch (...) {
            return 0;
        }
        int n = 0;
        for (std::string::size_type at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    // The desktop brings a file of its own that the laptop would download into a folder made anew.
    writeFile(desktop.sync() + "/while-away.txt", "w");
    expected["while-away.txt"] = "w";
    startClient(laptop);
    startClient(desktop);
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(expected, {desktop}) &&
                   logCount("Sync folder missing, nothing synced this cycle") > 0;
        },
        kConvergeMs))
        << report({laptop, desktop});
    EXPECT_FALSE(Poco::File(laptop.sync()).exists()) << report({laptop});
    EXPECT_EQ(1, logCount("Sync folder missing, not made again: " + laptop.sync())) << report({laptop});

    // Back in place, the laptop catches up at its next cycle, and its watcher works there again.
    ASSERT_EQ(0, std::rename(away.c_str(), laptop.sync().c_str()));
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});
    writeFile(laptop.sync() + "/after.txt", "after");
    EXPECT_TRUE(waitUntil([&] { return serverTree().count("after.txt") > 0; }, kConvergeMs))
        << report({laptop});
    expected["after.txt"] = "after";
    EXPECT_EQ(expected, serverTree()) << report({laptop, desktop});
}

// Occurrences of the text in the client's log file; 0 while there is none.
int clientLogCount(const std::string& home, const std::string& text) {
    std::string all;
    try {
        all = readFile(home + "/QuilloSyncData/client/syncclient.log");
    } catch (...) {
        return 0;
    }
    int n = 0;
    for (std::string::size_type at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

// The laptop renames a folder while the desktop adds a file to it, and the desktop's file reaches
// the server first: the server refuses the laptop's deletion of a folder that is not empty and
// takes the rest of the rename without it. The laptop's folder is alive again with the desktop's
// file in it and goes up so, and each file reaches the desktop with one download: nothing goes
// round again.
TEST_F(Processes, ARenameRacingAnAddIsSentAgainOnceAndFetchedOnce) {
    Home laptop = makeHome("laptop");
    Home desktop = makeHome("desktop");
    Tree expected{{"q", kFolder}, {"p", kFolder}, {"p/added-on-B.txt", "added on the desktop"}};
    Tree initial{{"p", kFolder}};
    for (int i = 0; i < 5; ++i) {
        const std::string name = "/f" + std::to_string(i) + ".txt";
        initial["p" + name] = "file " + std::to_string(i);
        expected["q" + name] = initial["p" + name];
        writeFile(laptop.sync() + "/p" + name, initial["p" + name]);
    }
    Child& a = startClient(laptop);
    startClient(desktop);
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(initial, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});

    // The laptop's scan records the rename while no client can take the lock; then the laptop stops.
    const int scansWithChanges =
        clientLogCount(laptop.home, " Changes: ") - clientLogCount(laptop.home, " Changes: 0 ");
    httpGet(url, "/devserver/setfault?route=/app/sync/lock&status=503");
    ASSERT_EQ(0, std::rename((laptop.sync() + "/p").c_str(), (laptop.sync() + "/q").c_str()));
    ASSERT_TRUE(waitUntil(
        [&] {
            return clientLogCount(laptop.home, " Changes: ") - clientLogCount(laptop.home, " Changes: 0 ") >
                   scansWithChanges;
        },
        kConvergeMs))
        << report({laptop});
    a.signal(SIGTERM);
    ASSERT_EQ(0, a.wait(60000)) << report({laptop});
    httpGet(url, "/devserver/clearfaults");

    writeFile(desktop.sync() + "/p/added-on-B.txt", "added on the desktop");
    ASSERT_TRUE(waitUntil([&] { return serverTree().count("p/added-on-B.txt") > 0; }, kConvergeMs))
        << report({desktop});
    const int endsBefore = requestCount("/app/sync/endtransaction");
    const int downloadsBefore = requestCount("/core/downloadfile");
    startClient(laptop);
    ASSERT_TRUE(waitUntil(
        [&] {
            return converged(expected, {laptop, desktop});
        },
        kConvergeMs))
        << report({laptop, desktop});
    // The folder's deletion may be tried once more before the laptop's scan has seen the folder
    // alive again.
    EXPECT_LE(clientLogCount(laptop.home, "FS END TRANSACTION FAILED"), 2) << report({laptop});
    EXPECT_LE(requestCount("/app/sync/endtransaction") - endsBefore, 4)
        << "the refused one, the rest at once without the folder's deletion, the folder alive";
    EXPECT_EQ(6, requestCount("/core/downloadfile") - downloadsBefore)
        << "the desktop's file to the laptop and each of the laptop's five to the desktop, once";
}

// The marker deleted from a sync folder that is still there: the headless client says once on
// standard error what is missing and how to go on, and an empty marker made as it says resumes.
TEST_F(Processes, AMissingMarkerIsToldOnceAndAnEmptyMarkerResumes) {
    Home laptop = makeHome("laptop");
    writeFile(laptop.sync() + "/a.txt", "a");
    Tree expected{{"a.txt", "a"}};
    startClient(laptop);
    ASSERT_TRUE(waitUntil([&] { return converged(expected, {laptop}); }, kConvergeMs)) << report({laptop});

    const std::string line = "Sync folder " + laptop.sync() +
                             " is there, but its marker file .quillosync is missing, so nothing is synced or "
                             "deleted: if this is the right folder, make an empty file .quillosync in it to "
                             "resume syncing, or reset the sync data\n";
    auto told = [&] {
        const std::string out = readFile(laptop.log());
        int n = 0;
        for (std::string::size_type at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(0, std::remove((laptop.sync() + "/.quillosync").c_str()));
    writeFile(laptop.sync() + "/while-unmarked.txt", "u");
    ASSERT_TRUE(waitUntil([&] { return told() > 0; }, kConvergeMs)) << report({laptop});

    writeFile(laptop.sync() + "/.quillosync", "");
    writeFile(laptop.sync() + "/after.txt", "after");
    expected["while-unmarked.txt"] = "u";
    expected["after.txt"] = "after";
    EXPECT_TRUE(waitUntil([&] { return converged(expected, {laptop}); }, kConvergeMs)) << report({laptop});
    EXPECT_EQ(1, told()) << report({laptop});
}

} // namespace
