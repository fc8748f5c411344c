/*
 * Puts a time limit and a cancel switch on network exchanges by shutting down their connection
 * from another thread. Each RequestGuard registers with one process-wide RequestWatchdog, whose
 * thread ends the guards whose deadline has passed. A guard may also register with a
 * RequestCanceller, whose cancel() ends every guard it holds. Ending keeps a reason in the guard
 * and shuts down the guard's duplicated descriptor, which wakes the blocked exchange; the exchange
 * thread then calls check() to turn the reason into an exception. Host names are looked up on
 * detached threads, so that a look-up can also be abandoned when the guard ends.
 */
#include "connector/RequestGuard.h"

#include "connector/GuardedSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <Poco/Net/IPAddress.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace Quillo {

// One thread for the whole process that ends the exchanges whose deadline has passed. It sleeps
// until the earliest deadline, so it costs nothing while no request is under way.
class RequestWatchdog {
public:
    static RequestWatchdog& instance() {
        // Built on first use and destroyed at process exit, where its destructor stops and joins
        // the thread.
        static RequestWatchdog watchdog;
        return watchdog;
    }

    void add(RequestGuard* guard, RequestGuard::Clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(m_mutex);
        guard->m_deadline = deadline;
        m_guards.insert(guard);
        // The thread starts only when the first guard arrives. The notify makes a sleeping thread
        // recompute its earliest deadline, which the new guard may have brought forward.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_wake.notify_one();
    }

    void remove(RequestGuard* guard) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the watchdog's mutex here waits out a run() pass that may be calling end() on
        // this guard, so the guard is never ended after it is gone.
        m_guards.erase(guard);
    }

    // Moves a deadline later; an earlier one is never needed, so the thread need not wake.
    void extend(RequestGuard* guard, RequestGuard::Clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(m_mutex);
        guard->m_deadline = deadline;
    }

private:
    RequestWatchdog() = default;
    ~RequestWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_quit) {
            const auto now = RequestGuard::Clock::now();
            auto next = RequestGuard::Clock::time_point::max();
            for (RequestGuard* guard : m_guards) {
                // end() runs with the watchdog's mutex held, which is why remove() in the
                // destructor keeps this pointer valid. An ended guard stays in the set until its
                // destructor removes it, and end() ignores the repeated calls.
                if (guard->m_deadline <= now)
                    guard->end(1);
                else if (guard->m_deadline < next)
                    next = guard->m_deadline;
            }
            // With no future deadline, the thread sleeps until add() or the destructor wakes it.
            if (next == RequestGuard::Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<RequestGuard*> m_guards;
    std::thread m_thread;
    bool m_quit = false;
};

// One name look-up, shared between the thread that runs it and the exchange that waits for it: an
// exchange that gives up leaves the thread to finish on its own, with nobody waiting.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::unique_ptr<Poco::Net::SocketAddress> address;
    std::unique_ptr<Poco::Exception> error;
};

namespace {

void runLookup(const std::shared_ptr<PendingLookup>& pending, const std::string& host, Poco::UInt16 port) {
    std::unique_ptr<Poco::Net::SocketAddress> address;
    std::unique_ptr<Poco::Exception> error;
    try {
        // The name is resolved here, possibly for a long time, and the exchange may stop waiting
        // meanwhile.
        address.reset(new Poco::Net::SocketAddress(host, port));
    } catch (const Poco::Exception& e) {
        // Cloned so that lookUp() can rethrow it on the exchange's thread with its own type.
        error.reset(e.clone());
    } catch (...) {
        error.reset(new Poco::Net::NetException("name look-up failed", host));
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->address = std::move(address);
    pending->error = std::move(error);
    pending->finished = true;
    pending->done.notify_all();
}

} // namespace

void RequestCanceller::cancel() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is set before the guards are ended, so guards that start afterwards see it in
    // start() and get only the grace.
    m_cancelled = true;
    for (RequestGuard* guard : m_guards)
        guard->end(2);
}

void RequestCanceller::add(RequestGuard* guard) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_guards.insert(guard);
}

void RequestCanceller::remove(RequestGuard* guard) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_guards.erase(guard);
}

RequestGuard::RequestGuard(const std::shared_ptr<RequestCanceller>& canceller, Poco::Int64 deadlineMs,
                           Poco::Int64 windowBytes)
    : m_canceller(canceller), m_windowMs(deadlineMs), m_windowBytes(windowBytes) {
    start(deadlineMs);
}

RequestGuard::RequestGuard(const std::shared_ptr<RequestCanceller>& canceller,
                           Poco::Net::HTTPClientSession& session, Poco::Int64 deadlineMs,
                           Poco::Int64 windowBytes)
    : m_canceller(canceller), m_slot(dynamic_cast<GuardedSessionSlot*>(&session)), m_windowMs(deadlineMs),
      m_windowBytes(windowBytes) {
    // The session must also be a GuardedSessionSlot, through which setGuard() below attaches this
    // guard.
    if (!m_slot)
        throw Poco::InvalidArgumentException("the session cannot open its connections under a guard");
    // Nothing is registered yet, so a failure here leaves nothing behind.
    if (session.connected())
        watch(session.socket());
    start(deadlineMs);
    m_slot->setGuard(this);
}

RequestGuard::RequestGuard(const std::shared_ptr<RequestCanceller>& canceller,
                           Poco::Net::StreamSocket& socket, Poco::Int64 deadlineMs, Poco::Int64 windowBytes)
    : RequestGuard(canceller, deadlineMs, windowBytes) {
    watch(socket);
}

void RequestGuard::start(Poco::Int64 deadlineMs) {
    Poco::Int64 ms = deadlineMs;
    if (m_canceller) {
        // Once the owner is cancelled, a new exchange gets the smaller of its deadline and the
        // grace: 30000 ms with a grace of 2000 becomes 2000 ms.
        if (m_canceller->cancelled() && m_canceller->graceMs() < ms)
            ms = m_canceller->graceMs();
        m_canceller->add(this);
    }
    RequestWatchdog::instance().add(this, Clock::now() + std::chrono::milliseconds(ms));
}

RequestGuard::~RequestGuard() {
    // Unregistered before the descriptor is closed: remove() waits out an end() in progress on the
    // watchdog's or the canceller's mutex, and after that nothing else shuts down or uses m_fd.
    if (m_slot)
        m_slot->setGuard(nullptr);
    RequestWatchdog::instance().remove(this);
    if (m_canceller)
        m_canceller->remove(this);
    std::lock_guard<std::mutex> lock(m_fdMutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void RequestGuard::watch(Poco::Net::StreamSocket& socket) {
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        // The duplicate refers to the same connection. Shutting it down stops the socket's own
        // descriptor too, while closing it never closes the socket's.
        const int fd = ::dup(socket.impl()->sockfd());
        if (fd < 0)
            throw Poco::Net::NetException("cannot watch the connection");
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
        // Ended before this connection existed: it must not get far either.
        if (m_ended != 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }
    check();
}

Poco::Net::SocketAddress RequestGuard::lookUp(const std::string& host, Poco::UInt16 port) {
    Poco::Net::IPAddress literal;
    // An address literal needs no look-up and so no thread.
    if (Poco::Net::IPAddress::tryParse(host, literal))
        return Poco::Net::SocketAddress(literal, port);
    check();
    auto pending = std::make_shared<PendingLookup>();
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        // Published under m_fdMutex so that end() can find the look-up and wake its waiter.
        m_lookup = pending;
        m_lookupHost = host;
    }
    try {
        std::thread(runLookup, pending, host, port).detach();
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        m_lookup.reset();
        throw Poco::Net::NetException("cannot look up " + host, e.what());
    }
    {
        std::unique_lock<std::mutex> lock(pending->mutex);
        // Wakes when the look-up thread finishes or end() notifies. When the exchange gives up,
        // the detached thread alone keeps the shared PendingLookup alive.
        pending->done.wait(lock, [&] { return pending->finished || m_ended != 0; });
    }
    {
        std::lock_guard<std::mutex> lock(m_fdMutex);
        m_lookup.reset();
        m_lookupHost.clear();
    }
    // If the wait stopped because the exchange ended, this throws. Reaching the lines below
    // therefore means the look-up finished and set either an error or an address.
    check();
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->error)
        pending->error->rethrow();
    return *pending->address;
}

void RequestGuard::moved(Poco::Int64 bytes) {
    if (m_windowBytes <= 0)
        return;
    m_sinceMark += bytes;
    // Surplus bytes are dropped at the reset, and a cancelled owner's exchange never gets more
    // than its grace. With a window of 65536 bytes and a deadline of 10000 ms, once 65536 bytes
    // are counted the deadline becomes 10 s from then.
    if (m_sinceMark < m_windowBytes || (m_canceller && m_canceller->cancelled()))
        return;
    m_sinceMark = 0;
    RequestWatchdog::instance().extend(this, Clock::now() + std::chrono::milliseconds(m_windowMs));
}

void RequestGuard::end(int why) {
    std::lock_guard<std::mutex> lock(m_fdMutex);
    int running = 0;
    // Only the first reason is kept; a later end() from either thread returns here.
    if (!m_ended.compare_exchange_strong(running, why))
        return;
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    if (m_lookup) {
        // Remembered so that check() names the host whose look-up the deadline interrupted.
        m_endedLookup = m_lookupHost;
        // Taken so that the waiter is either before its test of m_ended or asleep.
        std::lock_guard<std::mutex> waiting(m_lookup->mutex);
        m_lookup->done.notify_all();
    }
}

bool RequestGuard::ended() const {
    return m_ended != 0;
}

void RequestGuard::check() const {
    switch (m_ended) {
    case 1: {
        std::string host;
        {
            std::lock_guard<std::mutex> lock(m_fdMutex);
            host = m_endedLookup;
        }
        if (!host.empty())
            throw Poco::TimeoutException("no answer to the name look-up of " + host);
        // The message tells a stalled transfer under a progress window apart from an overall
        // deadline.
        throw Poco::TimeoutException(m_windowBytes > 0 ? "exchange stopped moving" : "reply took too long");
    }
    case 2:
        throw Poco::Net::NetException("request cancelled");
    default:
        break;
    }
}

} // namespace Quillo
