// Whole programs: a quillo-devserver process and quillo-headless clients, each in its own home
// folder, on the programs' own schedule (a cycle comes within about 35 seconds of a change, a
// client learns of another's change at its next full cycle, two minutes on).

#include "ProcessSupport.h"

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

} // namespace
