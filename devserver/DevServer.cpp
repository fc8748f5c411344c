#include "devserver/DevServer.h"

#include "devserver/DevApp.h"
#include "devserver/DevServerCore.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>

namespace QuilloDev {

namespace {

// Every server thread waits on one connection. A peer that sends its request head a byte at a
// time would keep its thread as long as it likes, and enough of them would leave no thread for
// anyone else: so a connection gets a fixed time, counted from its accept, for its request line
// and header fields. A connection past its time is shut down, which ends the thread's wait at
// once, also for connections still queued for a thread.
class HeaderDeadlines {
public:
    typedef std::chrono::steady_clock Clock;

    HeaderDeadlines() : m_thread([this] { run(); }) {}
    ~HeaderDeadlines() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void arm(const Poco::Net::StreamSocket& socket, std::chrono::milliseconds allowed) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy keeps the descriptor open, so the number shut down later is still this socket.
        m_pending[socket.impl()] = Entry{Clock::now() + allowed, socket};
    }
    void disarm(const Poco::Net::StreamSocket& socket) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.erase(socket.impl());
    }

private:
    struct Entry {
        Clock::time_point deadline;
        Poco::Net::StreamSocket socket;
    };

    void run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            const Clock::time_point now = Clock::now();
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->second.deadline > now) {
                    ++it;
                    continue;
                }
                // The raw shutdown only ends the waits on the descriptor; a TLS session's state is
                // left to its own thread.
                ::shutdown(it->second.socket.impl()->sockfd(), SHUT_RDWR);
                it = m_pending.erase(it);
            }
        }
        m_pending.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<const Poco::Net::SocketImpl*, Entry> m_pending;
    std::thread m_thread;
};

class HeaderDeadlineFilter : public Poco::Net::TCPServerConnectionFilter {
public:
    HeaderDeadlineFilter(HeaderDeadlines& deadlines, std::chrono::milliseconds allowed)
        : m_deadlines(deadlines), m_allowed(allowed) {}
    bool accept(const Poco::Net::StreamSocket& socket) override {
        m_deadlines.arm(socket, m_allowed);
        return true;
    }

private:
    HeaderDeadlines& m_deadlines;
    std::chrono::milliseconds m_allowed;
};

class CoreHandler : public Poco::Net::HTTPRequestHandler {
public:
    CoreHandler(DevServerCore& core, HeaderDeadlines& deadlines, std::chrono::milliseconds nextHead)
        : m_core(core), m_deadlines(deadlines), m_nextHead(nextHead) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
        // The head is complete: a slow body (an upload) is bounded by the receive time-out instead.
        if (impl)
            m_deadlines.disarm(impl->socket());
        m_core.handle(request, response);
        // A kept-alive connection waits for its next request head on the same terms.
        if (impl && response.getKeepAlive())
            m_deadlines.arm(impl->socket(), m_nextHead);
    }

private:
    DevServerCore& m_core;
    HeaderDeadlines& m_deadlines;
    std::chrono::milliseconds m_nextHead;
};

class CoreHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    CoreHandlerFactory(DevServerCore& core, HeaderDeadlines& deadlines, std::chrono::milliseconds nextHead)
        : m_core(core), m_deadlines(deadlines), m_nextHead(nextHead) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new CoreHandler(m_core, m_deadlines, m_nextHead);
    }

private:
    DevServerCore& m_core;
    HeaderDeadlines& m_deadlines;
    std::chrono::milliseconds m_nextHead;
};

// Listens without sharing the port: with port sharing a second server on a busy port would take
// half of the first one's connections to storage of its own.
void bindAndListen(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address) {
    try {
        socket.bind(address, true, false);
        socket.listen(64);
    } catch (const Poco::Net::NetException& e) {
        if (e.code() == EADDRINUSE)
            throw Poco::Net::NetException("cannot listen on " + address.toString() +
                                          ": the port is already in use (is another server running there?)");
        throw;
    }
}

const int MAX_THREADS = 64;
const int KEEP_ALIVE_SECONDS = 10;

} // namespace

struct DevServer::Impl {
    explicit Impl(const DevServerOptions& o) : options(o), core(o) {}

    DevServerOptions options;
    DevServerCore core;
    std::mutex mutex;
    std::unique_ptr<HeaderDeadlines> deadlines;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
    unsigned short port = 0;
    bool secure = false;
    bool syncMounted = false;
};

DevServer::DevServer(const DevServerOptions& options) : m_impl(new Impl(options)) {}

DevServer::~DevServer() {
    stop();
}

void DevServer::start() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (m_impl->server)
        return;
    const DevServerOptions& o = m_impl->options;
    m_impl->core.prepareStorage();
    if (!m_impl->syncMounted) {
        std::shared_ptr<DevApp> sync(createSyncApp(o, m_impl->core.diskSpace()).release());
        if (sync)
            m_impl->core.mountApp("sync", sync);
        m_impl->syncMounted = true;
    }
    // An account left inside the end of a transaction is mended before the port opens.
    m_impl->core.openAccounts();

    const Poco::Net::SocketAddress address(o.host, o.port);
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    m_impl->secure = !o.certFile.empty() && !o.keyFile.empty();
    if (m_impl->secure) {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::SERVER_USE, o.keyFile, o.certFile, "", Poco::Net::Context::VERIFY_NONE, 9,
            false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        socket.reset(new Poco::Net::SecureServerSocket(context));
    } else {
        socket.reset(new Poco::Net::ServerSocket);
    }
    bindAndListen(*socket, address);
    m_impl->core.setSecure(m_impl->secure);

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(MAX_THREADS);
    params->setMaxQueued(256);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(KEEP_ALIVE_SECONDS, 0));
    params->setTimeout(Poco::Timespan(60, 0));
    params->setServerName("quillo-devserver");

    const std::chrono::milliseconds headAllowed(o.requestHeadTimeoutMs);
    m_impl->deadlines.reset(new HeaderDeadlines);
    m_impl->pool.reset(new Poco::ThreadPool(2, MAX_THREADS + 2));
    m_impl->server.reset(new Poco::Net::HTTPServer(
        new CoreHandlerFactory(m_impl->core, *m_impl->deadlines,
                               std::chrono::seconds(KEEP_ALIVE_SECONDS) + headAllowed),
        *m_impl->pool, *socket, params));
    m_impl->server->setConnectionFilter(new HeaderDeadlineFilter(*m_impl->deadlines, headAllowed));
    m_impl->server->start();
    m_impl->port = socket->address().port();
}

void DevServer::stop() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (!m_impl->server)
        return;
    m_impl->core.shutdown();
    m_impl->server->stopAll(true);
    m_impl->pool->joinAll();
    m_impl->server.reset();
    m_impl->pool.reset();
    m_impl->deadlines.reset();
}

unsigned short DevServer::port() const {
    return m_impl->port;
}

std::string DevServer::baseUrl() const {
    const std::string& host = m_impl->options.host;
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(m_impl->secure ? "https" : "http") + "://" + shown + ":" +
           std::to_string(m_impl->port);
}

void DevServer::setFault(const std::string& route, const DevFault& fault) {
    m_impl->core.setFault(route, fault);
}

void DevServer::clearFaults() {
    m_impl->core.clearFaults();
}

int DevServer::requestCount(const std::string& route) const {
    return m_impl->core.requestCount(route);
}

std::vector<DevRequestSeen> DevServer::requestsSeen() const {
    return m_impl->core.requestsSeen();
}

std::string DevServer::filesRoot(const std::string& profile) const {
    return m_impl->core.accountRoot(profile) + "/files";
}

void DevServer::mountApp(const std::string& name, std::shared_ptr<DevApp> app) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->core.mountApp(name, std::move(app));
    if (name == "sync")
        m_impl->syncMounted = true;
}

} // namespace QuilloDev
