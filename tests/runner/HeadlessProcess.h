#pragma once

// quillo-headless as a process that a test can signal and whose end it can wait for, and the
// private session bus with a keyring of its own that a test may stop.

#include "tests/runner/RunnerOpsSupport.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/Spawn.h"

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef QUILLO_HEADLESS_BIN
#error "QUILLO_HEADLESS_BIN must name the quillo-headless program"
#endif

namespace RunnerTest {

class HeadlessProcess {
public:
    HeadlessProcess(const std::string& home, const std::vector<std::string>& args,
                    const std::string& input = "", std::map<std::string, std::string> env = {})
        : m_output(home + "/headless-output-" + std::to_string(++runs()) + ".txt") {
        env["HOME"] = home;
        std::vector<std::string> argv{QUILLO_HEADLESS_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        TestSupport::SpawnOptions options;
        options.env = env;
        options.folder = home;
        options.output = m_output;
        options.input = input;
        m_pid = TestSupport::spawn(argv, options);
    }
    ~HeadlessProcess() {
        if (!m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    HeadlessProcess(const HeadlessProcess&) = delete;
    HeadlessProcess& operator=(const HeadlessProcess&) = delete;

    void signal(int number) { ::kill(m_pid, number); }

    // True once the process has ended; false when it still runs after `limit`.
    bool endsWithin(std::chrono::milliseconds limit) {
        return waitUntil(
            [this] {
                int status = 0;
                if (!m_ended && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_ended = true;
                    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return m_ended;
            },
            static_cast<int>(limit.count()));
    }
    int exitCode() const { return m_exitCode; }
    // Standard output and standard error together.
    std::string output() const { return readFile(m_output); }

private:
    static int& runs() {
        static int count = 0;
        return count;
    }

    std::string m_output;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_exitCode = -1;
};

using TestSupport::PrivateKeyring;

} // namespace RunnerTest
