#include "connector/GuardedSession.h"

#include "connector/RequestGuard.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/URI.h>

namespace Quillo {

// The library's own request sending, less its name look-up: the connection is opened here, at the
// address the guard looked up, and the request then goes out on it as the library sends it.
template <class Session>
std::ostream& GuardedClientSession<Session>::sendRequest(Poco::Net::HTTPRequest& request) {
    if (!m_guard || !this->getProxyHost().empty())
        return Session::sendRequest(request);
    const bool keepAlive = this->getKeepAlive();
    if ((this->connected() && !keepAlive) || this->mustReconnect())
        this->close();
    try {
        if (!this->connected())
            this->connect(m_guard->lookUp(this->getHost(), this->getPort()));
        if (!keepAlive)
            request.setKeepAlive(false);
        if (!request.has(Poco::Net::HTTPRequest::HOST) && !this->getHost().empty())
            request.setHost(this->getHost(), this->getPort());
        return this->sendRequestImpl(request);
    } catch (Poco::Exception&) {
        this->close();
        throw;
    }
}

template class GuardedClientSession<Poco::Net::HTTPClientSession>;
template class GuardedClientSession<Poco::Net::HTTPSClientSession>;

GuardedHTTPClientSession::GuardedHTTPClientSession(const std::string& host, Poco::UInt16 port)
    : GuardedClientSession<Poco::Net::HTTPClientSession>(host, port) {}

void GuardedHTTPClientSession::connect(const Poco::Net::SocketAddress& address) {
    if (m_guard) {
        // The library connects a socket that has its descriptor already, so the guard can shut
        // that descriptor down while the connect waits.
        Poco::Net::StreamSocket socket(address.family());
        m_guard->watch(socket);
        attachSocket(socket);
    }
    Poco::Net::HTTPClientSession::connect(address);
}

GuardedHTTPSClientSession::GuardedHTTPSClientSession(const std::string& host, Poco::UInt16 port)
    : GuardedClientSession<Poco::Net::HTTPSClientSession>(
          host, port, Poco::Net::SSLManager::instance().defaultClientContext()),
      m_context(Poco::Net::SSLManager::instance().defaultClientContext()) {}

void GuardedHTTPSClientSession::connect(const Poco::Net::SocketAddress& address) {
    if (m_guard && getProxyHost().empty()) {
        // The TLS socket is laid over a plain one whose descriptor exists before the connect; the
        // library then connects, shakes hands and checks the certificate on that descriptor.
        Poco::Net::StreamSocket plain(address.family());
        m_guard->watch(plain);
        attachSocket(Poco::Net::StreamSocket(new Poco::Net::SecureStreamSocketImpl(
            static_cast<Poco::Net::StreamSocketImpl*>(plain.impl()), m_context)));
    }
    Poco::Net::HTTPSClientSession::connect(address);
}

std::unique_ptr<Poco::Net::HTTPClientSession> openGuardedSession(const std::string& url) {
    const Poco::URI uri(url);
    if (uri.getScheme() == "https")
        return std::unique_ptr<Poco::Net::HTTPClientSession>(
            new GuardedHTTPSClientSession(uri.getHost(), uri.getPort()));
    return std::unique_ptr<Poco::Net::HTTPClientSession>(
        new GuardedHTTPClientSession(uri.getHost(), uri.getPort()));
}

} // namespace Quillo
