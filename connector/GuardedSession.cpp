#include "connector/GuardedSession.h"

#include "connector/RequestGuard.h"

#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/URI.h>

namespace Quillo {

GuardedHTTPClientSession::GuardedHTTPClientSession(const std::string& host, Poco::UInt16 port)
    : Poco::Net::HTTPClientSession(host, port) {}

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
    : Poco::Net::HTTPSClientSession(host, port, Poco::Net::SSLManager::instance().defaultClientContext()),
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
