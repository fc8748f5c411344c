/*
 * Tests the connector's login and request handling against scripted local HTTP servers, plus two
 * pure helpers, the LAN-redirect rule and the query-value encoder. The server-based tests register
 * path handlers on a ScriptedServer, build a connector from account keys, call Authenticate and
 * then check the requests the server recorded, the connector's state and the log lines captured
 * meanwhile. Authenticate first probes the root for a redirect, then asks for the authentication
 * info, then sends a profile or guest login, possibly followed by secret-question rounds. File
 * operations, cookies and the rejected flag all depend on how that login ended.
 */
#include "connector/QuilloConnector.h"

#include "TestSupport.h"

#include <Poco/DigestEngine.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/SHA1Engine.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

using namespace QuilloTest;
using Poco::Net::HTTPServerResponse;
using Quillo::QuilloConnector;

namespace {

// Expected digests are built the same way the connector must build them: SHA-1 of the text,
// written as hex by Poco's digestToHex.
std::string sha1(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Splits "a=1&b=2" without decoding, so a test sees exactly what went over the wire.
std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::string::size_type pos = 0;
    // The condition is <= so a segment after a final '&' is still visited; an empty body makes one
    // pass over an empty pair and adds nothing. For "a=1&b=2": amp=3 gives "a=1", pos=4; no
    // further '&' so amp=7 gives "b=2", pos=8 ends the loop.
    while (pos <= body.size()) {
        std::string::size_type amp = body.find('&', pos);
        if (amp == std::string::npos)
            amp = body.size();
        const std::string pair = body.substr(pos, amp - pos);
        const std::string::size_type eq = pair.find('=');
        // A pair without '=' is dropped, a repeated key keeps its last value, and splitting at the
        // first '=' turns "a=b=c" into key "a" with value "b=c".
        if (eq != std::string::npos)
            fields[pair.substr(0, eq)] = pair.substr(eq + 1);
        pos = amp + 1;
    }
    return fields;
}

} // namespace

TEST(ConnectorLan, RedirectToLanAddressMovesEveryLoginRequestThere) {
    struct Case {
        const char* name;
        std::string suffix;
    };
    // With the index page and query behind it, the base URL expected is the LAN server's bare URL;
    // with no suffix the Location is kept as it came.
    const Case cases[] = {{"location with the index page and a query", "/ui/core/index.html?lang=en&x=1"},
                          {"location without the index page stays whole", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer lan;
        lan.serveProfileLogin("alice");
        ScriptedServer configured;
        const std::string location = lan.url() + c.suffix;
        // The configured server answers only the root, so any login request it received would show
        // up in the request counts below.
        configured.on("/", [location](const SeenRequest&, HTTPServerResponse& r) {
            r.set("Location", location);
            reply(r, 302, "", "text/html");
        });
        LogCapture logs;
        QuilloConnector connector(
            account({{"url", configured.url()}, {"profile", "alice"}, {"password", "pw"}}));
        ASSERT_TRUE(connector.Authenticate());
        EXPECT_EQ(connector.getBaseUrl(), c.suffix.empty() ? location : lan.url());
        // The configured server sees just the root probe; the info request and the login both go
        // to the LAN server.
        EXPECT_EQ(configured.requests().size(), 1u);
        EXPECT_EQ(configured.requests("/").size(), 1u);
        EXPECT_EQ(lan.requests("/core/getauthenticationinfo").size(), 1u);
        EXPECT_EQ(lan.requests("/core/loginprofile").size(), 1u);
        EXPECT_TRUE(logs.hasLine("detectLan : Detected Local Lan[" + connector.getBaseUrl() + "]"));
    }
}

TEST(ConnectorLan, OtherRepliesToTheRootKeepTheConfiguredUrl) {
    struct Case {
        const char* name;
        int status;
        bool location;
    };
    const Case cases[] = {{"302 without Location", 302, false},
                          {"200", 200, false},
                          {"301 with Location", 301, true},
                          {"404", 404, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.serveProfileLogin("alice");
        // Port 1 on loopback is an address the redirect rule accepts, so the 301 case shows that
        // the status, not the target, keeps the configured URL.
        const std::string elsewhere = "http://127.0.0.1:1";
        server.on("/", [c, elsewhere](const SeenRequest&, HTTPServerResponse& r) {
            if (c.location)
                r.set("Location", elsewhere);
            reply(r, c.status, "", "text/html");
        });
        QuilloConnector connector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}}));
        EXPECT_TRUE(connector.Authenticate());
        EXPECT_EQ(connector.getBaseUrl(), server.url());
    }
}

TEST(ConnectorLogin, ProfileLoginSendsStoredDigestOrHashOfPassword) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> keys;
        std::string digest;
    };
    // A non-empty stored digest is sent as is; an empty one counts as absent and the plain
    // password is hashed instead.
    const Case cases[] = {
        {"stored digest wins over an empty password",
         {{"sha1password", "0123abcd"}, {"password", ""}},
         "0123abcd"},
        {"hash of the plain password", {{"password", "s3cret"}}, sha1("s3cret")},
        {"an empty stored digest gives way to the password",
         {{"sha1password", ""}, {"password", "s3cret"}},
         sha1("s3cret")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.serveProfileLogin("alice");
        auto keys = c.keys;
        keys["url"] = server.url();
        keys["profile"] = "alice";
        QuilloConnector connector(account(keys));
        ASSERT_TRUE(connector.Authenticate());
        auto sent = server.requests("/core/loginprofile");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        // Fields go in the fixed order profile, safemode, autologin, password, and the hex digest
        // needs no encoding.
        EXPECT_EQ(sent[0].body, "profile=alice&safemode=0&autologin=0&password=" + c.digest);
        // The body length is declared but no Content-Type header is sent with it.
        EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(sent[0].body.size()));
        EXPECT_FALSE(sent[0].hasHeader("Content-Type"));
        EXPECT_TRUE(server.requests("/core/loginguest").empty());
    }
}

TEST(ConnectorLogin, GuestDecisionIsCaseSensitive) {
    ScriptedServer server;
    // The server's profile differs from the account's only in case, which is enough to send the
    // connector down the guest path.
    server.serveProfileLogin("Alice");
    QuilloConnector connector(
        account({{"url", server.url()}, {"profile", "alice"}, {"password", "plain pw"}}));
    ASSERT_TRUE(connector.Authenticate());
    EXPECT_TRUE(server.requests("/core/loginprofile").empty());
    auto sent = server.requests("/core/loginguest");
    ASSERT_EQ(sent.size(), 1u);
    // The guest path sends the plain password, encoded with %20 for the space, rather than a
    // digest.
    EXPECT_EQ(sent[0].body, "userid=alice&password=plain%20pw");
}

TEST(ConnectorLogin, GuestLoginWithoutPasswordSendsNothing) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "empty password" : "no password key");
        ScriptedServer server;
        server.serveProfileLogin("owner");
        // A stored digest alone cannot serve the guest path, which needs the plain text; a missing
        // key and an empty one end the same way.
        std::map<std::string, std::string> keys{
            {"url", server.url()}, {"profile", "guest"}, {"sha1password", "ab"}};
        if (present)
            keys["password"] = "";
        LogCapture logs;
        QuilloConnector connector(account(keys));
        EXPECT_FALSE(connector.Authenticate());
        EXPECT_FALSE(connector.isAuthenticated());
        EXPECT_TRUE(server.requests("/core/loginguest").empty());
        EXPECT_TRUE(logs.hasLine("Cannot find plain text key for Guest Login"));
    }
}

TEST(ConnectorLogin, FormValuesAreEncodedSoTheyCannotAddFields) {
    ScriptedServer server;
    server.serveProfileLogin("owner");
    // The name holds '&', '=', '+', '%', ';', '#', a space and bytes above 0x7F; sent raw, the '&'
    // and '=' would add an admin field.
    const std::string profile = "bob&admin=1 +x%;#\xc3\xa9";
    const std::string password = "p=w&d+%";
    QuilloConnector connector(account({{"url", server.url()}, {"profile", profile}, {"password", password}}));
    ASSERT_TRUE(connector.Authenticate());
    auto sent = server.requests("/core/loginguest");
    ASSERT_EQ(sent.size(), 1u);
    auto fields = formFields(sent[0].body);
    // Exactly two fields means nothing in the values split the body.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["userid"], "bob%26admin%3D1%20%2Bx%25%3B%23%C3%A9");
    EXPECT_EQ(fields["password"], "p%3Dw%26d%2B%25");
    std::string decoded;
    // Decoding gives back the exact bytes, so the encoding loses nothing.
    Poco::URI::decode(fields["userid"], decoded);
    EXPECT_EQ(decoded, profile);
}

TEST(ConnectorLogin, SecretQuestionIsEncodedAndAnsweredWithDigests) {
    ScriptedServer server;
    server.serveProfileLogin("alice");
    // Result 2 carries the secret question as its message; the answer round then succeeds and sets
    // a new session cookie.
    server.on("/core/loginprofile", [](const SeenRequest&, HTTPServerResponse& r) {
        reply(r, 200, command("2", "What is your pet's name?"));
    });
    server.on("/core/authenticateprofile", [](const SeenRequest&, HTTPServerResponse& r) {
        r.addCookie(Poco::Net::HTTPCookie("qsession", "afterquestion"));
        reply(r, 200, command("1"));
    });
    struct Case {
        const char* name;
        std::map<std::string, std::string> keys;
        std::string answerDigest;
    };
    // The answer is hashed unless a stored answer digest is given, and a missing answer hashes the
    // empty text.
    const Case cases[] = {{"hash of the answer", {{"remoteans", "Rex"}}, sha1("Rex")},
                          {"stored answer digest", {{"remoteans", "Rex"}, {"sha1remoteans", "feed"}}, "feed"},
                          {"no answer hashes the empty text", {}, sha1("")}};
    // One server serves all cases, so its records pile up and each case checks only the newest
    // answer request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto keys = c.keys;
        keys["url"] = server.url();
        keys["profile"] = "alice";
        keys["password"] = "pw";
        QuilloConnector connector(account(keys));
        ASSERT_TRUE(connector.Authenticate());
        auto sent = server.requests("/core/authenticateprofile");
        ASSERT_FALSE(sent.empty());
        // The question is echoed back encoded (the apostrophe and '?' included), followed by the
        // answer digest and the password digest.
        EXPECT_EQ(sent.back().body, "secretqn=What%20is%20your%20pet%27s%20name%3F&secretans=" +
                                        c.answerDigest + "&password=" + sha1("pw"));
        Poco::Net::HTTPRequest probe;
        // The cookie attached is the one set by the answer reply, not one from the earlier login
        // steps.
        EXPECT_TRUE(connector.setAuthCookies(probe));
        EXPECT_EQ(probe.get("Cookie"), "qsession=afterquestion");
    }
}

// An account whose password went missing (a keyring that lost it) would send an empty key that
// the server can only refuse: nothing at all goes out.
TEST(ConnectorLogin, NoLoginWithoutAKey) {
    // An empty password, an empty digest with an empty password, and no key at all must all stop
    // before any request.
    const std::map<std::string, std::string> cases[] = {
        {{"password", ""}},
        {{"sha1password", ""}, {"password", ""}},
        {},
    };
    for (const auto& keys : cases) {
        ScriptedServer server;
        server.serveProfileLogin("alice");
        auto account_keys = keys;
        account_keys["url"] = server.url();
        account_keys["profile"] = "alice";
        LogCapture log;
        QuilloConnector connector(account(account_keys));
        EXPECT_FALSE(connector.Authenticate());
        EXPECT_FALSE(connector.isLoginRejected());
        // gtest evaluates the streamed path only when the check fails, so front() is reached only
        // on a non-empty list.
        EXPECT_TRUE(server.requests().empty()) << server.requests().front().path;
        EXPECT_TRUE(log.contains("Authenticate : No password for the account; no login attempted"));
    }
}

TEST(ConnectorLogin, RepeatedSecretQuestionEndsAsRefused) {
    ScriptedServer server;
    server.serveProfileLogin("alice");
    // Every reply asks again, so the connector has to stop on its own after a fixed number of
    // answer rounds.
    auto ask = [](const SeenRequest&, HTTPServerResponse& r) { reply(r, 200, command("2", "Again?")); };
    server.on("/core/loginprofile", ask);
    server.on("/core/authenticateprofile", ask);
    QuilloConnector connector(
        account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}, {"remoteans", "x"}}));
    EXPECT_FALSE(connector.Authenticate());
    EXPECT_FALSE(connector.isAuthenticated());
    EXPECT_TRUE(connector.isLoginRejected());
    // The answer request count equals the round limit, and running out of rounds counts as a
    // refusal.
    EXPECT_EQ(server.requests("/core/authenticateprofile").size(),
              static_cast<std::size_t>(QuilloConnector::kMaxSecretQuestionRounds));
}

TEST(ConnectorLogin, ReplyShapesOnProfileAndGuestPaths) {
    const std::string two =
        "<root><command><result>1</result></command><command><result>1</result></command></root>";
    struct Case {
        const char* name;
        bool guest;
        std::string body;
        bool rejected;
        std::string logLine;
    };
    // Two records are a refusal on the profile path but not on the guest path; explicit refusals
    // count on both; a reply that is not XML is never a refusal, and for the guest one no log line
    // is checked.
    const Case cases[] = {
        {"two records on the profile path", false, two, true,
         "parseLoginResponse : Unexpected XML response. More than the expected records received!"},
        {"two records on the guest path", true, two, false,
         "Unexpected XML response for loginguest. More than the expected records received!"},
        {"refused profile login", false, command("0", "bad password"), true,
         "Login failed.  result=0 message: bad password"},
        {"refused guest login", true, command("3", "no"), true, "Guest Login failed.  result=3 message: no"},
        {"non-XML profile reply", false, "<html><body>oops", false, "parseLoginResponse : Caught Exception "},
        {"non-XML guest reply", true, "{\"result\":1}", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // Naming the server's profile "owner" against the account's "alice" picks the guest path;
        // matching names pick the profile path.
        server.serveProfileLogin(c.guest ? "owner" : "alice");
        const std::string body = c.body;
        server.on(c.guest ? "/core/loginguest" : "/core/loginprofile",
                  [body](const SeenRequest&, HTTPServerResponse& r) { reply(r, 200, body); });
        LogCapture logs;
        QuilloConnector connector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}}));
        EXPECT_FALSE(connector.Authenticate());
        EXPECT_FALSE(connector.isAuthenticated());
        EXPECT_EQ(connector.isLoginRejected(), c.rejected);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logs.contains(c.logLine));
        }
    }
}

TEST(ConnectorLogin, AuthenticationInfoFailures) {
    struct Case {
        const char* name;
        std::string body;
        std::string logLine;
    };
    // Zero and two info records log the same message; either way no login is sent and nothing
    // counts as rejected.
    const Case cases[] = {
        {"two info records", "<r><info><profile>a</profile></info><info><profile>a</profile></info></r>",
         "Unexpected XML response for getauthenticationinfo. More than the expected records received!"},
        {"no info record", "<r/>",
         "Unexpected XML response for getauthenticationinfo. More than the expected records received!"},
        {"not XML", "Service Unavailable", "getAuthenticationInfo: Caught Exception "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.serveProfileLogin("alice");
        const std::string body = c.body;
        server.on("/core/getauthenticationinfo",
                  [body](const SeenRequest&, HTTPServerResponse& r) { reply(r, 200, body); });
        LogCapture logs;
        QuilloConnector connector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}}));
        EXPECT_FALSE(connector.Authenticate());
        EXPECT_FALSE(connector.isLoginRejected());
        EXPECT_TRUE(server.requests("/core/loginprofile").empty());
        EXPECT_TRUE(logs.contains(c.logLine));
    }
}

TEST(ConnectorLogin, UnreachableServerAndEmptyAccount) {
    unsigned short freePort;
    {
        // Binding port 0 lets the system pick a free port; the socket closes at the end of the
        // block, leaving the port without this listener.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        freePort = probe.address().port();
    }
    QuilloConnector unreachable(account(
        {{"url", "http://127.0.0.1:" + std::to_string(freePort)}, {"profile", "a"}, {"password", "p"}}));
    EXPECT_FALSE(unreachable.Authenticate());
    // A connection failure makes Authenticate fail without marking the login as rejected.
    EXPECT_FALSE(unreachable.isLoginRejected());

    LogCapture logs;
    // A connector with no keys at all refuses to authenticate and says why in the log.
    QuilloConnector empty(Quillo::KeyValueList{});
    EXPECT_FALSE(empty.Authenticate());
    EXPECT_TRUE(logs.hasLine("No configuration data loaded. Authentication cannot be performed"));
}

TEST(ConnectorCookies, OnlyALoggedInConnectorPutsCookiesOnRequests) {
    ScriptedServer server;
    // The login reply sets qsession=s1, the cookie the connector is expected to carry afterwards.
    server.serveProfileLogin("alice", "qsession=s1");
    QuilloConnector connector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}}));

    Poco::Net::HTTPRequest before;
    // Before any login the method reports false and leaves the request without a Cookie header.
    EXPECT_FALSE(connector.setAuthCookies(before));
    EXPECT_FALSE(before.has("Cookie"));

    ASSERT_TRUE(connector.Authenticate());
    Poco::Net::HTTPRequest after;
    EXPECT_TRUE(connector.setAuthCookies(after));
    EXPECT_EQ(after.get("Cookie"), "qsession=s1");
    // No request before the login carried a cookie.
    for (const SeenRequest& r : server.requests())
        EXPECT_FALSE(r.hasHeader("Cookie")) << r.uri;

    // After reset the connector neither holds cookies nor counts as logged in.
    connector.reset();
    Poco::Net::HTTPRequest afterReset;
    EXPECT_FALSE(connector.setAuthCookies(afterReset));
    EXPECT_FALSE(afterReset.has("Cookie"));
    EXPECT_FALSE(connector.isAuthenticated());
}

TEST(ConnectorFileOperations, NeedLoginEncodeValuesAndCountRecords) {
    ScriptedServer server;
    server.serveProfileLogin("alice");
    server.on("/app/explorer/createfolder",
              [](const SeenRequest&, HTTPServerResponse& r) { reply(r, 200, command("1")); });
    server.on("/app/explorer/deletefile", [](const SeenRequest&, HTTPServerResponse& r) {
        reply(r, 200, "<r><command><result>1</result></command><command><result>1</result></command></r>");
    });
    server.on("/core/getfilelist", [](const SeenRequest&, HTTPServerResponse& r) {
        reply(r, 200, "<r><entry><name>a</name></entry><entry><name>b</name></entry></r>");
    });
    QuilloConnector connector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}}));
    LogCapture logs;
    // Before a login the operation fails and logs, and no request reaches the server.
    EXPECT_FALSE(connector.createRemoteFolder("new", "/files"));
    EXPECT_TRUE(logs.contains("Not authenticated. Cannot"));
    EXPECT_TRUE(server.requests("/app/explorer/createfolder").empty());

    ASSERT_TRUE(connector.Authenticate());
    EXPECT_TRUE(connector.createRemoteFolder("a&b c", "/files/x=y"));
    // The body sends path before name, both encoded by the same rule as the login fields.
    EXPECT_EQ(server.requests("/app/explorer/createfolder").at(0).body,
              "path=%2Ffiles%2Fx%3Dy&name=a%26b%20c");
    // The delete reply has two command records, and more than one is treated as failure.
    EXPECT_FALSE(connector.deleteRemoteFile("/files", "a"));
    Quillo::KeyValueList entries;
    EXPECT_TRUE(connector.getFileList("/files", entries));
    ASSERT_EQ(entries.size(), 2u);
    // Each entry record becomes one key-value map, reached through the list element.
    EXPECT_EQ((*entries[1])["name"], "b");
    EXPECT_FALSE(connector.copyRemoteFile("/files", "a", "/files/b")); // 404 body is not XML
}

TEST(ConnectorLan, RedirectTakesTheLoginOnlyToTheLocalNetworkAndNeverDownToHttp) {
    struct Case {
        const char* from;
        const char* to;
        bool followed;
    };
    // The table expects private IPv4 ranges, link-local, loopback, IPv6 loopback, link-local and
    // unique-local, and IPv4-mapped private addresses to pass, with any letter case in the scheme
    // and http moving up to https. Public addresses, host names, https down to http, other schemes
    // and relative or scheme-relative targets must all be refused.
    const Case cases[] = {
        {"http://nas.example", "http://192.168.1.20:8080", true},
        {"http://nas.example", "http://10.1.2.3", true},
        {"http://nas.example", "http://172.16.0.9", true},
        {"http://nas.example", "http://172.31.255.1", true},
        {"http://nas.example", "http://169.254.7.7", true},
        {"http://nas.example", "http://127.0.0.1:4711", true},
        {"http://nas.example", "http://[::1]:4711", true},
        {"http://nas.example", "http://[fe80::1]", true},
        {"http://nas.example", "http://[fd12:3456::1]", true},
        {"http://nas.example", "http://[::ffff:192.168.0.5]", true},
        {"http://nas.example", "https://192.168.1.20", true}, // up to https is fine
        {"https://nas.example", "https://192.168.1.20", true},
        {"http://nas.example", "HTTP://192.168.1.20", true},
        {"http://nas.example", "http://172.32.0.1", false},    // just outside the private range
        {"http://nas.example", "http://203.0.113.7", false},   // public
        {"http://nas.example", "http://[2001:db8::1]", false}, // public
        {"http://nas.example", "http://nas.local", false},     // a name is not an address
        {"https://nas.example", "http://192.168.1.20", false}, // https down to http
        {"http://nas.example", "ftp://192.168.1.20", false},   // other scheme
        {"http://nas.example", "file:///etc/passwd", false},
        {"http://nas.example", "//192.168.1.20/", false},
        {"http://nas.example", "/somewhere", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.followed, Quillo::isAcceptableLanRedirect(c.from, c.to)) << c.from << " -> " << c.to;
}

TEST(ConnectorLan, ARedirectElsewhereKeepsTheLoginAtTheConfiguredServer) {
    ScriptedServer server;
    server.serveProfileLogin("alice");
    server.on("/", [](const SeenRequest&, HTTPServerResponse& r) {
        // The target is a public address, so the rule refuses it and the login has to stay at the
        // configured server.
        r.set("Location", "http://203.0.113.7:8080/ui/core/index.html?lang=en");
        reply(r, 302, "", "text/html");
    });
    LogCapture logs;
    QuilloConnector connector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}}));
    ASSERT_TRUE(connector.Authenticate());
    EXPECT_EQ(connector.getBaseUrl(), server.url());
    EXPECT_EQ(server.requests("/core/loginprofile").size(), 1u);
    // A refused redirect is logged rather than silently ignored.
    EXPECT_TRUE(logs.contains("not followed"));
}

TEST(ConnectorEncoding, OneRuleForEveryQueryAndFormValue) {
    // Letters, digits, '-', '_', '.', '~', ',' and square brackets stay as they are. Every other
    // byte, including space, '+', the apostrophe, control bytes and bytes above 0x7F, becomes '%'
    // and two uppercase hex digits, as "caf" plus two bytes becomes "caf%C3%A9".
    const std::pair<const char*, const char*> cases[] = {
        {",", ","},
        {"[x]", "[x]"},
        {"'", "%27"},
        {" ", "%20"},
        {"%", "%25"},
        {"+", "%2B"},
        {"&", "%26"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"<>{}|\"^`", "%3C%3E%7B%7D%7C%22%5E%60"},
        {"#:?/\\$@!*();=", "%23%3A%3F%2F%5C%24%40%21%2A%28%29%3B%3D"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"tab\there\x7f", "tab%09here%7F"},
    };
    // The same function serves query and form values, so one table checks both.
    for (const auto& c : cases)
        EXPECT_EQ(c.second, Quillo::encodeQueryValue(c.first)) << c.first;
}
