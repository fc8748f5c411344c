// The application's start-up and shutdown in-process, on the desktop session's display with its
// tray host: folders and configuration, the stored account deciding between syncing and the
// set-up dialog, the failures reported in a box, and SIGTERM taken as the tray's Exit.

#include "basekit/Util.h"
#include "desktop/AppExit.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "runner/DataFolderLock.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/desktop/GuiTest.h"
#include "tests/desktop/ScriptedSeam.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/weakref.h>

#include <csignal>
#include <map>
#include <string>

namespace {

using RunnerTest::configFields;
using RunnerTest::isFile;
using RunnerTest::isFolder;

class Startup : public GuiTest::DesktopFixture {
protected:
    void SetUp() override {
        GuiTest::DesktopFixture::SetUp();
        SKIP_WITHOUT_SECRET_SERVICE();
        gAppExiting = false;
    }
    void TearDown() override {
        shutdown();
        gAppExiting = false;
        GuiTest::DesktopFixture::TearDown();
    }

    bool start() {
        const bool started = wxGetApp().OnInit();
        dialog = gDialog;
        return started;
    }
    // What the toolkit does once the tray's Exit has closed the dialog: the loop ends, then OnExit.
    void shutdown() {
        if (dialog)
            dialog->Destroy();
        GuiTest::pumpEvents();
        gDialog = nullptr;
        if (started()) {
            EXPECT_EQ(wxGetApp().OnExit(), 0);
            wxGetApp().m_runner = nullptr; // OnExit deleted it
        }
    }
    bool started() const { return wxGetApp().m_runner != nullptr; }

    std::string defaultData() const { return inHome("QuilloSyncData/client"); }
    // An account stored for the client of the default data folder, as an earlier run left it.
    void storeAccount(const std::map<std::string, std::string>& account) {
        Poco::File(defaultData()).createDirectories();
        Quillo::Sync::FSAppRunner earlier(inHome("app"), defaultData(), timing);
        earlier.applyAccountSettings(RunnerTest::accountList(account));
        earlier.stop();
    }
    void expectOneBox(const std::string& message, long style) {
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].message, message);
        EXPECT_EQ(seam.boxes[0].caption, "Warning");
        EXPECT_EQ(seam.boxes[0].style, style);
        EXPECT_EQ(seam.boxes[0].parent, nullptr);
    }

    GuiTest::ScriptedSeam seam;
    wxWeakRef<wxDialog> dialog;
};

TEST_F(Startup, FirstStartWithoutConfigurationShowsTheSetUpDialog) {
    ASSERT_TRUE(start());
    EXPECT_TRUE(seam.boxes.empty());
    EXPECT_EQ(configFields(configPath()),
              (std::map<std::string, std::string>{{"syncclientlocation", "DEFAULT"},
                                                  {"syncfolderlocation", "DEFAULT"}}));
    EXPECT_TRUE(isFile(defaultData() + "/syncclient.db"));
    EXPECT_TRUE(isFile(defaultData() + "/syncclient.log"));
    EXPECT_TRUE(isFolder(inHome("QuilloSync")));
    // The program's files are found beside it.
    EXPECT_EQ(Poco::Path(Poco::Path::current()).makeDirectory().toString(),
              Poco::Path(Quillo::Util::getExeFolder()).makeDirectory().toString());
    EXPECT_EQ(app()->appFolder.substr(0, Quillo::Util::getExeFolder().size()), Quillo::Util::getExeFolder());

    ASSERT_NE(gDialog, nullptr);
    EXPECT_EQ(gDialog->GetTitle(), "Quillo Sync");
    EXPECT_NE(gDialog->m_taskBarIcon, nullptr);
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_FALSE(app()->isRunning());
}

TEST_F(Startup, DataFolderAsTheConfigurationNamesIt) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> config; // empty: no file
        std::string dataFolder;
        std::string storedLocation; // "syncclientlocation" afterwards
    };
    const std::vector<Case> cases = {
        {"DEFAULT", {{"syncclientlocation", "DEFAULT"}}, defaultData(), "DEFAULT"},
        {"empty value", {{"syncclientlocation", ""}}, defaultData(), ""},
        {"key missing", {{"syncfolderlocation", "DEFAULT"}}, defaultData(), "DEFAULT"},
        {"a folder of its own",
         {{"syncclientlocation", inHome("elsewhere/deep/data")}},
         inHome("elsewhere/deep/data"),
         inHome("elsewhere/deep/data")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (isFile(configPath()))
            Poco::File(configPath()).remove();
        RunnerTest::writeConfig(configPath(), c.config);
        ASSERT_TRUE(start());
        EXPECT_TRUE(isFile(c.dataFolder + "/syncclient.db"));
        EXPECT_EQ(configFields(configPath())["syncclientlocation"], c.storedLocation);
        shutdown();
        Poco::File(c.dataFolder).remove(true);
    }
}

// The keyring answers but holds no password for the stored account (a new keyring, its items
// cleared): the dialog asks for it again and says why.
TEST_F(Startup, StoredAccountWithoutItsPasswordShowsTheDialogAndSaysWhy) {
    storeAccount({{"url", server->baseUrl()}, {"profile", "alice"}, {"os", osTag}});
    ASSERT_TRUE(start());
    expectOneBox("The desktop's credential store (Secret Service) holds no password for the account. The "
                 "stored account's password cannot be read, so syncing has not started: enter it again once "
                 "the keyring can be used.",
                 wxOK | wxICON_ERROR);
    ASSERT_NE(gDialog, nullptr);
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_FALSE(app()->isRunning());
    EXPECT_EQ(server->requestCount("/core/loginprofile"), 0);
}

TEST_F(Startup, CompleteStoredAccountSyncsWithoutAWindow) {
    storeAccount({{"url", server->baseUrl()}, {"profile", "alice"}, {"password", kPassword}, {"os", osTag}});
    ASSERT_TRUE(start());
    EXPECT_TRUE(seam.boxes.empty());
    ASSERT_NE(gDialog, nullptr);
    EXPECT_FALSE(gDialog->IsShown());
    EXPECT_NE(gDialog->m_taskBarIcon, nullptr);
    EXPECT_TRUE(app()->isRunning());
    // The worker logs in with the stored account at once.
    EXPECT_TRUE(RunnerTest::waitUntil([&] { return server->requestCount("/core/loginprofile") > 0; }, 20000));
    // OnExit stops the worker before the runner goes; the database is closed and can be opened again.
    shutdown();
    Quillo::Sync::FSAppRunner after(inHome("app"), defaultData(), timing);
    EXPECT_FALSE(after.isRunning());
    EXPECT_EQ(after.getAccounts().front()->at("profile"), "alice");
}

TEST_F(Startup, UncreatableDataFolderIsReportedAndEndsTheStart) {
    TestSupport::writeFile(inHome("afile"), "a file where a folder would go");
    RunnerTest::writeConfig(configPath(), {{"syncclientlocation", inHome("afile/data")}});
    EXPECT_FALSE(start());
    expectOneBox("Failed to create required data directories. Exiting Application.", wxOK | wxICON_ERROR);
    EXPECT_FALSE(started());
    EXPECT_EQ(gDialog, nullptr);
    EXPECT_FALSE(isFolder(inHome("QuilloSyncData")));
    EXPECT_FALSE(isFolder(inHome("QuilloSync")));
}

TEST_F(Startup, UncreatableSyncFolderIsReportedWithItsPath) {
    TestSupport::writeFile(inHome("afile"), "a file where a folder would go");
    RunnerTest::writeConfig(
        configPath(), {{"syncclientlocation", "DEFAULT"}, {"syncfolderlocation", inHome("afile/sync")}});
    EXPECT_FALSE(start());
    expectOneBox("Failed to create the sync folder " + inHome("afile/sync") + ". Exiting Application.",
                 wxOK | wxICON_ERROR);
    EXPECT_FALSE(started());
    EXPECT_EQ(gDialog, nullptr);
}

TEST_F(Startup, DataFolderInUseIsReportedInOneSentence) {
    Poco::File(defaultData()).createDirectories();
    Quillo::Sync::DataFolderLock held(defaultData());
    EXPECT_FALSE(start());
    expectOneBox(
        "Failed to start the sync client: Another Quillo Sync client is already running with the data "
        "folder " +
            defaultData() +
            ". Only one client can use a data folder at a time: stop the other one first. Exiting "
            "Application.",
        wxOK | wxICON_ERROR);
    EXPECT_FALSE(started());
    EXPECT_EQ(gDialog, nullptr);
}

TEST_F(Startup, TerminateSignalIsTheTraysExit) {
    Quillo::Sync::installExitSignals(); // as the program's main does, before anything else
    ASSERT_TRUE(start());
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(GuiTest::pumpUntil([] { return gAppExiting; }));
}

} // namespace
