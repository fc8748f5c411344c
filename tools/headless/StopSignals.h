#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>

namespace Quillo {
class RequestCanceller;
namespace Sync {
class FSAppRunner;
}
} // namespace Quillo

namespace Headless {

// SIGINT and SIGTERM, taken from the program's first instruction on a thread of their own, so that
// a stop is seen whatever the main thread waits on: the keyring, a name look-up, the server, the
// password on standard input. A stop ends every such wait at once (the keyring's calls, the
// requests of the program and of its runner); the main thread, back from its wait, sees stopped()
// and ends in order.
class StopSignals {
public:
    // Blocks both signals in the calling thread and every thread started after it: construct it
    // first in main.
    StopSignals();
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The runner a stop is to reach; a stop that came already reaches it at once. Null detaches it
    // (before it is destroyed).
    void attach(Quillo::Sync::FSAppRunner* runner);
    // For the program's own requests (the account test of --set-account).
    const std::shared_ptr<Quillo::RequestCanceller>& requestCanceller() const { return m_canceller; }

    bool stopped();
    // "SIGINT" or "SIGTERM" once a stop came.
    std::string signalName();
    // The stop signal once one came, or 0 when wake() was called first.
    int waitForStopOrWake();
    // Ends the current (or the next) waitForStopOrWake without a stop.
    void wake();

    enum class Read { Line, End, Stopped };
    // One line from the descriptor, without its line end; End when the input ends before a line
    // end (what was read is in `line`), Stopped when a stop came first.
    Read readLine(int fd, std::string& line);

private:
    void run();

    sigset_t m_signals;
    std::shared_ptr<Quillo::RequestCanceller> m_canceller;
    int m_wake[2] = {-1, -1}; // readable once a stop came
    std::mutex m_mutex;
    std::condition_variable m_seen;
    int m_signal = 0;
    bool m_woken = false;
    bool m_quitting = false;
    Quillo::Sync::FSAppRunner* m_runner = nullptr;
    std::thread m_thread; // last: it starts once the members above are ready
};

} // namespace Headless
