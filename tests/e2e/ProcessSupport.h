/*
 * Runs the shipped programs as child processes. Child wraps a spawned process with its own home
 * and working folder, output captured in a file, optional standard input, and reaping through
 * waitpid. ProcessFixture skips without a desktop session. Otherwise it writes an accounts file,
 * starts the devserver and polls its output for the listening line to learn its URL. makeHome
 * stores the account with headless --set-account, feeding the password on standard input, and
 * startClient then runs headless in that home. TearDown kills the clients before asking the server
 * to end.
 */
#pragma once

// Whole programs as child processes: a quillo-devserver process with the account "alice", and
// homes whose account the headless program stores, for tests that run the shipped programs.

#include "Harness.h"
#include "tests/support/Spawn.h"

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

namespace E2E {

// A child process with its standard output and error in a file and, optionally, one text on its
// standard input. Killed (SIGKILL) if still running when the object goes.
class Child {
public:
    // The given env is copied and HOME is always replaced by the home folder, which is also the
    // working folder.
    Child(const std::vector<std::string>& args, const std::string& home, const std::string& outputFile,
          const std::string& input = std::string(), const std::map<std::string, std::string>& env = {}) {
        TestSupport::SpawnOptions options;
        options.env = env;
        options.env["HOME"] = home;
        options.folder = home;
        options.output = outputFile;
        options.input = input;
        m_pid = TestSupport::spawn(args, options);
    }
    ~Child() {
        // A process already reaped by wait is not signalled again; waitpid after SIGKILL reaps it.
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
        // Polls waitpid without blocking; once reaped, the code is cached so later calls return
        // it.
        waitUntil(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return false;
                m_done = true;
                // Example: exit status 3 gives 3; death by SIGTERM (15) gives -15.
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return true;
            },
            timeoutMs);
        return m_done ? m_code : -1000;
    }
    // Any recorded exit code means not running; only the -1000 sentinel means still running.
    bool running() { return wait(0) == -1000; }

private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_code = 0;
};

// A single plain GET whose body is returned whatever the status.
inline std::string httpGet(const std::string& base, const std::string& pathAndQuery) {
    Poco::URI uri(base);
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, pathAndQuery);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    return body;
}

class ProcessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDesktopSession())
            GTEST_SKIP()
                << "needs a D-Bus session with a Secret Service for the account password: run under "
                   "scripts/with-desktop.sh (DBUS_SESSION_BUS_ADDRESS unset, QUILLO_IN_DESKTOP not 1)";
        temp.reset(new TempFolder("e2e-proc"));
        storage = temp->path() + "/server";
        writeFile(temp->path() + "/accounts", "alice:secret\n");
        // The lock lapse here is 150, as a command-line option, while the in-process harness uses
        // 30.
        server.reset(new Child({QUILLO_DEVSERVER_BIN, "--storage", storage, "--accounts-file",
                                temp->path() + "/accounts", "--enable-faults", "--lock-lapse", "150"},
                               temp->path(), temp->path() + "/server.out"));
        ASSERT_TRUE(waitUntil(
            [&] {
                std::string out;
                try {
                    out = readFile(temp->path() + "/server.out");
                } catch (...) {
                    return false;
                }
                // A missing marker gives npos, and find from npos also gives npos, so both cases
                // reach the check below.
                const std::string::size_type at = out.find("listening on ");
                const std::string::size_type end = out.find('\n', at);
                if (at == std::string::npos || end == std::string::npos)
                    return false;
                // 13 is the length of "listening on ", so url is the rest of that line up to the
                // newline.
                url = out.substr(at + 13, end - at - 13);
                return true;
            },
            20000))
            << "the devserver did not start";
    }

    void TearDown() override {
        // Destroying the clients SIGKILLs any still running before the server is asked to end with
        // SIGTERM.
        clients.clear();
        if (server) {
            server->signal(SIGTERM);
            // Waits up to 20 s for the server to exit; if it is still running, reset kills it.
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
        // The password goes in on standard input, ending with a newline, and the program's output
        // goes to the home's headless.out.
        Child setter({QUILLO_HEADLESS_BIN, "--set-account", url, "alice", "--friendly", name}, h.home,
                     h.log(), "secret\n");
        const int code = setter.wait(60000);
        // EXPECT rather than ASSERT, so the home is returned even when storing the account failed;
        // the output is shown in that case.
        EXPECT_EQ(0, code) << readFile(h.log());
        return h;
    }

    Child& startClient(const Home& h) {
        // Held by unique_ptr, so the returned reference survives later clients being added.
        clients.emplace_back(new Child({QUILLO_HEADLESS_BIN}, h.home, h.log()));
        return *clients.back();
    }

    Tree serverTree() const { return snapshot(storage + "/alice/files"); }

    int requestCount(const std::string& route) {
        const std::string body = httpGet(url, "/devserver/requestcount?route=" + route);
        const std::string::size_type at = body.find("<count>");
        // -1 when the body has no "<count>" tag; otherwise atoi reads the digits after the
        // 7-character tag.
        return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 7);
    }

    std::unique_ptr<TempFolder> temp;
    std::string storage;
    std::string url;
    std::unique_ptr<Child> server;
    std::vector<std::unique_ptr<Child>> clients;
};

} // namespace E2E
