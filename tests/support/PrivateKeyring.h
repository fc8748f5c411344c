/*
 * Runs a D-Bus session of its own through dbus-run-session, whose bash script starts an unlocked
 * keyring daemon with its data under the temp folder. The script waits until the secrets name has
 * an owner, writes the bus address and the daemon's pid to session.txt, then idles until a stop
 * file appears. The constructor polls that file and parses both values. freeze signals the
 * daemon's pid directly. The destructor creates the stop file and reaps the session.
 */
#pragma once

// A private D-Bus session bus with an unlocked keyring of its own, which a test may stop
// (SIGSTOP) without touching the one the other tests use. Programs reach it through env().

#include "tests/support/Files.h"
#include "tests/support/Spawn.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>

namespace TestSupport {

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
        SpawnOptions options;
        options.env = {{"XDG_DATA_HOME", m_folder.path()}, {"QUILLO_KEYRING_STOP", m_folder.file("stop")}};
        options.output = m_folder.file("session.txt");
        m_pid = spawn({"/usr/bin/dbus-run-session", "--", "/bin/bash", "-c", script}, options);
        waitUntil(
            [this] {
                // KEYRING= is printed only after the bus check passed, so once it appears, BUS= is
                // already in the file.
                return readFileOrEmpty(m_folder.file("session.txt")).find("KEYRING=") != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10));
        const std::string text = readFileOrEmpty(m_folder.file("session.txt"));
        m_bus = valueAfter(text, "BUS=");
        const std::string keyring = valueAfter(text, "KEYRING=");
        // With no pid, -1 makes ready() false.
        m_keyring = keyring.empty() ? -1 : std::stoi(keyring);
    }
    ~PrivateKeyring() {
        // The stop file ends the script's idle loop; waitpid then blocks until the whole session
        // has exited.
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
    // Takes the text after key up to the next newline. For example, "KEYRING=4242\n" gives "4242".
    // A missing key gives "", and a missing newline gives the rest of the text.
    static std::string valueAfter(const std::string& text, const std::string& key) {
        const std::string::size_type at = text.find(key);
        if (at == std::string::npos)
            return std::string();
        const std::string::size_type from = at + key.size();
        return text.substr(from, text.find('\n', from) - from);
    }

    // m_folder is declared first, so it exists before the constructor's script uses it, and it is
    // removed only after the destructor's waitpid.
    TempDir m_folder;
    pid_t m_pid = -1;
    std::string m_bus;
    pid_t m_keyring = -1;
};

} // namespace TestSupport
