#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <memory>
#include <string>

namespace Quillo {

class RequestGuard;

// What a RequestGuard made on a session talks to: the guard of the exchange in progress, which the
// session's next connection is opened under.
class GuardedSessionSlot {
public:
    virtual ~GuardedSessionSlot() = default;
    void setGuard(RequestGuard* guard) { m_guard = guard; }

protected:
    RequestGuard* m_guard = nullptr;
};

// A client session whose connection is opened under the guard of the exchange: the host name is
// looked up on a thread the exchange can give up on, and the connection opened on a descriptor the
// guard watches before the connect starts, so that the exchange's deadline and a cancel end a
// look-up or a connect in progress as they end a reply. (The library would look the name up
// itself, before any descriptor exists.) A connection through a proxy is opened by the library
// alone, outside the guard.
template <class Session> class GuardedClientSession : public Session, public GuardedSessionSlot {
public:
    using Session::Session;

    std::ostream& sendRequest(Poco::Net::HTTPRequest& request) override;
};

extern template class GuardedClientSession<Poco::Net::HTTPClientSession>;
extern template class GuardedClientSession<Poco::Net::HTTPSClientSession>;

class GuardedHTTPClientSession : public GuardedClientSession<Poco::Net::HTTPClientSession> {
public:
    GuardedHTTPClientSession(const std::string& host, Poco::UInt16 port);

protected:
    void connect(const Poco::Net::SocketAddress& address) override;
};

// The same for HTTPS: the connect and the TLS handshake run on the watched descriptor. The
// process-wide client context applies, with its certificate and host-name checks.
class GuardedHTTPSClientSession : public GuardedClientSession<Poco::Net::HTTPSClientSession> {
public:
    GuardedHTTPSClientSession(const std::string& host, Poco::UInt16 port);

protected:
    void connect(const Poco::Net::SocketAddress& address) override;

private:
    Poco::Net::Context::Ptr m_context;
};

// A session for the URL's host and port (the URL's port, else the scheme's): HTTPS for "https",
// plain HTTP otherwise. Throws Poco::SyntaxException for a URL that does not parse.
std::unique_ptr<Poco::Net::HTTPClientSession> openGuardedSession(const std::string& url);

} // namespace Quillo
