/*
 * Builds a test web server that answers every request with one fixed redirect after a delay. The
 * constructor binds a loopback socket to port 0, so the system picks a free port, and then starts
 * a Poco HTTPServer. For each request the Factory makes a Handler bound to the owner. The handler
 * counts the request, waits up to delayMs on the shared condition variable, and then counts and
 * sends the redirect with an empty body. The destructor raises m_stopping and wakes every waiting
 * handler. Those handlers return without answering, so answers() can end below requests().
 */
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace TestSupport {

// A web server on a free loopback port that answers every request with one redirect to
// `location`, each answer `delayMs` after its request, and counts the requests and the answers.
// Stopping (the destructor) cuts every wait short.
class RedirectServer {
public:
    RedirectServer(int status, const std::string& location, int delayMs = 0)
        : m_status(status), m_location(location), m_delayMs(delayMs) {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        // The port is read before start, so baseUrl() is valid as soon as construction ends.
        m_port = socket.address().port();
        m_server.reset(
            new Poco::Net::HTTPServer(new Factory(*this), socket, new Poco::Net::HTTPServerParams));
        m_server->start();
    }
    ~RedirectServer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // m_stopping is set under the mutex, so a handler cannot check it and then start
            // waiting after the notify has already gone out.
            m_stopping = true;
        }
        m_wake.notify_all();
        // This runs only after the handlers are woken; with true it also aborts open connections.
        m_server->stopAll(true);
    }
    RedirectServer(const RedirectServer&) = delete;
    RedirectServer& operator=(const RedirectServer&) = delete;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int requests() const { return m_requests; }
    int answers() const { return m_answers; }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(RedirectServer& owner) : m_owner(owner) {}
        void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
            ++m_owner.m_requests;
            {
                std::unique_lock<std::mutex> lock(m_owner.m_mutex);
                // The predicate ends the wait early on stop. With delayMs 0 the wait returns at
                // once, and the redirect goes out immediately.
                m_owner.m_wake.wait_for(lock, std::chrono::milliseconds(m_owner.m_delayMs),
                                        [this] { return m_owner.m_stopping; });
                if (m_owner.m_stopping)
                    return;
            }
            ++m_owner.m_answers;
            // The status is any int the test passed, for example 302 or 307, cast to Poco's enum.
            response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(m_owner.m_status));
            response.set("Location", m_owner.m_location);
            response.setContentLength(0);
            response.send();
        }

    private:
        RedirectServer& m_owner;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(RedirectServer& owner) : m_owner(owner) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(m_owner);
        }

    private:
        RedirectServer& m_owner;
    };

    const int m_status;
    const std::string m_location;
    const int m_delayMs;
    unsigned short m_port = 0;
    // These counters are atomic because handlers bump them on server threads while the test reads
    // them.
    std::atomic<int> m_requests{0};
    std::atomic<int> m_answers{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

} // namespace TestSupport
