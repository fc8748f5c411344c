#include "devserver/DevServer.h"

#include "devserver/DevApp.h"
#include "devserver/DevServerCore.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <mutex>

namespace QuilloDev {

namespace {

class CoreHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit CoreHandler(DevServerCore& core) : m_core(core) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        m_core.handle(request, response);
    }

private:
    DevServerCore& m_core;
};

class CoreHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit CoreHandlerFactory(DevServerCore& core) : m_core(core) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new CoreHandler(m_core);
    }

private:
    DevServerCore& m_core;
};

const int MAX_THREADS = 64;

} // namespace

struct DevServer::Impl {
    explicit Impl(const DevServerOptions& o) : options(o), core(o) {}

    DevServerOptions options;
    DevServerCore core;
    std::mutex mutex;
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
        std::shared_ptr<DevApp> sync(createSyncApp(o).release());
        if (sync)
            m_impl->core.mountApp("sync", sync);
        m_impl->syncMounted = true;
    }

    const Poco::Net::SocketAddress address(o.host, o.port);
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    m_impl->secure = !o.certFile.empty() && !o.keyFile.empty();
    if (m_impl->secure) {
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::SERVER_USE, o.keyFile, o.certFile, "", Poco::Net::Context::VERIFY_NONE, 9,
            false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        socket.reset(new Poco::Net::SecureServerSocket(address, 64, context));
    } else {
        socket.reset(new Poco::Net::ServerSocket(address, 64));
    }
    m_impl->core.setSecure(m_impl->secure);

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(MAX_THREADS);
    params->setMaxQueued(256);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    params->setTimeout(Poco::Timespan(60, 0));
    params->setServerName("quillo-devserver");

    m_impl->pool.reset(new Poco::ThreadPool(2, MAX_THREADS + 2));
    m_impl->server.reset(
        new Poco::Net::HTTPServer(new CoreHandlerFactory(m_impl->core), *m_impl->pool, *socket, params));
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
