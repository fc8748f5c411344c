#pragma once

#include "desktop/DesktopConstants.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "runner/FSAppRunner.h"
#include "tests/desktop/GuiTest.h"
#include "tests/desktop/ScriptedSeam.h"
#include "tests/runner/RunnerOpsSupport.h"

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

// The output of a shell command (test tooling only: dunstctl).
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A runner on fresh home and data folders as the application's runner, the set-up dialog built as
// start-up builds it (from a working folder that holds the tray icon), and a seam that answers
// every box. The worker's schedule is stretched so far that a started worker runs its thread but
// never a cycle: its status text and notifications are then the test's to set.
class DesktopFixture : public RunnerTest::RunnerOpsFixture {
protected:
    void SetUp() override {
        RunnerOpsFixture::SetUp();
        SKIP_WITHOUT_SECRET_SERVICE();
        logToStandardError();
        if (!notify_is_initted()) // as start-up does it
            notify_init("QuilloSync");
        timing.secondUs = 1000000000;
        writeIcon(inHome("app/sync.png"));
        ASSERT_EQ(::chdir(inHome("app").c_str()), 0);
        gTimerCounts = 0;
        gAppExiting = false;
        makeRunner();
        wxGetApp().m_runner = runner.get();
    }

    void TearDown() override {
        destroyDialog();
        wxGetApp().m_runner = nullptr;
        gAppExiting = false;
        RunnerOpsFixture::TearDown();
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

    static void writeIcon(const std::string& path) {
        TestSupport::writeFile(path, "");
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
            wxImage::AddHandler(new wxPNGHandler);
        wxImage image(22, 22);
        image.SetRGB(wxRect(0, 0, 22, 22), 40, 110, 200);
        ASSERT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG));
    }

    ScriptedSeam seam;
};

} // namespace GuiTest
