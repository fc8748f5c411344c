#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Poco {
namespace Net {
class HTTPClientSession;
} // namespace Net
} // namespace Poco

namespace Quillo {

class GuardedSessionSlot;
class RequestGuard;
struct PendingLookup;

// The requests of one owner (a worker, a keep-alive) that another thread may end at once.
// cancel() closes every connection in progress; requests that start afterwards get only a short
// grace, so that a stopping owner still says goodbye to a healthy server but never waits long
// for a slow one.
class RequestCanceller {
public:
    explicit RequestCanceller(Poco::Int64 graceMs = 2000) : m_graceMs(graceMs) {}
    RequestCanceller(const RequestCanceller&) = delete;
    RequestCanceller& operator=(const RequestCanceller&) = delete;

    // Thread-safe; may be called more than once.
    void cancel();
    bool cancelled() const { return m_cancelled; }
    Poco::Int64 graceMs() const { return m_graceMs; }

private:
    friend class RequestGuard;
    void add(RequestGuard* guard);
    void remove(RequestGuard* guard);

    const Poco::Int64 m_graceMs;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::set<RequestGuard*> m_guards;
};

// Bounds one exchange in time, from before its connection is opened to the end of its reply, so
// that connect and the TLS handshake fall under the same deadline and the same cancel as the rest.
// The guard holds its own descriptor of the connection, so that ending it from the watchdog or from
// a cancelling thread never touches a descriptor the network library may have closed and the
// process reused. Ending the exchange shuts the connection down: the thread blocked in it (in
// connect, the handshake, a send or a receive) returns at once with an exception or an early end
// of the reply, and check() then tells why.
//
// A deadline in milliseconds; with a progress window the deadline moves on each time
// `windowBytes` more bytes have moved, so an exchange may take long while it keeps moving.
//
// Made on a session of openGuardedSession() before the request is sent, the guard watches the
// session's connection, and every connection the session opens while the guard lives. The
// session must outlive the guard; one guard per session at a time.
class RequestGuard {
public:
    // The deadline starts now; watch() names the connection once it exists.
    RequestGuard(const std::shared_ptr<RequestCanceller>& canceller, Poco::Int64 deadlineMs,
                 Poco::Int64 windowBytes = 0);
    // The deadline starts now and covers any connection the session opens; throws
    // Poco::InvalidArgumentException for a session that openGuardedSession() did not make.
    RequestGuard(const std::shared_ptr<RequestCanceller>& canceller, Poco::Net::HTTPClientSession& session,
                 Poco::Int64 deadlineMs, Poco::Int64 windowBytes = 0);
    // An exchange on a connection that stands already.
    RequestGuard(const std::shared_ptr<RequestCanceller>& canceller, Poco::Net::StreamSocket& socket,
                 Poco::Int64 deadlineMs, Poco::Int64 windowBytes = 0);
    ~RequestGuard();
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    // From now on the exchange runs on this socket (it must have its descriptor, connected or
    // not). Throws as check() does when the exchange has ended already.
    void watch(Poco::Net::StreamSocket& socket);
    // The address the exchange connects to: the host name looked up on a thread of its own, which
    // the exchange gives up on when it ends (a look-up that never answers, a cancel); an address
    // literal as it is. Throws Poco's exception of a failed look-up, or as check() does.
    Poco::Net::SocketAddress lookUp(const std::string& host, Poco::UInt16 port);
    // Counts bytes moved; with a progress window, enough of them move the deadline on.
    void moved(Poco::Int64 bytes);
    // Throws Poco::TimeoutException when the deadline ended the exchange (naming the host when it
    // ended a name look-up), and Poco::Net::NetException when it was cancelled.
    void check() const;
    bool ended() const;

private:
    friend class RequestCanceller;
    friend class RequestWatchdog;
    typedef std::chrono::steady_clock Clock;

    void start(Poco::Int64 deadlineMs);
    // Shuts the connection down once; `why` is kept for check().
    void end(int why);

    std::shared_ptr<RequestCanceller> m_canceller;
    GuardedSessionSlot* m_slot = nullptr;
    mutable std::mutex m_fdMutex; // between watch(), lookUp() and an end() from another thread
    int m_fd = -1;
    std::shared_ptr<PendingLookup> m_lookup; // the look-up under way
    std::string m_lookupHost;                // its host name
    std::string m_endedLookup;               // the host whose look-up the deadline ended
    const Poco::Int64 m_windowMs;
    const Poco::Int64 m_windowBytes;
    Poco::Int64 m_sinceMark = 0;
    std::atomic<int> m_ended{0};  // 0 running, 1 deadline, 2 cancelled
    Clock::time_point m_deadline; // guarded by the watchdog's mutex
};

} // namespace Quillo
