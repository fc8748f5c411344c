// The connector against the devserver, in-process on a free loopback port.
#include "devserver/DevServer.h"
#include "connector/QuilloConnector.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace QuilloTest;
using Quillo::QuilloConnector;
using QuilloDev::DevAccount;
using QuilloDev::DevFault;
using QuilloDev::DevServer;
using QuilloDev::DevServerOptions;

namespace {

// Builds an account for DevServerOptions. A guest account and the secret question and answer are
// optional.
DevAccount makeAccount(const std::string& profile, const std::string& password, bool guest = false,
                       const std::string& question = std::string(),
                       const std::string& answer = std::string()) {
    DevAccount a;
    a.profile = profile;
    a.password = password;
    a.guest = guest;
    a.question = question;
    a.answer = answer;
    return a;
}

// The server member is declared last, so it is destroyed before the two temp folders it may still
// use.
class DevServerFixture : public ::testing::Test {
protected:
    // Each call points the server at the fixture's storage and turns on fault injection. Loops
    // call stop() before starting again, since reset replaces the previous server.
    void startServer(DevServerOptions options) {
        options.storage = storage.path();
        options.enableFaults = true;
        server.reset(new DevServer(options));
        server->start();
    }
    DevServerOptions ownerOptions() {
        DevServerOptions options;
        // The owner's password holds &, = and +, so the login must encode its form fields for the
        // password to arrive intact.
        options.accounts = {makeAccount("alice", "alice pw&=+"), makeAccount("visitor", "guest pw", true)};
        options.mainProfile = "alice";
        return options;
    }
    std::unique_ptr<QuilloConnector>
    connect(const std::map<std::string, std::string>& keys,
            const Quillo::ConnectorLimits& limits = Quillo::ConnectorLimits()) {
        auto all = keys;
        // The url always becomes the running server's address, so startServer must come before
        // connect.
        all["url"] = server->baseUrl();
        return std::unique_ptr<QuilloConnector>(new QuilloConnector(account(all), limits));
    }

    TempDir storage;
    TempDir local;
    std::unique_ptr<DevServer> server;
};

} // namespace

TEST_F(DevServerFixture, LoginPathsAgainstTheServer) {
    DevServerOptions options = ownerOptions();
    options.accounts.push_back(
        makeAccount("carol", "carol pw", false, "Name of your first pet?", "Rex & co"));
    struct Case {
        const char* name;
        std::string mainProfile;
        std::map<std::string, std::string> keys;
        bool ok, rejected;
    };
    const Case cases[] = {
        {"profile with special characters in the password",
         "alice",
         {{"profile", "alice"}, {"password", "alice pw&=+"}},
         true,
         false},
        {"profile with a wrong password", "alice", {{"profile", "alice"}, {"password", "nope"}}, false, true},
        {"guest of another profile",
         "alice",
         {{"profile", "visitor"}, {"password", "guest pw"}},
         true,
         false},
        {"guest with a wrong password", "alice", {{"profile", "visitor"}, {"password", "x"}}, false, true},
        {"secret question answered",
         "carol",
         {{"profile", "carol"}, {"password", "carol pw"}, {"remoteans", "Rex & co"}},
         true,
         false},
        {"secret question answered wrongly",
         "carol",
         {{"profile", "carol"}, {"password", "carol pw"}, {"remoteans", "Tom"}},
         false,
         true},
    };
    // A fresh server for each case, because mainProfile differs between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.mainProfile = c.mainProfile;
        startServer(options);
        auto connector = connect(c.keys);
        EXPECT_EQ(connector->Authenticate(), c.ok);
        EXPECT_EQ(connector->isAuthenticated(), c.ok);
        // A rejected login (wrong password or answer) differs from one that merely failed, and the
        // connector reports the two apart.
        EXPECT_EQ(connector->isLoginRejected(), c.rejected);
        Poco::Net::HTTPRequest probe;
        // Cookies are added to a request only after a successful login.
        EXPECT_EQ(connector->setAuthCookies(probe), c.ok);
        EXPECT_EQ(probe.has("Cookie"), c.ok);
        server->stop();
    }
}

TEST_F(DevServerFixture, LanRedirectLeadsToTheLanServer) {
    DevServerOptions lanOptions = ownerOptions();
    // The LAN server does not go through startServer, so its storage is set here and its faults
    // stay off.
    lanOptions.storage = storage.path();
    DevServer lan(lanOptions);
    lan.start();
    DevServerOptions options = ownerOptions();
    options.lanRedirect = lan.baseUrl();
    startServer(options);

    auto connector = connect({{"profile", "alice"}, {"password", "alice pw&=+"}});
    ASSERT_TRUE(connector->Authenticate());
    EXPECT_EQ(connector->getBaseUrl(), lan.baseUrl());
    // After the redirect, the login request reaches only the LAN server, and later requests use
    // its base url.
    EXPECT_EQ(server->requestCount("/core/loginprofile"), 0);
    EXPECT_EQ(lan.requestCount("/core/loginprofile"), 1);
}

TEST_F(DevServerFixture, MisshapenLoginRepliesFromFaults) {
    const std::string two = "<r><command><result>1</result><message/></command><command><result>1</"
                            "result><message/></command></r>";
    struct Case {
        const char* name;
        std::string route, body;
        std::map<std::string, std::string> keys;
        bool rejected;
    };
    const Case cases[] = {
        {"two records, profile path",
         "/core/loginprofile",
         two,
         {{"profile", "alice"}, {"password", "alice pw&=+"}},
         true},
        {"two records, guest path",
         "/core/loginguest",
         two,
         {{"profile", "visitor"}, {"password", "guest pw"}},
         false},
        {"not XML, profile path",
         "/core/loginprofile",
         "<html>Internal error",
         {{"profile", "alice"}, {"password", "p"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(ownerOptions());
        DevFault fault;
        fault.replaceBody["body"] = c.body;
        server->setFault(c.route, fault);
        auto connector = connect(c.keys);
        EXPECT_FALSE(connector->Authenticate());
        EXPECT_FALSE(connector->isAuthenticated());
        // The same two-record reply counts as a rejection on the profile path but not on the guest
        // path. A reply that is not XML is never a rejection.
        EXPECT_EQ(connector->isLoginRejected(), c.rejected);
        server->stop();
    }
}

TEST_F(DevServerFixture, UploadResumeAndRangedDownloads) {
    startServer(ownerOptions());
    auto connector = connect({{"profile", "alice"}, {"password", "alice pw&=+"}});
    ASSERT_TRUE(connector->Authenticate());

    std::string content;
    for (int i = 0; i < 50000; ++i)
        content += static_cast<char>('a' + i % 26);
    const std::string path = local.file("doc 1.txt");
    writeFile(path, content);
    const std::string stored = server->filesRoot("alice") + "/notes/doc 1.txt";

    // A broken-off upload leaves the first part on the server; the resume sends the rest.
    writeFile(path, content.substr(0, 20000));
    // Offset -1 starts a new upload. Only the first 20000 bytes exist yet, as if the upload had
    // broken off there.
    ASSERT_TRUE(connector->uploadFile("/files/notes", path, "sync", -1));
    EXPECT_EQ(readFile(stored), content.substr(0, 20000));
    writeFile(path, content);
    // Offset 20000 sends only the rest and appends it. Offset 0 then uploads the whole file again,
    // with the same result.
    ASSERT_TRUE(connector->uploadFile("/files/notes", path, "sync", 20000));
    EXPECT_EQ(readFile(stored), content);
    ASSERT_TRUE(connector->uploadFile("/files/notes", path, "sync", 0));
    EXPECT_EQ(readFile(stored), content);

    const std::string target = local.file("copy.txt");
    ASSERT_TRUE(connector->downloadFile("/files/notes", "doc 1.txt", target, "sync", -1, -1));
    EXPECT_EQ(readFile(target), content);

    writeFile(target, content.substr(0, 1024) + "stale tail that goes");
    // Resuming at 1024 rewrites everything after that offset, so the stale tail is cut off rather
    // than kept.
    ASSERT_TRUE(connector->downloadFile("/files/notes", "doc 1.txt", target, "sync", 1024, -1));
    EXPECT_EQ(readFile(target), content);

    writeFile(target, "untouched");
    // A failed download must leave an existing target as it was.
    EXPECT_FALSE(connector->downloadFile("/files/notes", "missing.txt", target, "sync", -1, -1));
    EXPECT_EQ(readFile(target), "untouched");

    DevFault plain;
    plain.status = 500;
    server->setFault("/upload", plain);
    EXPECT_FALSE(connector->uploadFile("/files/notes", path, "sync", -1));
}

// The server drops the connection while the body is still on its way: the next upload goes on a
// connection of its own rather than on the broken one, every time.
TEST_F(DevServerFixture, AnUploadAfterADroppedOneGoesOnANewConnection) {
    startServer(ownerOptions());
    auto connector = connect({{"profile", "alice"}, {"password", "alice pw&=+"}});
    ASSERT_TRUE(connector->Authenticate());
    // Far more than the loopback buffers take in, so that the drop meets the body being written.
    std::string content(24 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>('a' + i % 23);
    const std::string path = local.file("large.bin");
    writeFile(path, content);
    const std::string stored = server->filesRoot("alice") + "/notes/large.bin";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        DevFault dropped;
        dropped.closeConnection = true;
        // The fault applies to a single request. The upload right after it must therefore succeed,
        // and three rounds show this happens every time.
        dropped.remaining = 1;
        server->setFault("/upload", dropped);
        EXPECT_FALSE(connector->uploadFile("/files/notes", path, "sync", -1));
        ASSERT_TRUE(connector->uploadFile("/files/notes", path, "sync", -1));
        EXPECT_EQ(readFile(stored), content);
    }
}

TEST_F(DevServerFixture, StatusPluginsAndFileList) {
    startServer(ownerOptions());
    auto connector = connect({{"profile", "alice"}, {"password", "alice pw&=+"}});
    ASSERT_TRUE(connector->Authenticate());
    Quillo::KeyValueList status, plugins;
    ASSERT_TRUE(connector->getServerStatus(status));
    ASSERT_EQ(status.size(), 1u);
    // The status reply has a single record, whose OS field names the platform the devserver
    // reports.
    EXPECT_EQ((*status[0])["OS"], "QUILLO_LINUX");
    ASSERT_TRUE(connector->getInstalledPluginList(plugins));
    bool sync = false;
    for (const auto& p : plugins)
        sync = sync || (*p)["name"] == "sync";
    EXPECT_TRUE(sync);
}

TEST_F(DevServerFixture, RepliesThatTrickleOrNeverEndStopAtTheirDeadline) {
    startServer(ownerOptions());
    const std::string content(2048, 'b');
    writeFile(server->filesRoot("alice") + "/big.bin", content);
    // Deadlines short enough for a test; a trickle of one byte per pause would need far longer.
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 500;
    limits.transferWindowMs = 500;
    // With a 32-byte window every 500 ms, a transfer fails once it moves less than that.
    limits.transferWindowBytes = 32;
    struct Case {
        const char* name;
        const char* route;
        int trickleMs;
        bool endless;
        std::int64_t windowBytes; // 0: as above
        bool succeeds;
    };
    // At one byte per 20 ms, about 25 bytes arrive per 500 ms, under the 4096 window, so that
    // download fails. At 1 ms per byte about 500 bytes arrive, over the 32-byte window, so the
    // 2048 bytes finish.
    const Case cases[] = {
        {"trickling login step", "/core/getauthenticationinfo", 50, false, 0, false},
        {"endless login step", "/core/getauthenticationinfo", 0, true, 0, false},
        {"trickling download", "/core/downloadfile", 20, false, 4096, false},
        {"endless download", "/core/downloadfile", 0, true, 0, false},
        {"slow download that keeps moving", "/core/downloadfile", 1, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quillo::ConnectorLimits caseLimits = limits;
        if (c.windowBytes)
            caseLimits.transferWindowBytes = c.windowBytes;
        auto connector = connect({{"profile", "alice"}, {"password", "alice pw&=+"}}, caseLimits);
        const bool download = std::string(c.route) == "/core/downloadfile";
        // Download cases log in before the fault is set, so only the download meets it.
        if (download) {
            ASSERT_TRUE(connector->Authenticate());
        }
        DevFault fault;
        fault.trickleMs = c.trickleMs;
        fault.endless = c.endless;
        server->setFault(c.route, fault);
        // The case's index in the array names its own target file.
        const std::string target = local.file(std::string("got-") + std::to_string(&c - cases));
        const bool ok = download ? connector->downloadFile("/files", "big.bin", target, "sync", -1, -1,
                                                           static_cast<Poco::Int64>(content.size()))
                                 : connector->Authenticate();
        // Faults are cleared before the checks, so the recovery call below runs against a server
        // that behaves.
        server->clearFaults();
        EXPECT_EQ(c.succeeds, ok);
        if (download) {
            // Never more than the file may hold, whatever the server keeps sending.
            EXPECT_LE(readFile(target).size(), content.size());
            if (c.succeeds) {
                EXPECT_EQ(content, readFile(target));
            }
        }
        // The connector recovers with a fresh connection once the server behaves.
        EXPECT_TRUE(download ? connector->downloadFile("/files", "big.bin", target, "sync", -1, -1)
                             : connector->Authenticate());
    }
}
