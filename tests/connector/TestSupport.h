/*
 * Gives the connector tests a scripted HTTP server on the loopback address, a capture of the root
 * logger, and helpers for account settings and reply bodies. A test builds a ScriptedServer,
 * installs routes with on() or serveProfileLogin(), points a connector at url(), and afterwards
 * reads requests() to see exactly what arrived. The server's handler threads and the test thread
 * share one State behind a mutex. Each request is recorded before its route is looked up, so
 * unrouted requests, which get a 404, still show in requests(). LogCapture swaps the root logger's
 * channel and level for its lifetime and puts both back when it is destroyed.
 */
#pragma once

#include "connector/KeyValue.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace QuilloTest {

// One request as a scripted server saw it.
struct SeenRequest {
    std::string method;
    std::string uri;  // path with query, as sent
    std::string path; // without the query
    std::map<std::string, std::string> headers;
    // Lookup is case-sensitive on the name as the client sent it, because the headers are copied
    // into a plain std::map and not kept in Poco's case-insensitive collection.
    bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        // A missing header reads as an empty string, so header() alone cannot tell absent from
        // empty; hasHeader() makes that distinction.
        return it == headers.end() ? std::string() : it->second;
    }
    std::string body;
};

// A route gets the recorded request and must write the whole response itself, usually through
// reply().
typedef std::function<void(const SeenRequest&, Poco::Net::HTTPServerResponse&)> Route;

inline void reply(Poco::Net::HTTPServerResponse& response, int status, const std::string& body,
                  const std::string& type = "text/xml") {
    // Any int is cast to Poco's status enum, so a test can send codes Poco has no name for.
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType(type);
    // The length comes from the body, so an empty body, as in the 302 replies, goes out with
    // Content-Length 0.
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

// The result and message are pasted in unescaped. For example, command("1") is the body that
// serveProfileLogin's login routes send.
inline std::string command(const std::string& result, const std::string& message = std::string()) {
    return "<?xml version=\"1.0\"?><root><command><result>" + result + "</result><message>" + message +
           "</message></command></root>";
}

// A small HTTP server on 127.0.0.1 whose replies a test writes route by route, for the cases a
// well-behaved server never produces and for checking exactly what the client sent.
class ScriptedServer {
public:
    // Port 0 lets the system pick a free port, and port() and url() report the one it picked.
    ScriptedServer() : ScriptedServer(Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0))) {}

    // The factory and every handler hold the same shared State, so recorded requests and routes
    // stay reachable from every server thread.
    explicit ScriptedServer(const Poco::Net::ServerSocket& socket) : m_state(std::make_shared<State>()) {
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        params->setMaxThreads(4);
        // With keep-alive off, the server closes the connection after each response.
        params->setKeepAlive(false);
        m_port = socket.address().port();
        m_server.reset(new Poco::Net::HTTPServer(new Factory(m_state), socket, params));
        m_server->start();
    }

    // stopAll(true) also aborts connections still in progress, so the destructor does not wait on
    // a route that is still streaming.
    ~ScriptedServer() { m_server->stopAll(true); }

    unsigned short port() const { return m_port; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(m_port);
    }

    // A later on() for the same path replaces the earlier route. The path is matched exactly
    // against the request path with its query removed.
    void on(const std::string& path, Route route) {
        Poco::FastMutex::ScopedLock lock(m_state->mutex);
        m_state->routes[path] = std::move(route);
    }

    // Replies of a logged-in profile whose name is the server's main profile.
    void serveProfileLogin(const std::string& mainProfile, const std::string& cookie = "qsession=abc123") {
        // "/" answers 200 with a plain page and no redirect, so the login stays on this server.
        on("/", [](const SeenRequest&, Poco::Net::HTTPServerResponse& r) {
            reply(r, 200, "<html/>", "text/html");
        });
        on("/core/getauthenticationinfo",
           [mainProfile](const SeenRequest&, Poco::Net::HTTPServerResponse& r) {
               reply(r, 200, "<root><info><profile>" + mainProfile + "</profile></info></root>");
           });
        // The cookie is split at its first '='. The default "qsession=abc123" is set as name
        // qsession and value abc123 with path "/", which is why the tests expect the Cookie header
        // "qsession=abc123". Without an '=', npos + 1 wraps to 0, so the name and the value are
        // both the whole string.
        auto loggedIn = [cookie](const SeenRequest&, Poco::Net::HTTPServerResponse& r) {
            const std::string::size_type eq = cookie.find('=');
            Poco::Net::HTTPCookie c(cookie.substr(0, eq), cookie.substr(eq + 1));
            c.setPath("/");
            r.addCookie(c);
            reply(r, 200, command("1"));
        };
        on("/core/loginprofile", loggedIn);
        on("/core/loginguest", loggedIn);
    }

    // Returns copies in arrival order, filtered by exact path. An empty path returns every
    // request.
    std::vector<SeenRequest> requests(const std::string& path = std::string()) const {
        Poco::FastMutex::ScopedLock lock(m_state->mutex);
        std::vector<SeenRequest> out;
        for (const SeenRequest& r : m_state->seen)
            if (path.empty() || r.path == path)
                out.push_back(r);
        return out;
    }

private:
    // Owned jointly through shared_ptr by the server object, the factory and each live handler.
    struct State {
        mutable Poco::FastMutex mutex;
        std::map<std::string, Route> routes;
        std::vector<SeenRequest> seen;
    };

    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response) override {
            SeenRequest seen;
            seen.method = request.getMethod();
            seen.uri = request.getURI();
            // Cuts at the first '?', so "/upload?appname=sync" is stored under "/upload". Without
            // a '?', find gives npos and the whole URI is kept.
            seen.path = seen.uri.substr(0, seen.uri.find('?'));
            for (const auto& h : request)
                seen.headers[h.first] = h.second;
            std::ostringstream body;
            // The body is read to its end before the lock is taken, so a slow client does not
            // block other handlers.
            Poco::StreamCopier::copyStream(request.stream(), body);
            seen.body = body.str();
            Route route;
            {
                Poco::FastMutex::ScopedLock lock(m_state->mutex);
                m_state->seen.push_back(seen);
                auto it = m_state->routes.find(seen.path);
                if (it != m_state->routes.end())
                    route = it->second;
            }
            // The route is copied out under the lock and called after the lock is released. A
            // route that streams a long reply therefore does not hold up on(), requests() or the
            // recording of other requests.
            if (route)
                route(seen, response);
            else
                reply(response, 404, "not found", "text/plain");
        }

    private:
        std::shared_ptr<State> m_state;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        // A new handler is made for each request, and the Poco server deletes it once the request
        // has been handled.
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Handler(m_state);
        }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
    unsigned short m_port = 0;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

// Collects the lines logged on the logger "root" while it lives.
class LogCapture {
public:
    // The level is raised to trace so that every message the connector logs reaches the capture,
    // whatever level the logger had.
    LogCapture() : m_channel(new Collector) {
        Poco::Logger& logger = Poco::Logger::get("root");
        m_oldChannel = logger.getChannel();
        m_oldLevel = logger.getLevel();
        logger.setChannel(m_channel);
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }
    // Each capture restores the channel and level it found. Nested captures must therefore end in
    // the reverse order of their creation, as the scoped ones in the tests do.
    ~LogCapture() {
        Poco::Logger& logger = Poco::Logger::get("root");
        logger.setChannel(m_oldChannel);
        logger.setLevel(m_oldLevel);
    }
    std::vector<std::string> lines() const { return m_channel->lines(); }
    // contains() matches a substring of any line, while hasLine() needs a line equal to the whole
    // text.
    bool contains(const std::string& text) const {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    bool hasLine(const std::string& text) const {
        for (const std::string& line : lines())
            if (line == text)
                return true;
        return false;
    }

private:
    class Collector : public Poco::Channel {
    public:
        // Only the message text is kept, without priority or source. The mutex lets lines() be
        // read while another thread logs.
        void log(const Poco::Message& msg) override {
            Poco::FastMutex::ScopedLock lock(m_mutex);
            m_lines.push_back(msg.getText());
        }
        std::vector<std::string> lines() const {
            Poco::FastMutex::ScopedLock lock(m_mutex);
            return m_lines;
        }

    private:
        mutable Poco::FastMutex m_mutex;
        std::vector<std::string> m_lines;
    };
    Poco::AutoPtr<Collector> m_channel;
    Poco::Channel::Ptr m_oldChannel;
    int m_oldLevel;
};

using TestSupport::TempDir;
using TestSupport::writeFile;

// A download that made no file reads as "", so that the comparison shows it.
inline std::string readFile(const std::string& path) {
    return TestSupport::readFileOrEmpty(path);
}

// The keys are copied into one new map, which becomes the list's only record: the account settings
// the connector is built from.
inline Quillo::KeyValueList account(const std::map<std::string, std::string>& keys) {
    Quillo::KeyValueMap map(new std::map<std::string, std::string>(keys));
    return Quillo::KeyValueList{map};
}

} // namespace QuilloTest
