// Whole programs: a quillo-devserver process and quillo-headless clients, each in its own home
// folder, on the programs' own schedule (a cycle comes within about 35 seconds of a change, a
// client learns of another's change at its next full cycle, two minutes on).

#include "Harness.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QUILLO_HEADLESS_BIN
#error "QUILLO_HEADLESS_BIN must name the quillo-headless program"
#endif
#ifndef QUILLO_DEVSERVER_BIN
#error "QUILLO_DEVSERVER_BIN must name the quillo-devserver program"
#endif

extern char** environ;

using namespace E2E;

namespace {

const int kConvergeMs = 420000;

// A child process with its standard output and error in a file and, optionally, one text on its
// standard input. Killed (SIGKILL) if still running when the object goes.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::string& home, const std::string& outputFile,
          const std::string& input = std::string()) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "HOME=", 5) != 0)
                env.push_back(*e);
        env.push_back("HOME=" + home);
        int in[2];
        if (::pipe(in) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(in[0]);
            ::close(in[1]);
            ::chdir(home.c_str());
            std::vector<char*> argv, envp;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (const std::string& e : env)
                envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
            m_input = false;
        ::close(in[1]);
    }
    ~Child() {
        if (m_pid > 0 && !m_done) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int number) { ::kill(m_pid, number); }
    // The exit code, -signal when killed, or -1000 when still running at the deadline.
    int wait(int timeoutMs) {
        if (m_done)
            return m_code;
        waitUntil([&] {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
                return false;
            m_done = true;
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }, timeoutMs);
        return m_done ? m_code : -1000;
    }
    bool running() { return wait(0) == -1000; }

private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_code = 0;
    bool m_input = true;
};

std::string httpGet(const std::string& base, const std::string& pathAndQuery) {
    Poco::URI uri(base);
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    return body;
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDesktopSession())
            GTEST_SKIP() << "needs a D-Bus session with a Secret Service for the account password: run under "
                            "scripts/with-desktop.sh (DBUS_SESSION_BUS_ADDRESS unset, QUILLO_IN_DESKTOP not 1)";
        temp.reset(new TempFolder("e2e-proc"));
        storage = temp->path() + "/server";
        writeFile(temp->path() + "/accounts", "alice:secret\n");
        server.reset(new Child({QUILLO_DEVSERVER_BIN, "--storage", storage, "--accounts-file",
                                temp->path() + "/accounts", "--enable-faults", "--lock-lapse", "150"},
                               temp->path(), temp->path() + "/server.out"));
        ASSERT_TRUE(waitUntil([&] {
            std::string out;
            try {
                out = readFile(temp->path() + "/server.out");
            } catch (...) {
                return false;
            }
            const std::string::size_type at = out.find("listening on ");
            const std::string::size_type end = out.find('\n', at);
            if (at == std::string::npos || end == std::string::npos)
                return false;
            url = out.substr(at + 13, end - at - 13);
            return true;
        }, 20000)) << "the devserver did not start";
    }

    void TearDown() override {
        clients.clear();
        if (server) {
            server->signal(SIGTERM);
            server->wait(20000);
        }
        server.reset();
        temp.reset();
    }

    struct Home {
        std::string home;
        std::string sync() const { return home + "/QuilloSync"; }
        std::string log() const { return home + "/headless.out"; }
    };

    // A home with the account stored through the program's own --set-account.
    Home makeHome(const std::string& name) {
        Home h{temp->path() + "/" + name};
        Poco::File(h.home).createDirectories();
        Child setter({QUILLO_HEADLESS_BIN, "--set-account", url, "alice", "--friendly", name}, h.home, h.log(),
                     "secret\n");
        const int code = setter.wait(60000);
        EXPECT_EQ(0, code) << readFile(h.log());
        return h;
    }

    Child& startClient(const Home& h) {
        clients.emplace_back(new Child({QUILLO_HEADLESS_BIN}, h.home, h.log()));
        return *clients.back();
    }

    Tree serverTree() const { return snapshot(storage + "/alice/files"); }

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

    int requestCount(const std::string& route) {
        const std::string body = httpGet(url, "/devserver/requestcount?route=" + route);
        const std::string::size_type at = body.find("<count>");
        return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 7);
    }

    std::unique_ptr<TempFolder> temp;
    std::string storage;
    std::string url;
    std::unique_ptr<Child> server;
    std::vector<std::unique_ptr<Child>> clients;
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
    EXPECT_TRUE(waitUntil([&] { return converged(expected, {laptop, desktop}); }, kConvergeMs))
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
    EXPECT_TRUE(waitUntil([&] { return converged(expected, {laptop, desktop}); }, kConvergeMs))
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

} // namespace
