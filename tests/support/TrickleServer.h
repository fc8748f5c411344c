#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// A TCP server on a free loopback port that answers every connection with `bytes`, one byte at a
// time with `pause` between them, and then holds the connection open in silence: a peer whose
// every single wait is short but whose whole answer never comes. What the client sends is left
// unread. Stopping (the destructor) ends every connection at once.
class TrickleServer {
public:
    TrickleServer(const std::string& bytes, std::chrono::milliseconds pause)
        : m_bytes(bytes), m_pause(pause), m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)),
          m_acceptor([this] { acceptLoop(); }) {}

    ~TrickleServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_wake.notify_all();
        }
        m_acceptor.join();
        for (std::thread& t : m_senders)
            t.join();
    }

    TrickleServer(const TrickleServer&) = delete;
    TrickleServer& operator=(const TrickleServer&) = delete;

    unsigned short port() const { return m_listener.address().port(); }
    // Connections accepted so far.
    int accepted() const { return m_accepted; }

private:
    void acceptLoop() {
        while (!stopping()) {
            if (!m_listener.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ))
                continue;
            Poco::Net::StreamSocket peer = m_listener.acceptConnection();
            ++m_accepted;
            m_senders.emplace_back([this, peer]() mutable { trickle(peer); });
        }
    }

    void trickle(Poco::Net::StreamSocket peer) {
        try {
            for (char byte : m_bytes) {
                peer.sendBytes(&byte, 1);
                if (waitForStop(m_pause))
                    break;
            }
            waitForStop(std::chrono::hours(24));
        } catch (...) {
            // The client went away; nothing more to send.
        }
        peer.close();
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }

    // True once the server is stopping; otherwise waits `pause` first.
    bool waitForStop(std::chrono::milliseconds pause) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, pause, [this] { return m_stopping; });
    }

    const std::string m_bytes;
    const std::chrono::milliseconds m_pause;
    Poco::Net::ServerSocket m_listener;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::atomic<int> m_accepted{0};
    std::vector<std::thread> m_senders; // touched by the accepting thread only, until it is joined
    std::thread m_acceptor;             // last: it starts once the members above are ready
};

// A loopback port that is listened on but never accepts: with its queue of waiting connections
// full, the kernel drops further connection attempts, so a connect to it waits until it gives up.
class FullListener {
public:
    FullListener() : m_listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0) {
        // A queue of length 0 still takes one connection; that one fills it.
        m_filler.connect(m_listener.address(), Poco::Timespan(5, 0));
    }
    unsigned short port() const { return m_listener.address().port(); }

private:
    Poco::Net::ServerSocket m_listener;
    Poco::Net::StreamSocket m_filler;
};

// The start of a TLS handshake record as a server sends it, followed by as much of the record's
// declared length as the pause lets through: enough for a client to go on waiting for the rest.
inline std::string tlsRecordStart() {
    std::string bytes = {'\x16', '\x03', '\x03', '\x40', '\x00', '\x02', '\x00', '\x3f', '\xfc'};
    bytes += std::string(4096, '\0');
    return bytes;
}

} // namespace TestSupport
