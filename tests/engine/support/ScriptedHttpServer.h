#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
} // namespace Poco

namespace QuilloTest {

// A minimal HTTP server on a free loopback port that answers every request with one scripted
// reply and remembers what it was asked. For replies the devserver cannot make: a body of a
// given size with or without a declared length, a declared length that differs from the body.
class ScriptedHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string contentType = "text/xml";
        std::string body;
        // Filler bytes sent after `body` (spaces), so that large replies need not be built first.
        std::int64_t padding = 0;
        // Content-Length to declare: -1 the real length, -2 none (the body ends when the
        // connection closes).
        std::int64_t declaredLength = -1;
        // With `beforeRest`: the first `holdAfter` bytes of `body` go out, then `beforeRest` is
        // called, then the rest follows; a reply that the client must read as it arrives.
        std::size_t holdAfter = 0;
        std::function<void()> beforeRest;
    };
    struct Request {
        std::string method;
        std::string uri; // request target as sent: path and encoded query
        std::string contentType;
        std::string body;
    };

    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    void setReply(const Reply& reply);
    std::vector<Request> requests() const;
    unsigned short port() const;
    std::string baseUrl() const; // "http://127.0.0.1:PORT"

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<Poco::ThreadPool> m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

} // namespace QuilloTest
