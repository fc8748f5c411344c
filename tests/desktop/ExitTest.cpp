// The tray's Exit and the stop signals while a modal window of the program is open: each kind of
// modal window is shown for real by the toolkit (a message box, the activity viewer, the directory
// chooser, the two questions behind Reset and Change Location), and the exit comes from inside its
// loop. The loop must return before the set-up dialog goes, and nothing further is shown.

#include "desktop/AppExit.h"
#include "desktop/MyTaskBarIcon.h"
#include "tests/desktop/DesktopFixture.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace GuiTest;
using namespace Quillo::Sync::Desktop;

namespace {

// The toolkit's own modal windows, with the answers a test gives in advance where the window is
// only the way to the one under test, and a record of every box asked and its answer.
class RecordingToolkitSeam : public Quillo::Sync::ModalSeam {
public:
    RecordingToolkitSeam() : m_toolkit(Quillo::Sync::toolkitModalSeam()) { Quillo::Sync::setModalSeam(this); }
    ~RecordingToolkitSeam() override { Quillo::Sync::setModalSeam(nullptr); }

    int messageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) override {
        const int answer = m_toolkit.messageBox(message, caption, style, parent);
        boxes.push_back({std::string(message.utf8_str()), answer});
        return answer;
    }
    bool chooseDirectory(const wxString& message, const wxString& defaultPath, long style,
                         wxString& chosen) override {
        if (chosenFolder) {
            chosen = wxString::FromUTF8(chosenFolder->c_str());
            return true;
        }
        const bool ok = m_toolkit.chooseDirectory(message, defaultPath, style, chosen);
        chooserResults.push_back(ok);
        return ok;
    }
    void beginBusy(const wxString& message, wxWindow* parent) override {
        ++busyCount;
        m_toolkit.beginBusy(message, parent);
    }
    void endBusy() override { m_toolkit.endBusy(); }
    int showModal(wxDialog& dialog) override {
        const int result = m_toolkit.showModal(dialog);
        modalResults.push_back(result);
        return result;
    }
    bool launch(const std::string&, const std::function<void(bool)>&) override { return true; }

    struct Box {
        std::string message;
        int answer;
    };
    std::vector<Box> boxes;
    std::vector<bool> chooserResults;
    std::vector<int> modalResults;
    int busyCount = 0;
    std::optional<std::string> chosenFolder; // answers the chooser without showing it

private:
    Quillo::Sync::ModalSeam& m_toolkit;
};

class ExitWithModal : public WindowFixture {
protected:
    // Runs the tray command; once a modal loop of the toolkit runs inside it, `exit` is called
    // from within that loop. True when the command returned and the set-up dialog was deleted.
    bool exitDuring(int command, const std::function<void()>& exit) {
        MyDialog* dialog = &makeDialog();
        bool exitSent = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        wxTimer poll;
        poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!exitSent && Quillo::Sync::runningModalLoops() > 0) {
                exitSent = true;
                exit();
            } else if (std::chrono::steady_clock::now() > deadline) {
                // The exit did not end the window: end it here so that the test can report that.
                timedOut = true;
                for (wxWindow* window : wxTopLevelWindows)
                    if (auto* modal = dynamic_cast<wxDialog*>(window))
                        if (modal->IsModal())
                            modal->EndModal(wxID_CANCEL);
            }
        });
        poll.Start(20);
        sendCommand(*dialog->m_taskBarIcon, wxEVT_MENU, command);
        poll.Stop();
        EXPECT_TRUE(exitSent) << "no modal loop ran";
        EXPECT_FALSE(timedOut) << "the exit did not end the modal window";
        EXPECT_EQ(Quillo::Sync::runningModalLoops(), 0);
        EXPECT_TRUE(gAppExiting);
        return waitUntilDeleted(dialog);
    }

    bool timedOut = false;
};

TEST_F(ExitWithModal, EachModalWindowEndsBeforeTheDialogGoes) {
    startUnreachableSync();
    const std::string sync = runner->getSyncFolder();
    const struct Case {
        const char* name;
        int command;
        bool chooseFolder; // the chooser answered unseen, so that the move's question shows
    } cases[] = {
        {"about box", ID_ABOUT, false},
        {"activity viewer", ID_RECENT_ACTIVITY, false},
        {"reset question", ID_RESET_SYNC_DATA, false},
        {"directory chooser", ID_CHANGE_LOCATION, false},
        {"change location question", ID_CHANGE_LOCATION, true},
    };
    const struct Way {
        const char* name;
        std::function<void()> exit;
    } ways[] = {
        {"the tray's Exit", [] { sendCommand(*gDialog->m_taskBarIcon, wxEVT_MENU, ID_EXIT); }},
        {"SIGTERM", [] { std::raise(SIGTERM); }},
        {"SIGINT", [] { std::raise(SIGINT); }},
        {"SIGHUP", [] { std::raise(SIGHUP); }},
    };
    // As when started from a terminal, whatever the test runner left ignored.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    Quillo::Sync::installExitSignals();
    Quillo::Sync::routeExitSignalsToApp();
    for (const Way& way : ways)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + way.name);
            gAppExiting = false;
            timedOut = false;
            RecordingToolkitSeam toolkit;
            if (c.chooseFolder)
                toolkit.chosenFolder = inHome("elsewhere");
            EXPECT_TRUE(exitDuring(c.command, way.exit));
            // The window that was open answered as cancelled; nothing was shown after it.
            if (c.command == ID_RECENT_ACTIVITY) {
                EXPECT_EQ(toolkit.modalResults, std::vector<int>{wxID_CANCEL});
            } else if (c.command == ID_CHANGE_LOCATION && !c.chooseFolder) {
                EXPECT_EQ(toolkit.chooserResults, std::vector<bool>{false});
            } else {
                ASSERT_EQ(toolkit.boxes.size(), 1u);
                EXPECT_EQ(toolkit.boxes[0].answer, wxCANCEL);
            }
            EXPECT_TRUE(toolkit.modalResults.size() + toolkit.chooserResults.size() + toolkit.boxes.size() ==
                        1)
                << "nothing was shown after the window that was open";
            EXPECT_EQ(toolkit.busyCount, 0) << "nothing was moved";
            EXPECT_EQ(runner->getSyncFolder(), sync);
            EXPECT_EQ(runner->db->getConfig("config", "profile", ""), "alice") << "nothing was reset";
        }
}

TEST_F(ExitWithModal, NoModalWindowOpensOnceTheExitIsUnderway) {
    RecordingToolkitSeam toolkit;
    makeDialog();
    gAppExiting = true;
    sendCommand(*gDialog->m_taskBarIcon, wxEVT_MENU, ID_ABOUT);
    sendCommand(*gDialog->m_taskBarIcon, wxEVT_MENU, ID_RECENT_ACTIVITY);
    ASSERT_EQ(toolkit.boxes.size(), 1u);
    EXPECT_EQ(toolkit.boxes[0].answer, wxCANCEL);
    EXPECT_EQ(toolkit.modalResults, std::vector<int>{wxID_CANCEL});
}

} // namespace
