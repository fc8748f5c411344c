/*
 * Runs a Poco HTTP server on a system-chosen loopback port whose handler records each request and
 * answers it with the current scripted reply. The server, its factory and every handler share one
 * State through a shared_ptr. setReply and requests() on the test thread and handleRequest on pool
 * threads all touch that State under its mutex. Each handler copies the reply out under the lock,
 * so a later setReply affects only later requests.
 */
#include "ScriptedHttpServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <ostream>
#include <sstream>

namespace QuilloTest {

// Every access to reply and requests holds mutex; it is mutable so that the const requests() can
// lock it.
struct ScriptedHttpServer::State {
    mutable std::mutex mutex;
    Reply reply;
    std::vector<Request> requests;
};

namespace {

class ScriptedHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ScriptedHandler(std::shared_ptr<ScriptedHttpServer::State> state) : m_state(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        ScriptedHttpServer::Request seen;
        seen.method = request.getMethod();
        seen.uri = request.getURI();
        seen.contentType = request.has("Content-Type") ? request.get("Content-Type") : std::string();
        std::ostringstream body;
        // The body is read to its end before anything is recorded or sent, so a recorded Request
        // holds the whole body.
        Poco::StreamCopier::copyStream(request.stream(), body);
        seen.body = body.str();
        ScriptedHttpServer::Reply reply;
        {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            m_state->requests.push_back(seen);
            reply = m_state->reply;
        }
        // This is the number of bytes actually written. For example, a 10-byte body with padding
        // 65536 gives 65546, which is declared when declaredLength is -1.
        const std::int64_t realLength = static_cast<std::int64_t>(reply.body.size()) + reply.padding;
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        response.setContentType(reply.contentType);
        response.setKeepAlive(false);
        // With -2 the response is neither chunked nor given a length, and keep-alive is off, so
        // the client finds the end of the body only when the connection closes.
        if (reply.declaredLength == -2) {
            response.setChunkedTransferEncoding(false);
            response.setContentLength(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
        } else {
            response.setContentLength64(reply.declaredLength == -1 ? realLength : reply.declaredLength);
        }
        std::ostream& out = response.send();
        std::size_t sent = 0;
        // For example, with holdAfter 4 and a 10-byte body, 4 bytes are flushed, the callback runs
        // on this handler thread, and then the remaining 6 follow.
        if (reply.beforeRest) {
            sent = std::min(reply.holdAfter, reply.body.size());
            out.write(reply.body.data(), static_cast<std::streamsize>(sent));
            out.flush();
            reply.beforeRest();
        }
        out.write(reply.body.data() + sent, static_cast<std::streamsize>(reply.body.size() - sent));
        const std::string block(65536, ' ');
        // Padding goes out in blocks of at most 65536 spaces, and the loop stops early once the
        // stream fails.
        for (std::int64_t left = reply.padding; left > 0 && out;) {
            const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size()));
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }

private:
    std::shared_ptr<ScriptedHttpServer::State> m_state;
};

class ScriptedFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit ScriptedFactory(std::shared_ptr<ScriptedHttpServer::State> state) : m_state(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new ScriptedHandler(m_state);
    }

private:
    std::shared_ptr<ScriptedHttpServer::State> m_state;
};

} // namespace

ScriptedHttpServer::ScriptedHttpServer() : m_state(std::make_shared<State>()) {
    // Port 0 lets the system pick a free port, and port() reads back the bound one.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
    params->setKeepAlive(false);
    params->setMaxThreads(4);
    m_pool.reset(new Poco::ThreadPool(2, 4));
    m_server.reset(new Poco::Net::HTTPServer(new ScriptedFactory(m_state), *m_pool, socket, params));
    m_server->start();
}

// Connections are stopped and aborted before the pool is joined, so no handler still runs when the
// pool is destroyed.
ScriptedHttpServer::~ScriptedHttpServer() {
    m_server->stopAll(true);
    m_server.reset();
    m_pool->joinAll();
}

void ScriptedHttpServer::setReply(const Reply& reply) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->reply = reply;
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->requests;
}

unsigned short ScriptedHttpServer::port() const {
    return m_server->port();
}

std::string ScriptedHttpServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

} // namespace QuilloTest
