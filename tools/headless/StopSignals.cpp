/*
 * Takes SIGINT and SIGTERM on a thread of its own with sigwait, records the first one under the
 * mutex, then cancels the keyring's calls, the program's canceller and the attached runner's
 * requests before writing a byte to the self-pipe and notifying waiters. The main thread waits
 * through waitForStopOrWake or readLine, which polls its input together with the pipe. With no
 * stop, the destructor sends SIGTERM itself so that join returns.
 */
#include "StopSignals.h"

#include "connector/RequestGuard.h"
#include "runner/CredentialStore.h"
#include "runner/FSAppRunner.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace Headless {

namespace {

sigset_t stopSignalSet() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the thread below exists, so that it inherits the mask as every later one does.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

} // namespace

StopSignals::StopSignals()
    : m_signals(stopSignalSet()), m_canceller(std::make_shared<Quillo::RequestCanceller>(0)) {
    // If the pipe cannot be made, both ends stay -1: readLine then polls the input alone, and a
    // stop is seen only once a byte or the end of input arrives.
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_thread = std::thread([this] { run(); });
}

StopSignals::~StopSignals() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before the destructor's own SIGTERM, so that run records it but cancels nothing.
        m_quitting = true;
        m_runner = nullptr;
    }
    // Ended without a stop signal: the thread still waits for one.
    if (!stopped())
        pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
    for (int fd : m_wake)
        if (fd >= 0)
            ::close(fd);
}

void StopSignals::run() {
    int signal = 0;
    // sigwait returns non-zero only on error; retrying keeps the thread waiting for a real signal.
    while (sigwait(&m_signals, &signal) != 0) {
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signal = signal;
    if (!m_quitting) {
        Quillo::Sync::CredentialStore::cancelAll();
        m_canceller->cancel();
        if (m_runner)
            m_runner->cancelRequests();
    }
    if (m_wake[1] >= 0) {
        const char byte = 1;
        if (::write(m_wake[1], &byte, 1) < 0) {
            // The pipe is empty and ours: a write cannot fail but for want of memory.
        }
    }
    m_seen.notify_all();
}

void StopSignals::attach(Quillo::Sync::FSAppRunner* runner) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runner = runner;
    // A stop that came before this runner was attached still cancels its requests.
    if (m_runner && m_signal != 0)
        m_runner->cancelRequests();
}

bool StopSignals::stopped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signal != 0;
}

std::string StopSignals::signalName() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_signal == SIGINT ? "SIGINT" : "SIGTERM";
}

int StopSignals::waitForStopOrWake() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_seen.wait(lock, [this] { return m_signal != 0 || m_woken; });
    // One wake() ends one wait, while a stop stays set and ends every later wait at once.
    m_woken = false;
    return m_signal;
}

void StopSignals::wake() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_seen.notify_all();
}

StopSignals::Read StopSignals::readLine(int fd, std::string& line) {
    line.clear();
    for (;;) {
        struct pollfd waits[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = ::poll(waits, m_wake[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // Checked after every poll, so a stop wins over waiting input and no byte is read once it
        // came.
        if (stopped())
            return Read::Stopped;
        char c = 0;
        // Byte by byte: nothing after the line is taken from the input.
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return Read::End;
        if (c == '\n')
            return Read::Line;
        line += c;
    }
}

} // namespace Headless
