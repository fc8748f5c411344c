// HTTPS with a certificate made for the test: a client that trusts the test authority logs in and
// downloads; one that trusts another authority does not get through the handshake.
#include "core_TestSupport.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

using namespace CoreTest;

namespace {

bool run(const std::string& command) {
    // True only for exit status 0. The output is discarded, and the command runs through the
    // shell.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test authority, a server certificate for 127.0.0.1 signed by it, and an unrelated authority.
bool makeCertificates(const std::string& dir) {
    // Single quotes keep a folder path containing spaces as one shell word.
    const std::string d = "'" + dir + "'";
    writeFile(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    return run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
               "/ca.pem -days 2 -subj /CN=DevcoreTestCA") &&
           run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
               "/server.csr -subj /CN=127.0.0.1") &&
           run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf") &&
           run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other.key -out " + d +
               "/other.pem -days 2 -subj /CN=OtherCA");
}

Poco::Net::Context::Ptr clientContext(const std::string& caFile) {
    // Trusts only the given CA file, since default CAs are not loaded. VERIFY_RELAXED with depth 9
    // checks the server's chain against that file.
    return new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", caFile,
                                  Poco::Net::Context::VERIFY_RELAXED, 9, false,
                                  "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
}

Reply httpsExchange(unsigned short port, Poco::Net::Context::Ptr context, const std::string& method,
                    const std::string& target, const std::string& body, const std::string& cookie = "") {
    // Same as exchange, but over TLS with the given context and without extra headers.
    Poco::Net::HTTPSClientSession session("127.0.0.1", port, context);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!cookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add("quillosession", cookie);
        request.setCookies(cookies);
    }
    if (method == "POST")
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    return readReply(session);
}

} // namespace

TEST(CoreHttps, ServesLoginAndDownloadsOverTls) {
    TempDir certs;
    if (!makeCertificates(certs.path()))
        GTEST_SKIP() << "openssl could not make the test certificates";
    // Sets the process-wide client defaults so that a certificate failing verification is
    // rejected, not accepted through a prompt.
    Poco::Net::SSLManager::instance().initializeClient(
        nullptr, new Poco::Net::RejectCertificateHandler(false), clientContext(certs.path() + "/ca.pem"));
    ServerFixture f([&](QuilloDev::DevServerOptions& o) {
        o.certFile = certs.path() + "/server.pem";
        o.keyFile = certs.path() + "/server.key";
    });
    EXPECT_EQ(0u, f.server->baseUrl().find("https://127.0.0.1:"));

    const auto trusted = clientContext(certs.path() + "/ca.pem");
    const Reply login = httpsExchange(f.port, trusted, "POST", "/core/loginprofile",
                                      "profile=alice&password=" + sha1("alice pw&=+"));
    ASSERT_EQ("1", result(login));
    const std::string cookie = sessionCookie(login);
    bool secureFlag = false;
    for (const auto& c : login.cookies)
        secureFlag = secureFlag || c.getSecure();
    EXPECT_TRUE(secureFlag);

    // 3 << 20 is 3 MiB, large enough to span many TLS records.
    const std::string content = pattern(3 << 20);
    writeFile(f.server->filesRoot("alice") + "/tls.bin", content);
    const Reply whole = httpsExchange(f.port, trusted, "GET",
                                      "/core/downloadfile?filepath=/files&filename=tls.bin", "", cookie);
    EXPECT_EQ(200, whole.status);
    // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print both 3 MiB strings.
    EXPECT_TRUE(whole.body == content);

    const auto untrusted = clientContext(certs.path() + "/other.pem");
    EXPECT_ANY_THROW(httpsExchange(f.port, untrusted, "GET", "/core/getauthenticationinfo", ""));
    // A plain HTTP client gets nothing useful from the TLS port, and the server carries on.
    EXPECT_ANY_THROW(exchange(f.port, "GET", "/core/getauthenticationinfo"));
    EXPECT_EQ(200, httpsExchange(f.port, trusted, "GET", "/core/getauthenticationinfo", "").status);
}
