// The main of every GUI test program: the toolkit is started once, with the application object of
// the tray application but without its start-up sequence, so that each test builds the windows it
// needs and drives them with real toolkit events on the X display of the desktop session.

#include "desktop/MyApp.h"
#include "tests/desktop/GuiTest.h"

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <thread>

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

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it, without a display) needs no toolkit.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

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
