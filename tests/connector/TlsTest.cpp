// The TLS client context is process-wide, so these tests run in a binary of their own and set it
// up once, from the binary's folder where the test certificates lie.
#include "connector/QuilloConnector.h"

#include "TestSupport.h"
#include "TlsEnvironment.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <gtest/gtest.h>

using namespace QuilloTest;
using Poco::Net::HTTPServerResponse;
using Quillo::QuilloConnector;

namespace {

// The key and certificate names are relative, so they resolve in the binary's folder, which
// TlsEnvironment makes the working directory. VERIFY_NONE means the server asks for no client
// certificate. The ServerSocket returned keeps the secure socket's implementation, so
// ScriptedServer serves TLS on it.
Poco::Net::ServerSocket secureSocket(const std::string& cert, const std::string& key) {
    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::SERVER_USE, key, cert, "",
                                                           Poco::Net::Context::VERIFY_NONE));
    return Poco::Net::SecureServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
}

// Registering during static initialization makes gtest run the environment's SetUp before the
// first test of this binary. The pointer is kept only so that the call is made.
const ::testing::Environment* const gTlsEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

} // namespace

// The connector must trust server.pem through the CA set up by initSSLClient, and both the login
// and a download must work over TLS.
TEST(ConnectorTls, LoginAndTransferOverHttpsWithTheTrustedCa) {
    ScriptedServer server(secureSocket("server.pem", "server.key"));
    server.serveProfileLogin("alice");
    server.on("/core/downloadfile", [](const SeenRequest&, HTTPServerResponse& r) {
        reply(r, 200, "secure bytes", "application/octet-stream");
    });
    TempDir dir;
    QuilloConnector connector(
        account({{"url", server.url("https")}, {"profile", "alice"}, {"password", "pw"}}));
    ASSERT_TRUE(connector.Authenticate());
    ASSERT_TRUE(connector.downloadFile("/files", "a", dir.file("a"), "sync", -1, -1));
    EXPECT_EQ(readFile(dir.file("a")), "secure bytes");
}

// The plain configured server redirects "/" to an https address that has a path and a query. The
// connector keeps only the scheme, host and port as its base URL and logs in there, once.
TEST(ConnectorTls, HttpsLanAddressGetsAnHttpsSession) {
    ScriptedServer lan(secureSocket("server.pem", "server.key"));
    lan.serveProfileLogin("alice");
    ScriptedServer configured;
    const std::string location = lan.url("https") + "/ui/core/index.html?x=1";
    configured.on("/", [location](const SeenRequest&, HTTPServerResponse& r) {
        r.set("Location", location);
        reply(r, 302, "", "text/html");
    });
    QuilloConnector connector(account({{"url", configured.url()}, {"profile", "alice"}, {"password", "pw"}}));
    ASSERT_TRUE(connector.Authenticate());
    EXPECT_EQ(connector.getBaseUrl(), lan.url("https"));
    EXPECT_EQ(lan.requests("/core/loginprofile").size(), 1u);
}

// The https server's redirect points to a plain http address. The base URL stays https, and the
// plain server records no request at all.
TEST(ConnectorTls, AnHttpsServerNeverRedirectsTheLoginDownToHttp) {
    ScriptedServer plain;
    plain.serveProfileLogin("alice");
    ScriptedServer configured(secureSocket("server.pem", "server.key"));
    configured.serveProfileLogin("alice");
    const std::string location = plain.url() + "/ui/core/index.html";
    configured.on("/", [location](const SeenRequest&, HTTPServerResponse& r) {
        r.set("Location", location);
        reply(r, 302, "", "text/html");
    });
    QuilloConnector connector(
        account({{"url", configured.url("https")}, {"profile", "alice"}, {"password", "pw"}}));
    ASSERT_TRUE(connector.Authenticate());
    EXPECT_EQ(connector.getBaseUrl(), configured.url("https"));
    EXPECT_TRUE(plain.requests().empty());
}

// The handshake fails before any HTTP request is recorded, so the server sees nothing. The failure
// counts as neither a login nor a rejected login, but it is logged.
TEST(ConnectorTls, CertificateFromAnotherCaFailsLikeANetworkFailure) {
    ScriptedServer server(secureSocket("otherserver.pem", "otherserver.key"));
    server.serveProfileLogin("alice");
    LogCapture logs;
    QuilloConnector connector(
        account({{"url", server.url("https")}, {"profile", "alice"}, {"password", "pw"}}));
    EXPECT_FALSE(connector.Authenticate());
    EXPECT_FALSE(connector.isAuthenticated());
    EXPECT_FALSE(connector.isLoginRejected());
    EXPECT_FALSE(logs.lines().empty());
    EXPECT_TRUE(server.requests().empty());
}
