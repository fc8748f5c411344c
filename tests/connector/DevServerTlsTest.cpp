// The connector against an HTTPS devserver; the TLS client set-up is process-wide, so this runs
// in a binary of its own from the folder that holds the test certificates.
#include "connector/QuilloConnector.h"
#include "devserver/DevServer.h"

#include "TestSupport.h"
#include "TlsEnvironment.h"

#include <gtest/gtest.h>

using namespace QuilloTest;
using Quillo::QuilloConnector;

namespace {

const ::testing::Environment* const gTlsEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

std::unique_ptr<QuilloDev::DevServer> httpsServer(const std::string& storage, const std::string& cert,
                                                  const std::string& key) {
    QuilloDev::DevServerOptions options;
    options.storage = storage;
    QuilloDev::DevAccount alice;
    alice.profile = "alice";
    alice.password = "pw";
    options.accounts.push_back(alice);
    options.mainProfile = "alice";
    options.certFile = Poco::Path::current() + cert;
    options.keyFile = Poco::Path::current() + key;
    std::unique_ptr<QuilloDev::DevServer> server(new QuilloDev::DevServer(options));
    server->start();
    return server;
}

} // namespace

TEST(ConnectorDevServerTls, TrustedServerLogsInAndTransfers) {
    TempDir storage, local;
    auto server = httpsServer(storage.path(), "server.pem", "server.key");
    ASSERT_EQ(server->baseUrl().compare(0, 8, "https://"), 0);
    QuilloConnector connector(
        account({{"url", server->baseUrl()}, {"profile", "alice"}, {"password", "pw"}}));
    ASSERT_TRUE(connector.Authenticate());
    writeFile(local.file("a.txt"), "over tls");
    ASSERT_TRUE(connector.uploadFile("/files", local.file("a.txt"), "sync", -1));
    ASSERT_TRUE(connector.downloadFile("/files", "a.txt", local.file("b.txt"), "sync", -1, -1));
    EXPECT_EQ(readFile(local.file("b.txt")), "over tls");
}

TEST(ConnectorDevServerTls, ServerFromAnotherCaFailsTheHandshake) {
    TempDir storage;
    auto server = httpsServer(storage.path(), "otherserver.pem", "otherserver.key");
    QuilloConnector connector(
        account({{"url", server->baseUrl()}, {"profile", "alice"}, {"password", "pw"}}));
    EXPECT_FALSE(connector.Authenticate());
    EXPECT_FALSE(connector.isAuthenticated());
    EXPECT_FALSE(connector.isLoginRejected());
    EXPECT_EQ(server->requestCount("/core/loginprofile"), 0);
}
