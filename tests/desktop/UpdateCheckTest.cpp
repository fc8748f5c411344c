// The update check against the devserver's version file, with the seam answering the question.

#include "desktop/UpdateCheck.h"
#include "devserver/DevServer.h"
#include "tests/desktop/ScriptedSeam.h"
#include "tests/runner/RunnerTestSupport.h"

#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <memory>
#include <optional>

namespace {

const char* const kQuestion =
    "A new sync application is now available. Updating is highly recommended. Download the new version now?";
const char* const kVersionFile = "/quillosync/live/quillosyncversion.xml";

// A devserver publishing a version file, and a home folder whose configuration names it as the
// update service.
class UpdateCheck : public RunnerTest::RunnerFixture {
protected:
    void startServer(const std::string& version, const std::string& url) {
        QuilloDev::DevServerOptions options;
        options.storage = storage.path();
        options.updateVersion = version;
        options.updateUrl = url;
        options.enableFaults = true;
        server.reset(new QuilloDev::DevServer(options));
        server->start();
    }
    void useService(const std::string& address) {
        RunnerTest::writeConfig(configPath(),
                                {{"syncclientlocation", "DEFAULT"}, {"updateservice", address}});
    }
    void serveBody(const std::string& body) {
        QuilloDev::DevFault fault;
        fault.replaceBody["body"] = body;
        fault.replaceBody["type"] = "text/xml";
        server->setFault(kVersionFile, fault);
    }
    void TearDown() override {
        if (server)
            server->stop();
        RunnerTest::RunnerFixture::TearDown();
    }

    TestSupport::TempDir storage;
    std::unique_ptr<QuilloDev::DevServer> server;
};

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
    for (const PublishedCase& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(c.version, c.url);
        useService(server->baseUrl());
        if (c.body)
            serveBody(*c.body);
        GuiTest::ScriptedSeam seam;
        seam.boxAnswers.push_back(c.answer);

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
        server->stop();
        server.reset();
    }
}

TEST_F(UpdateCheck, FailedRequestFindsNothing) {
    startServer("9.0", "https://downloads.example.com/q");
    useService(server->baseUrl());
    QuilloDev::DevFault fault;
    fault.status = 500;
    server->setFault(kVersionFile, fault);
    GuiTest::ScriptedSeam seam;
    EXPECT_FALSE(checkForUpdate());
    EXPECT_TRUE(seam.boxes.empty());
}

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

TEST_F(UpdateCheck, ServiceAddressWithTrailingSlash) {
    startServer("9.0", "https://downloads.example.com/q");
    useService(server->baseUrl() + "/");
    GuiTest::ScriptedSeam seam;
    EXPECT_TRUE(checkForUpdate());
    EXPECT_EQ(server->requestCount(kVersionFile), 1);
}

} // namespace
