#pragma once

#include "desktop/DesktopConstants.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "devserver/DevServer.h"
#include "runner/CredentialStore.h"
#include "runner/FSAppRunner.h"
#include "tests/desktop/GuiTest.h"
#include "tests/desktop/ScriptedSeam.h"
#include "tests/runner/RunnerOpsSupport.h"
#include "tests/support/Command.h"

#include <libnotify/notify.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace GuiTest {

// The toolkit's log goes to standard error: a log box would wait for a click that never comes.
inline void logToStandardError() {
    static bool done = false;
    if (!done) {
        delete wxLog::SetActiveTarget(new wxLogStderr);
        done = true;
    }
}

// Runs a toolkit loop, as the program's own, until `condition` holds or `limit` has passed: only a
// running loop deletes the windows that were destroyed.
inline bool runLoopUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    wxGUIEventLoop loop;
    wxTimer poll;
    poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (condition() || std::chrono::steady_clock::now() > deadline)
            loop.Exit();
    });
    poll.Start(10);
    loop.Run();
    poll.Stop();
    return condition();
}

// The dialog's destructor empties gDialog.
inline bool waitUntilDeleted(MyDialog* dialog) {
    return runLoopUntil([&] { return gDialog != dialog; });
}

using TestSupport::commandOutput;

// A fresh home folder, an in-process devserver with the account "alice", and the application
// object's runner pointer, which the windows read as the program's do. The runner is stopped and
// deleted again after each test.
class DesktopFixture : public RunnerTest::RunnerFixture {
protected:
    void SetUp() override {
        RunnerTest::RunnerFixture::SetUp();
        timing.secondUs = 20000;
        QuilloDev::DevServerOptions options = aliceServer(serverFolder.path());
        osTag = options.osTag;
        server.reset(new QuilloDev::DevServer(options));
        server->start();
    }
    void TearDown() override {
        dropRunner(); // the worker stops before its server goes
        server->stop();
        RunnerTest::RunnerFixture::TearDown();
    }

    // A devserver with the one account "alice", its files under `storage`.
    static QuilloDev::DevServerOptions aliceServer(const std::string& storage) {
        QuilloDev::DevServerOptions options;
        options.storage = storage;
        QuilloDev::DevAccount account;
        account.profile = "alice";
        account.password = kPassword;
        options.accounts.push_back(account);
        options.mainProfile = "alice";
        return options;
    }

    Quillo::Sync::FSAppRunner* app() { return wxGetApp().m_runner; }

    Quillo::Sync::FSAppRunner& makeRunner() {
        dropRunner();
        wxGetApp().m_runner = new Quillo::Sync::FSAppRunner(inHome("app"), data.path(), timing);
        return *app();
    }
    // Stores the devserver's account for the runner, which starts syncing with it.
    void startSyncing() {
        app()->applyAccountSettings(RunnerTest::accountList(
            {{"url", server->baseUrl()}, {"profile", "alice"}, {"password", kPassword}, {"os", osTag}}));
    }
    void dropRunner() {
        if (Quillo::Sync::FSAppRunner* runner = app()) {
            runner->stop();
            delete runner;
            wxGetApp().m_runner = nullptr;
        }
    }
    std::string syncPath(const std::string& relative = "") const {
        return inHome("QuilloSync") + (relative.empty() ? "" : "/" + relative);
    }

    static constexpr const char* kPassword = "secret-Rz4";
    Quillo::Sync::EngineTiming timing;
    TestSupport::TempDir data;
    TestSupport::TempDir serverFolder;
    std::unique_ptr<QuilloDev::DevServer> server;
    std::string osTag;
};

// The set-up dialog built as start-up builds it (from a working folder that holds the tray
// icon) over a runner of the application's own, and a seam that answers every box. The worker's
// schedule is stretched so far that a started worker runs its thread but never a cycle: its status
// text and notifications are then the test's to set.
class WindowFixture : public DesktopFixture {
protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        SKIP_WITHOUT_SECRET_SERVICE();
        logToStandardError();
        if (!notify_is_initted()) // as start-up does it
            notify_init("QuilloSync");
        timing.secondUs = 1000000000;
        writeIcon(inHome("app/sync.png"));
        ASSERT_EQ(::chdir(inHome("app").c_str()), 0);
        gTimerCounts = 0;
        gAppExiting = false;
        runner = &makeRunner();
    }

    void TearDown() override {
        destroyDialog();
        gAppExiting = false;
        DesktopFixture::TearDown();
    }

    MyDialog& makeDialog() {
        gDialog = new MyDialog("Quillo Sync");
        return *gDialog;
    }

    void destroyDialog() {
        if (!gDialog)
            return;
        MyDialog* dialog = gDialog;
        dialog->Destroy();
        EXPECT_TRUE(waitUntilDeleted(dialog));
    }

    // Stores an account the worker cannot reach and starts syncing: the worker's thread runs.
    void startUnreachableSync() {
        runner->db->setConfig("config", "url", "http://127.0.0.1:1");
        runner->db->setConfig("config", "profile", "alice");
        ASSERT_TRUE(Quillo::Sync::CredentialStore(runner->dataFolder).store("sha1password", "0123abcd"));
        runner->start();
        ASSERT_TRUE(runner->isRunning());
    }

    wxTextCtrl& field(int id) {
        wxTextCtrl* found = findById<wxTextCtrl>(*gDialog, id);
        if (!found)
            throw std::runtime_error("no text field " + std::to_string(id));
        return *found;
    }
    std::string text(int id) { return std::string(field(id).GetValue().utf8_str()); }

    std::string logText() const { return TestSupport::readFileOrEmpty(data.file("syncclient.log")); }
    std::string dbBytes() const { return TestSupport::readFileOrEmpty(data.file("syncclient.db")); }

    static void writeIcon(const std::string& path) {
        TestSupport::writeFile(path, "");
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        wxImage image(22, 22);
        image.SetRGB(wxRect(0, 0, 22, 22), 40, 110, 200);
        ASSERT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG));
    }

    Quillo::Sync::FSAppRunner* runner = nullptr;
    ScriptedSeam seam;
};

} // namespace GuiTest
