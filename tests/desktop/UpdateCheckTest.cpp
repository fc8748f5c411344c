// The update check against the devserver's version file, with the seam answering the question.

#include "desktop/UpdateCheck.h"
#include "connector/QuilloConnector.h"
#include "desktop/DesktopRequests.h"
#include "devserver/DevServer.h"
#include "tests/desktop/ScriptedSeam.h"
#include "tests/runner/RunnerTestSupport.h"
#include "tests/support/RedirectServer.h"

#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <chrono>
#include <memory>
#include <optional>

#include <unistd.h>

#ifndef QUILLO_TEST_CERT_DIR
#error "QUILLO_TEST_CERT_DIR must name the folder of the test certificates"
#endif

namespace {

// The process-wide TLS client set-up, as start-up makes it, trusting the test CA.
class TlsEnvironment : public ::testing::Environment {
public:
    // The working directory is switched to the certificate folder only while the TLS client is set
    // up. It is then restored, so the tests that follow run from the directory they started in.
    void SetUp() override {
        const std::string back = Poco::Path::current();
        ASSERT_EQ(::chdir(QUILLO_TEST_CERT_DIR), 0);
        Poco::Net::initializeSSL();
        Quillo::QuilloConnector::initSSLClient();
        ASSERT_EQ(::chdir(back.c_str()), 0);
    }
    // Undoes initializeSSL once every test in the program has finished.
    void TearDown() override { Poco::Net::uninitializeSSL(); }
};

// Registering at namespace scope hands the environment to gtest during static initialisation, so
// its SetUp runs before any test here.
const ::testing::Environment* const gTls = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

using TestSupport::RedirectServer;

// The exact question the seam must be shown whenever a newer version is found.
const char* const kQuestion =
    "A new sync application is now available. Updating is highly recommended. Download the new version now?";
// The devserver path of the version file. Faults are attached to it and request counts are read
// from it.
const char* const kVersionFile = "/quillosync/live/quillosyncversion.xml";

// A devserver publishing a version file, and a home folder whose configuration names it as the
// update service.
class UpdateCheck : public RunnerTest::RunnerFixture {
protected:
    // Each call replaces any server already held. With https set, the certificate and key from the
    // test folder make baseUrl an https address. The published version and page go into the
    // version file, and faults are turned on so tests can set faults on its paths.
    void startServer(const std::string& version, const std::string& url, bool https = false) {
        QuilloDev::DevServerOptions options;
        if (https) {
            options.certFile = std::string(QUILLO_TEST_CERT_DIR) + "/server.pem";
            options.keyFile = std::string(QUILLO_TEST_CERT_DIR) + "/server.key";
        }
        options.storage = storage.path();
        options.updateVersion = version;
        options.updateUrl = url;
        options.enableFaults = true;
        server.reset(new QuilloDev::DevServer(options));
        server->start();
    }
    // Writes a fresh configuration on each call, naming the address as the update service next to
    // a DEFAULT sync client location.
    void useService(const std::string& address) {
        RunnerTest::writeConfig(configPath(),
                                {{"syncclientlocation", "DEFAULT"}, {"updateservice", address}});
    }
    // Replaces the whole published version file with the given text, served as text/xml. A server
    // must already be started.
    void serveBody(const std::string& body) {
        QuilloDev::DevFault fault;
        fault.replaceBody["body"] = body;
        fault.replaceBody["type"] = "text/xml";
        server->setFault(kVersionFile, fault);
    }
    // Stops a server a test left running. Then it puts back the default request limits, since some
    // tests shorten them, before the base fixture tears down.
    void TearDown() override {
        if (server)
            server->stop();
        Quillo::Sync::setDesktopRequestLimits(Quillo::ConnectorLimits());
        RunnerTest::RunnerFixture::TearDown();
    }

    // Storage folder handed to each devserver.
    TestSupport::TempDir storage;
    // Empty between loop iterations and in tests that never start a server.
    std::unique_ptr<QuilloDev::DevServer> server;
};

// One published version file and what the check must make of it. found is the expected result of
// checkForUpdate, asked says whether the question is shown, and launched lists the addresses the
// seam must have opened.
struct PublishedCase {
    const char* name;
    std::string version;
    std::string url;
    std::optional<std::string> body; // replaces the published file
    int answer;                      // to the question, when asked
    bool found;
    bool asked;
    std::vector<std::string> launched;
};

// 2.50.0.17950 is neither newer nor older, while 2.50.0.17951 and 2.51 are newer, so versions are
// compared part by part. A newer version is offered even with an unusable page, but only http and
// https pages are opened. An info element is found at any depth, and without one, or without XML,
// nothing is found.
TEST_F(UpdateCheck, PublishedFiles) {
    const std::string page = "https://downloads.example.com/quillosync/linux";
    const std::vector<PublishedCase> cases = {
        {"equal version", "2.50.0.17950", page, std::nullopt, wxYES, false, false, {}},
        {"older version", "2.49.9.99999", page, std::nullopt, wxYES, false, false, {}},
        {"newer, answered No", "2.50.0.17951", page, std::nullopt, wxNO, true, true, {}},
        {"newer, answered Yes", "2.51", page, std::nullopt, wxYES, true, true, {page}},
        {"newer, plain http page",
         "3.0",
         "http://downloads.example.com/q",
         std::nullopt,
         wxYES,
         true,
         true,
         {"http://downloads.example.com/q"}},
        {"newer, empty page", "3.0", "", std::nullopt, wxYES, true, true, {}},
        // The page comes from the network: a local file or another scheme is never opened.
        {"newer, local path as page", "3.0", "/etc", std::nullopt, wxYES, true, true, {}},
        {"newer, file URL as page", "3.0", "file:///etc/passwd", std::nullopt, wxYES, true, true, {}},
        {"no linuxurl child",
         "",
         "",
         std::string("<quillosync><info><version>9.1</version></info></quillosync>"),
         wxYES,
         true,
         true,
         {}},
        {"info nested deeper",
         "",
         "",
         std::string("<a><b><info><linuxurl>" + page + "</linuxurl><version>9.1</version></info></b></a>"),
         wxYES,
         true,
         true,
         {page}},
        {"no info element",
         "",
         "",
         std::string("<quillosync><version>9.1</version></quillosync>"),
         wxYES,
         false,
         false,
         {}},
        {"body not XML", "", "", std::string("version=9.1 <info"), wxYES, false, false, {}},
    };
    // Every case gets a fresh server and configuration, so its request count starts at zero.
    for (const PublishedCase& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(c.version, c.url);
        useService(server->baseUrl());
        if (c.body)
            serveBody(*c.body);
        // The seam holds one scripted answer. With wxNO the update is found and asked about, but
        // nothing is opened.
        GuiTest::ScriptedSeam seam;
        seam.boxAnswers.push_back(c.answer);

        // Exactly one request for the version file per check, whatever the outcome.
        EXPECT_EQ(checkForUpdate(), c.found);
        EXPECT_EQ(server->requestCount(kVersionFile), 1);
        if (c.asked) {
            ASSERT_EQ(seam.boxes.size(), 1u);
            EXPECT_EQ(seam.boxes[0].message, kQuestion);
            EXPECT_EQ(seam.boxes[0].caption, "New Update Available");
            EXPECT_EQ(seam.boxes[0].style, wxYES_NO | wxICON_QUESTION);
            EXPECT_EQ(seam.boxes[0].parent, nullptr);
        } else {
            EXPECT_TRUE(seam.boxes.empty());
        }
        EXPECT_EQ(seam.launched, c.launched);
        // The server is stopped before the next case starts its own.
        server->stop();
        server.reset();
    }
}

// A 500 reply makes checkForUpdate report nothing and ask nobody. runUpdateCheck then gives the
// detailed outcome, whose reason names the status.
TEST_F(UpdateCheck, FailedRequestFindsNothing) {
    startServer("9.0", "https://downloads.example.com/q");
    useService(server->baseUrl());
    QuilloDev::DevFault fault;
    fault.status = 500;
    server->setFault(kVersionFile, fault);
    GuiTest::ScriptedSeam seam;
    EXPECT_FALSE(checkForUpdate());
    EXPECT_TRUE(seam.boxes.empty());
    const UpdateCheckResult result = runUpdateCheck();
    EXPECT_EQ(result.outcome, UpdateCheckResult::Failed);
    EXPECT_NE(result.reason.find("500"), std::string::npos) << result.reason;
}

// Succeeds only because the TLS environment trusts the test CA. 9.0 is newer than the running
// version, so the question is asked once.
TEST_F(UpdateCheck, HttpsServiceIsAsked) {
    startServer("9.0", "https://downloads.example.com/q", true);
    // The reply must start with https, so the request really goes over TLS.
    ASSERT_EQ(server->baseUrl().rfind("https://", 0), 0u);
    useService(server->baseUrl());
    GuiTest::ScriptedSeam seam;
    const UpdateCheckResult result = runUpdateCheck();
    EXPECT_EQ(result.outcome, UpdateCheckResult::Newer) << result.reason;
    EXPECT_EQ(server->requestCount(kVersionFile), 1);
    EXPECT_EQ(seam.boxes.size(), 1u);
}

// Redirects lead only to web addresses, a few times, and what they lead to is bounded as any reply.
TEST_F(UpdateCheck, Redirects) {
    // Every case gets its own redirector answering with the given status and location, while one
    // devserver serves all of them. The temporary folder holds a valid version file, so a refused
    // file redirect fails only on its scheme. The endless fault streams a body without end, so
    // that case ends only on the reply-size bound.
    startServer("9.0", "https://downloads.example.com/q");
    const std::string devserver = server->baseUrl();
    TestSupport::TempDir files;
    TestSupport::writeFile(files.file("quillosyncversion.xml"),
                           "<quillosync><info><version>9.0</version><linuxurl>https://x.example/q</linuxurl>"
                           "</info></quillosync>");
    const struct {
        const char* name;
        int status;
        std::string location;
        UpdateCheckResult::Outcome outcome;
        const char* reason; // part of it
        int versionFileRequests;
    } cases[] = {
        {"302 to the service", 302, devserver + kVersionFile, UpdateCheckResult::Newer, "", 1},
        {"301 to the service", 301, devserver + kVersionFile, UpdateCheckResult::Newer, "", 1},
        {"307 to the service", 307, devserver + kVersionFile, UpdateCheckResult::Newer, "", 1},
        {"to a local file", 302, "file://" + files.file("quillosyncversion.xml"), UpdateCheckResult::Failed,
         "not an http or https address", 0},
        {"to an endless local file", 302, "file:///dev/zero", UpdateCheckResult::Failed,
         "not an http or https address", 0},
        {"to ftp", 302, "ftp://127.0.0.1:" + std::to_string(server->port()) + "/quillosyncversion.xml",
         UpdateCheckResult::Failed, "not an http or https address", 0},
        {"to another scheme", 303, "gopher://127.0.0.1/x", UpdateCheckResult::Failed,
         "not an http or https address", 0},
        {"to an endless reply", 302, devserver + "/endless", UpdateCheckResult::Failed, "longer than", 0},
    };
    QuilloDev::DevFault endless;
    endless.endless = true;
    endless.replaceBody["body"] = "<quillosync>";
    server->setFault("/endless", endless);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedirectServer redirect(c.status, c.location);
        useService(redirect.baseUrl());
        // The devserver outlives the cases, so only the requests of this case are counted.
        const int before = server->requestCount(kVersionFile);
        GuiTest::ScriptedSeam seam;
        const UpdateCheckResult result = runUpdateCheck();
        EXPECT_EQ(result.outcome, c.outcome) << result.reason;
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
        // The redirector is asked once. The location is either followed to the devserver or
        // refused before any further request.
        EXPECT_EQ(redirect.requests(), 1);
        EXPECT_EQ(server->requestCount(kVersionFile) - before, c.versionFileRequests);
        EXPECT_TRUE(seam.launched.empty());
    }
}

// Six requests reach the redirector before the check gives up: the first and five followed
// redirects.
TEST_F(UpdateCheck, RedirectLoopEnds) {
    // A relative location: every request is sent back to the same server.
    RedirectServer loop(302, kVersionFile);
    useService(loop.baseUrl());
    const UpdateCheckResult result = runUpdateCheck();
    EXPECT_EQ(result.outcome, UpdateCheckResult::Failed);
    EXPECT_NE(result.reason.find("redirected more than"), std::string::npos) << result.reason;
    EXPECT_EQ(loop.requests(), 6);
}

// A service that sends the check on from one slow address to the next gets one deadline for all
// of them, not one for each.
TEST_F(UpdateCheck, SlowRedirectsShareOneDeadline) {
    // Each hop waits 1000 ms against a 2500 ms deadline. A shared deadline ends the check by about
    // the third hop, while a deadline per hop would let all six run.
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 2500;
    Quillo::Sync::setDesktopRequestLimits(limits);
    RedirectServer slow(302, kVersionFile, 1000); // six hops would take six seconds
    useService(slow.baseUrl());
    GuiTest::ScriptedSeam seam;
    const auto start = std::chrono::steady_clock::now();
    const UpdateCheckResult result = runUpdateCheck();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, UpdateCheckResult::Failed);
    EXPECT_NE(result.reason.find("took too long"), std::string::npos) << result.reason;
    EXPECT_LE(slow.requests(), 3);
    // The 5000 ms margin is slack for a slow machine. Six full hops would still exceed it.
    EXPECT_LT(took, std::chrono::milliseconds(limits.smallReplyMs + 5000)) << "far past the one deadline";
    EXPECT_TRUE(seam.boxes.empty());
}

// Only a version that was read can make this one the latest; one that is empty or no version
// number at all makes the check fail, with that reason.
TEST_F(UpdateCheck, EmptyOrUnreadableVersionFailsTheCheck) {
    // Surrounding whitespace is trimmed, so " 2.50.0.17950\n" reads as the running version, and
    // whitespace alone counts as empty. 2.50 is not newer than 2.50.0.17950.
    const struct {
        const char* version;
        UpdateCheckResult::Outcome outcome;
        const char* reason; // part of it
    } cases[] = {
        {"", UpdateCheckResult::Failed, "version is empty"},
        {"  \n ", UpdateCheckResult::Failed, "version is empty"},
        {"latest", UpdateCheckResult::Failed, "is not a version number"},
        {"2.x", UpdateCheckResult::Failed, "is not a version number"},
        {"1..2", UpdateCheckResult::Failed, "is not a version number"},
        {" 2.50.0.17950\n", UpdateCheckResult::NothingNewer, ""},
        {"2.50", UpdateCheckResult::NothingNewer, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.version + "\"");
        startServer("9.0", "https://downloads.example.com/q");
        useService(server->baseUrl());
        serveBody(std::string("<quillosync><info><version>") + c.version +
                  "</version><linuxurl>https://downloads.example.com/q</linuxurl></info></quillosync>");
        GuiTest::ScriptedSeam seam;
        const UpdateCheckResult result = runUpdateCheck();
        EXPECT_EQ(result.outcome, c.outcome) << result.reason;
        // An empty expected reason matches any reason, because find of an empty string returns 0.
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
        EXPECT_TRUE(seam.boxes.empty());
        server->stop();
        server.reset();
    }
}

// The version file trickles out at 500 ms per piece against a 1500 ms deadline, so the check fails
// with a timeout rather than waiting for the whole file.
TEST_F(UpdateCheck, TricklingServiceEndsAtTheDeadline) {
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 1500;
    Quillo::Sync::setDesktopRequestLimits(limits);
    startServer("9.0", "https://downloads.example.com/q");
    useService(server->baseUrl());
    QuilloDev::DevFault trickle;
    trickle.trickleMs = 500; // the version file would take over a minute
    server->setFault(kVersionFile, trickle);
    GuiTest::ScriptedSeam seam;
    const UpdateCheckResult result = runUpdateCheck();
    EXPECT_EQ(result.outcome, UpdateCheckResult::Failed);
    EXPECT_NE(result.reason.find("took too long"), std::string::npos) << result.reason;
    EXPECT_TRUE(seam.boxes.empty());
}

// Binding to port 0 takes a free port from the system. Closing the socket at the end of the block
// leaves nothing listening there, so the connection is refused.
TEST_F(UpdateCheck, UnreachableServiceFindsNothing) {
    unsigned short port = 0;
    {
        Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = closed.address().port();
    }
    useService("http://127.0.0.1:" + std::to_string(port));
    GuiTest::ScriptedSeam seam;
    EXPECT_FALSE(checkForUpdate());
    EXPECT_TRUE(seam.boxes.empty());
    EXPECT_TRUE(seam.launched.empty());
}

// Without a configuration file, updateServiceAddress is empty. An empty address and an ftp address
// are not used either, so the devserver never sees a request.
TEST_F(UpdateCheck, NoServiceConfiguredAsksNobody) {
    startServer("9.0", "https://downloads.example.com/q");
    GuiTest::ScriptedSeam seam;
    // No configuration file, then one without the key, then one whose address is not http: the
    // built-in default (none) stands, or nothing usable is named.
    EXPECT_EQ(updateServiceAddress(), "");
    EXPECT_FALSE(checkForUpdate());
    RunnerTest::writeConfig(configPath(), {{"syncclientlocation", "DEFAULT"}});
    EXPECT_FALSE(checkForUpdate());
    useService("");
    EXPECT_FALSE(checkForUpdate());
    useService("ftp://127.0.0.1:" + std::to_string(server->port()));
    EXPECT_FALSE(checkForUpdate());
    EXPECT_EQ(server->requestCount(kVersionFile), 0);
    EXPECT_TRUE(seam.boxes.empty());
}

// A trailing slash on the service address still leads to exactly one request for the version file.
TEST_F(UpdateCheck, ServiceAddressWithTrailingSlash) {
    startServer("9.0", "https://downloads.example.com/q");
    useService(server->baseUrl() + "/");
    GuiTest::ScriptedSeam seam;
    EXPECT_TRUE(checkForUpdate());
    EXPECT_EQ(server->requestCount(kVersionFile), 1);
}

} // namespace
