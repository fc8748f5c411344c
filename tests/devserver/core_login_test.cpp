// Login flows, sessions and the routes around them, as the desktop client drives them.
#include "core_TestSupport.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

using namespace CoreTest;

namespace {

std::string encode(const std::string& text) {
    std::string out;
    // Percent-encodes the listed characters along with those Poco always encodes. This keeps &, =
    // and + in a password or question inside a single form field.
    Poco::URI::encode(text, "#:?/\\$@!^&*()-;'><=+", out);
    return out;
}

} // namespace

TEST(CoreLogin, AuthenticationInfoNamesTheMainProfile) {
    ServerFixture f;
    // Needs no login; the body names the main profile from the options.
    const Reply info = exchange(f.port, "GET", "/core/getauthenticationinfo");
    EXPECT_EQ(200, info.status);
    EXPECT_NE(std::string::npos, info.body.find("<info><profile>alice</profile></info>")) << info.body;
}

TEST(CoreLogin, ProfileLoginChecksTheDigestAndSetsARandomSessionCookie) {
    ServerFixture f;
    const Reply ok = exchange(f.port, "POST", "/core/loginprofile",
                              "profile=alice&safemode=0&autologin=0&password=" + sha1("alice pw&=+"));
    EXPECT_EQ("1", result(ok));
    const std::string cookie = sessionCookie(ok);
    // The session value is 64 lowercase hex characters, and a second login for the same profile
    // gets a different one.
    ASSERT_EQ(64u, cookie.size());
    EXPECT_EQ(std::string::npos, cookie.find_first_not_of("0123456789abcdef"));
    EXPECT_NE(cookie, loginProfile(f.port, "alice", "alice pw&=+")) << "each login gets its own session";

    // Each refusal answers result 0 and sets no cookie: wrong digest, empty or missing password,
    // unknown profile, and a guest using the profile route.
    const struct {
        const char* body;
    } refused[] = {
        {"profile=alice&password=0000000000000000000000000000000000000000"},
        {"profile=alice&password="},
        {"profile=alice"},
        {"profile=nobody&password=da65b2d789c8e4755ffccaefdd482ef14ac16e40"},
        {"profile=carol&password=placeholder"}, // a guest cannot use the profile login
    };
    for (const auto& c : refused) {
        const Reply no = exchange(f.port, "POST", "/core/loginprofile", c.body);
        EXPECT_EQ("0", result(no)) << c.body;
        EXPECT_TRUE(sessionCookie(no).empty()) << c.body;
    }
    // The plain password instead of its digest is refused too.
    EXPECT_EQ("0",
              result(exchange(f.port, "POST", "/core/loginprofile", "profile=alice&password=alice%20pw")));
}

TEST(CoreLogin, DigestIsAcceptedInEitherLetterCase) {
    ServerFixture f;
    // The digest is uppercased to show that the comparison ignores letter case.
    std::string upper = sha1("alice pw&=+");
    for (auto& c : upper)
        c = static_cast<char>(toupper(c));
    EXPECT_EQ("1", result(exchange(f.port, "POST", "/core/loginprofile", "profile=alice&password=" + upper)));
}

TEST(CoreLogin, SecretQuestionRoundTrip) {
    ServerFixture f([](QuilloDev::DevServerOptions& o) { o.mainProfile = "bob"; });
    const Reply asked = exchange(f.port, "POST", "/core/loginprofile",
                                 "profile=bob&safemode=0&autologin=0&password=" + sha1("bob-pw"));
    // bob has a secret question, so a correct password gives result 2 with the question as
    // message, and no cookie yet.
    EXPECT_EQ("2", result(asked));
    EXPECT_NE(std::string::npos, asked.body.find("<message>First pet? (name)</message>")) << asked.body;
    EXPECT_TRUE(sessionCookie(asked).empty());

    // The question is sent percent-encoded, and the answer and password both as digests. Only all
    // three matching gives result 1 and a cookie.
    const std::string question = "secretqn=" + encode("First pet? (name)");
    const Reply wrong = exchange(f.port, "POST", "/core/authenticateprofile",
                                 question + "&secretans=" + sha1("Rex") + "&password=" + sha1("bob-pw"));
    EXPECT_EQ("0", result(wrong));
    EXPECT_TRUE(sessionCookie(wrong).empty());
    const Reply badPassword =
        exchange(f.port, "POST", "/core/authenticateprofile",
                 question + "&secretans=" + sha1("Rex & co") + "&password=" + sha1("x"));
    EXPECT_EQ("0", result(badPassword));

    const Reply right = exchange(f.port, "POST", "/core/authenticateprofile",
                                 question + "&secretans=" + sha1("Rex & co") + "&password=" + sha1("bob-pw"));
    EXPECT_EQ("1", result(right));
    const std::string cookie = sessionCookie(right);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(200, exchange(f.port, "GET", "/core/getsystemstatus", "", cookie).status);
}

TEST(CoreLogin, SecretQuestionIsRefusedForAProfileWithoutOne) {
    ServerFixture f;
    // alice has no secret question, so this route refuses her even with her correct password
    // digest.
    const Reply r = exchange(f.port, "POST", "/core/authenticateprofile",
                             "secretqn=x&secretans=" + sha1("") + "&password=" + sha1("alice pw&=+"));
    EXPECT_EQ("0", result(r));
}

TEST(CoreLogin, GuestLoginTakesThePlainPasswordPercentDecoded) {
    ServerFixture f;
    // The guest route takes the plain password, not a digest, and decodes its percent escapes.
    const Reply ok =
        exchange(f.port, "POST", "/core/loginguest", "userid=carol&password=" + encode("guest pw&=+%"));
    EXPECT_EQ("1", result(ok));
    const std::string cookie = sessionCookie(ok);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(200, exchange(f.port, "GET", "/core/getpluginlaunchlist", "", cookie).status);

    // Refused: a shorter password, an empty one, a non-guest account, and the digest in place of
    // the plain password.
    for (const std::string& body :
         {"userid=carol&password=" + encode("guest pw"), std::string("userid=carol&password="),
          "userid=alice&password=" + encode("alice pw&=+"), // not a guest
          "userid=carol&password=" + sha1("guest pw&=+%")}) {
        const Reply no = exchange(f.port, "POST", "/core/loginguest", body);
        EXPECT_EQ("0", result(no)) << body;
        EXPECT_TRUE(sessionCookie(no).empty()) << body;
    }
}

TEST(CoreLogin, LoginRoutesWantPost) {
    ServerFixture f;
    // The login routes answer GET with 405 rather than reading the query.
    for (const char* route : {"/core/loginprofile", "/core/loginguest", "/core/authenticateprofile"})
        EXPECT_EQ(405, exchange(f.port, "GET", std::string(route) + "?profile=alice").status) << route;
}

TEST(CoreLogin, ProtectedRoutesNeedAValidSessionCookie) {
    ServerFixture f;
    const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
    ASSERT_FALSE(cookie.empty());
    const struct {
        const char* method;
        const char* target;
    } routes[] = {
        {"GET", "/core/getsystemstatus"},
        {"GET", "/core/getpluginlaunchlist"},
        {"POST", "/core/getfilelist"},
        {"GET", "/core/downloadfile?filepath=/files&filename=a.txt"},
        {"POST", "/upload?appname=sync&path=/files&expandzip=0"},
        {"GET", "/app/sync/lock?friendly=pc&name=client-1"},
    };
    for (const auto& r : routes) {
        // Three bad cookies per route: none, a short one, and one of the right length that no
        // login issued. All get 401.
        for (const std::string& bad : {std::string(), std::string("0123"), std::string(cookie.size(), 'a')}) {
            const Reply refused = exchange(f.port, r.method, r.target, "", bad);
            EXPECT_EQ(401, refused.status) << r.target << " cookie '" << bad << "'";
            // The body also must not contain OK, even inside an error page.
            EXPECT_EQ(std::string::npos, refused.body.find("OK"))
                << "the client reads OK as a successful upload";
        }
    }
    EXPECT_EQ(200, exchange(f.port, "GET", "/core/getsystemstatus", "", cookie).status);
}

TEST(CoreLogin, StatusAndPluginList) {
    // The OS tag from the options appears verbatim in the status reply.
    ServerFixture f([](QuilloDev::DevServerOptions& o) { o.osTag = "QUILLO_WIN32"; });
    const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
    EXPECT_NE(std::string::npos, exchange(f.port, "GET", "/core/getsystemstatus", "", cookie)
                                     .body.find("<status><OS>QUILLO_WIN32</OS>"));
    EXPECT_NE(std::string::npos, exchange(f.port, "GET", "/core/getpluginlaunchlist", "", cookie)
                                     .body.find("<plugin><name>sync</name>"));
}

TEST(CoreLogin, WithoutTheSyncPluginTheListAndTheAppLackIt) {
    // Without the sync plugin, the launch list omits it and /app/sync answers 404.
    ServerFixture f([](QuilloDev::DevServerOptions& o) { o.syncPlugin = false; });
    const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
    const Reply list = exchange(f.port, "GET", "/core/getpluginlaunchlist", "", cookie);
    EXPECT_EQ(200, list.status);
    EXPECT_EQ(std::string::npos, list.body.find("<name>sync</name>"));
    EXPECT_EQ(404, exchange(f.port, "GET", "/app/sync/lock?friendly=pc&name=c", "", cookie).status);
}

TEST(CoreLogin, RootRedirectsToTheLanAddressOnlyWhenAsked) {
    ServerFixture plain;
    // Without lanRedirect, the root answers directly with 200.
    EXPECT_EQ(200, exchange(plain.port, "GET", "/").status);

    ServerFixture lan([](QuilloDev::DevServerOptions& o) { o.lanRedirect = "http://127.0.0.1:4711/"; });
    const Reply moved = exchange(lan.port, "GET", "/");
    EXPECT_EQ(302, moved.status);
    const std::string location = moved.headers.get("Location", "");
    // The redirect goes to the UI index under the configured base, with a query appended.
    ASSERT_EQ(0u, location.find("http://127.0.0.1:4711/ui/core/index.html?")) << location;
}

TEST(CoreLogin, UpdateVersionFileNeedsNoLogin) {
    ServerFixture f([](QuilloDev::DevServerOptions& o) {
        o.updateVersion = "2.51.0.1";
        o.updateUrl = "http://127.0.0.1/get?a=1&b=2";
    });
    const Reply file = exchange(f.port, "GET", "/quillosync/live/quillosyncversion.xml");
    EXPECT_EQ(200, file.status);
    // The & in the update URL is escaped as &amp; in the XML, and no session cookie was sent.
    EXPECT_NE(std::string::npos,
              file.body.find("<info><version>2.51.0.1</version>"
                             "<linuxurl>http://127.0.0.1/get?a=1&amp;b=2</linuxurl></info>"))
        << file.body;
}

TEST(CoreLogin, UnusableProfileNamesAreRejectedAtConstruction) {
    TempDir dir;
    // Empty names, dot names and names with either slash are refused when the server is
    // constructed, before start().
    for (const char* name : {"", ".", "..", "a/b", "a\\b"}) {
        QuilloDev::DevServerOptions options;
        options.storage = dir.path();
        options.accounts.push_back({name, "pw", "", "", false});
        EXPECT_ANY_THROW(QuilloDev::DevServer server(options)) << name;
    }
}
