// The harness itself: the toolkit runs on the X display, real windows take real events, and the
// seam answers the boxes.

#include "desktop/ModalSeam.h"
#include "desktop/MyApp.h"
#include "tests/desktop/GuiTest.h"
#include "tests/desktop/ScriptedSeam.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

namespace {

// wxGetApp() yields the application object even though OnInit has not run here, so the test
// expects no runner yet and an exit flag that is still false.
TEST(GuiHarness, ApplicationObjectWithoutRunner) {
    EXPECT_EQ(wxGetApp().m_runner, nullptr);
    EXPECT_FALSE(gAppExiting);
}

TEST(GuiHarness, RealWindowTakesRealEvents) {
    wxDialog* dialog = new wxDialog(nullptr, wxID_ANY, "harness");
    wxTextCtrl* field = new wxTextCtrl(dialog, 4242, "");
    int changes = 0;
    // Counts wxEVT_TEXT events. ChangeValue sends none and SetValue sends one, so after both calls
    // the count is 1.
    field->Bind(wxEVT_TEXT, [&](wxCommandEvent&) { ++changes; });
    dialog->Show();
    field->ChangeValue("quiet");
    field->SetValue("loud");
    EXPECT_EQ(changes, 1);
    // findById looks up the control under the dialog by its window id 4242. It must hold the value
    // that was set last.
    auto* found = GuiTest::findById<wxTextCtrl>(*dialog, 4242);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetValue(), "loud");

    int clicks = 0;
    dialog->Bind(
        wxEVT_BUTTON, [&](wxCommandEvent&) { ++clicks; }, wxID_OK);
    // The event carries id wxID_OK, so only the handler bound for that id runs, once.
    GuiTest::sendCommand(*dialog, wxEVT_BUTTON, wxID_OK);
    EXPECT_EQ(clicks, 1);
    // Runs the event loop until the dialog has actually been mapped on the X display.
    EXPECT_TRUE(GuiTest::pumpUntil([&] { return dialog->IsShownOnScreen(); }));
    // Destroy only schedules the deletion of a top-level window. Pumping events lets the loop
    // carry it out before the next test.
    dialog->Destroy();
    GuiTest::pumpEvents();
}

TEST(GuiHarness, SeamAnswersAndRecords) {
    GuiTest::ScriptedSeam seam;
    seam.boxAnswers.push_back(wxYES);
    // The one scripted answer goes to the first box. Later boxes fall back to the defaults: wxNO
    // for a Yes/No box and wxOK for a plain one.
    EXPECT_EQ(Quillo::Sync::modalSeam().messageBox("Go?", "Question", wxYES_NO | wxICON_QUESTION, nullptr),
              wxYES);
    EXPECT_EQ(Quillo::Sync::modalSeam().messageBox("Again?", "Question", wxYES_NO, nullptr), wxNO);
    EXPECT_EQ(Quillo::Sync::modalSeam().messageBox("Done", "Info", wxOK, nullptr), wxOK);
    ASSERT_EQ(seam.boxes.size(), 3u);
    EXPECT_EQ(seam.boxes[0].message, "Go?");
    EXPECT_EQ(seam.boxes[0].style, wxYES_NO | wxICON_QUESTION);
    {
        // Inside this scope the seam's busy depth is 1, so the box asked here is also recorded in
        // boxesWhileBusy. Leaving the scope brings the depth back to 0.
        Quillo::Sync::BusyScope busy("Working", nullptr);
        EXPECT_EQ(seam.busyDepth, 1);
        Quillo::Sync::modalSeam().messageBox("inside", "c", wxOK, nullptr);
    }
    EXPECT_EQ(seam.busyDepth, 0);
    EXPECT_EQ(seam.boxesWhileBusy, std::vector<std::string>{"inside"});
    wxString chosen;
    // With no scripted directory, the chooser reports a cancel and leaves chosen untouched. The
    // pushed "/srv" then answers the next call.
    EXPECT_FALSE(Quillo::Sync::modalSeam().chooseDirectory("Pick", "/tmp", 0, chosen));
    seam.directories.push_back(std::string("/srv"));
    EXPECT_TRUE(Quillo::Sync::modalSeam().chooseDirectory("Pick", "/tmp", 0, chosen));
    EXPECT_EQ(chosen, "/srv");
}

} // namespace
