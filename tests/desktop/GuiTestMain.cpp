// The main of every GUI test program: the toolkit is started once, with the application object of
// the tray application but without its start-up sequence, so that each test builds the windows it
// needs and drives them with real toolkit events on the X display of the desktop session.

#include "desktop/MyApp.h"
#include "tests/desktop/GuiTest.h"

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace GuiTest {

void pumpEvents() {
    if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop)
            loop->YieldFor(wxEVT_CATEGORY_ALL);
    }
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pumpEvents();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void sendCommand(wxEvtHandler& handler, wxEventType type, int id) {
    wxCommandEvent event(type, id);
    event.SetEventObject(&handler);
    handler.ProcessEvent(event);
}

void sendListEvent(wxListCtrl& list, wxEventType type, long row, int column) {
    wxListEvent event(type, list.GetId());
    event.SetEventObject(&list);
    event.m_itemIndex = row;
    event.m_col = column;
    if (row >= 0) {
        event.m_item.SetId(row);
        event.m_item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_DATA);
        list.GetItem(event.m_item);
    }
    list.GetEventHandler()->ProcessEvent(event);
}

wxString cellText(wxListCtrl& list, long row, int column) {
    return list.GetItemText(row, column);
}

} // namespace GuiTest

namespace {

// An X server of this program's own, for tests that need a display without the desktop session's
// tray host. Xvfb picks a free display number itself and reports it on a pipe.
class BareDisplay {
public:
    bool start() {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                              "800x600x24", "-nolisten",  "tcp",      nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = ::posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            m_pid = 0;
            return false;
        }
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            return false;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }
    ~BareDisplay() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

private:
    pid_t m_pid = 0;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it, without a display) needs no toolkit.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    BareDisplay bare;
    const char* wantBare = std::getenv("QUILLO_GUI_TEST_BARE_DISPLAY");
    if (wantBare && std::string(wantBare) == "1" && !bare.start()) {
        std::fprintf(stderr, "cannot start an X display of its own (Xvfb)\n");
        return 1;
    }

    wxApp::SetInstance(new Quillo::Sync::MyApp());
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "the toolkit did not start: these tests need an X display "
                             "(run them through scripts/with-desktop.sh)\n");
        return 1;
    }
    int rc = 0;
    {
        // An active loop lets handlers and tests yield to the toolkit as the program does.
        wxGUIEventLoop loop;
        wxEventLoopActivator active(&loop);
        rc = RUN_ALL_TESTS();
    }
    wxEntryCleanup();
    return rc;
}
