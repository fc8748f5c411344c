// The connector against an HTTPS devserver; the TLS client set-up is process-wide, so this runs
// in a binary of its own from the folder that holds the test certificates.
#include "connector/AccountCheck.h"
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

TEST(ConnectorDevServerTls, OnlyATrustedCertificateForTheHostAsked) {
    struct Case {
        const char* name;
        const char* cert;
        bool accepted;
    };
    const Case cases[] = {
        {"trusted CA, right name", "server", true},
        {"unknown CA", "otherserver", false},
        {"self-signed", "selfsigned", false},
        {"trusted CA, another host's name", "wrongname", false},
    };
    // Set up once per process; a further call changes nothing.
    Quillo::QuilloConnector::initSSLClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir storage;
        auto server = httpsServer(storage.path(), std::string(c.cert) + ".pem", std::string(c.cert) + ".key");
        QuilloConnector connector(
            account({{"url", server->baseUrl()}, {"profile", "alice"}, {"password", "pw"}}));
        EXPECT_EQ(c.accepted, connector.Authenticate());
        EXPECT_FALSE(connector.isLoginRejected());
        // A refused server never sees the login, and with it the password digest.
        EXPECT_EQ(c.accepted ? 1 : 0, server->requestCount("/core/loginprofile"));
    }
}

// The account test's message is what the set-up dialog's box and the headless client's account
// set-up print; the log line comes from the TLS set-up's verification hook, which every HTTPS
// exchange of the process passes through.
TEST(ConnectorDevServerTls, ARefusedCertificateIsNamedInTheClientsWordsInTheMessageAndTheLog) {
    const struct {
        const char* cert;
        const char* why;
    } cases[] = {
        {"expired", "it is expired (certificate has expired)"},
        {"notyetvalid", "it is not yet valid (certificate is not yet valid)"},
        {"otherserver",
         "it is signed by a CA the client does not trust (unable to get local issuer certificate)"},
        {"selfsigned", "it is self-signed (self-signed certificate)"},
        {"wrongname", "it is made out for another host, not for 127.0.0.1"},
    };
    Quillo::QuilloConnector::initSSLClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        TempDir storage;
        auto server = httpsServer(storage.path(), std::string(c.cert) + ".pem", std::string(c.cert) + ".key");
        LogCapture logs;
        const Quillo::AccountCheck check = Quillo::checkAccount(
            account({{"url", server->baseUrl()}, {"profile", "alice"}, {"password", "pw"}}));
        EXPECT_EQ(Quillo::AccountCheck::CertificateRejected, check.outcome);
        EXPECT_EQ(
            std::string("Failed to connect to Quillo Server. The server's certificate was not accepted: ") +
                c.why + ".",
            check.message());
        EXPECT_TRUE(logs.contains(std::string("Server certificate not accepted: ") + c.why))
            << ::testing::PrintToString(logs.lines());
    }
}
