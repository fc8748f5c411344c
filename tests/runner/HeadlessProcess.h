#pragma once

// quillo-headless as a process that a test can signal and whose end it can wait for, and a
// private session bus with a keyring of its own that a test may stop without touching the one
// the other tests use.

#include "tests/runner/RunnerOpsSupport.h"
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

// A D-Bus session bus with an unlocked keyring that only this test talks to.
class PrivateKeyring {
public:
    PrivateKeyring() {
        const std::string script =
            "echo -n quillo-test | gnome-keyring-daemon --foreground --unlock --components=secrets "
            ">/dev/null 2>&1 & k=$!\n"
            "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
            "sleep 0.1; done\n"
            "echo \"BUS=$DBUS_SESSION_BUS_ADDRESS\"; echo \"KEYRING=$k\"\n"
            "while [ ! -e \"$QUILLO_KEYRING_STOP\" ]; do sleep 0.2; done\n"
            "kill -CONT $k; kill $k; wait\n";
        TestSupport::SpawnOptions options;
        options.env = {{"XDG_DATA_HOME", m_folder.path()}, {"QUILLO_KEYRING_STOP", m_folder.file("stop")}};
        options.output = m_folder.file("session.txt");
        m_pid = TestSupport::spawn({"/usr/bin/dbus-run-session", "--", "/bin/bash", "-c", script}, options);
        waitUntil([this] { return contains(readFile(m_folder.file("session.txt")), "KEYRING="); }, 20000);
        const std::string text = readFile(m_folder.file("session.txt"));
        m_bus = valueAfter(text, "BUS=");
        const std::string keyring = valueAfter(text, "KEYRING=");
        m_keyring = keyring.empty() ? -1 : std::stoi(keyring);
    }
    ~PrivateKeyring() {
        writeFile(m_folder.file("stop"), "");
        ::waitpid(m_pid, nullptr, 0);
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    bool ready() const { return !m_bus.empty() && m_keyring > 0; }
    std::map<std::string, std::string> env() const { return {{"DBUS_SESSION_BUS_ADDRESS", m_bus}}; }
    // The keyring stops answering (SIGSTOP), or answers again.
    void freeze(bool frozen) { ::kill(m_keyring, frozen ? SIGSTOP : SIGCONT); }

private:
    static std::string valueAfter(const std::string& text, const std::string& key) {
        const std::string::size_type at = text.find(key);
        if (at == std::string::npos)
            return std::string();
        const std::string::size_type from = at + key.size();
        return text.substr(from, text.find('\n', from) - from);
    }

    TempDir m_folder;
    pid_t m_pid = -1;
    std::string m_bus;
    pid_t m_keyring = -1;
};

} // namespace RunnerTest
