// Start-up on a display without a system tray (this program runs on an X server of its own).

#include "desktop/MyApp.h"
#include "tests/desktop/ScriptedSeam.h"
#include "tests/runner/RunnerTestSupport.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/taskbar.h>

namespace {

// The runner fixture supplies home(), the folder that must stay empty.
class NoTray : public RunnerTest::RunnerFixture {};

// OnInit has to stop at the missing tray before it makes a runner or a dialog, changes the working
// folder, or writes under home.
TEST_F(NoTray, WarnsAndEndsBeforeTouchingAnyFile) {
    ASSERT_FALSE(wxTaskBarIcon::IsAvailable()) << "this program must run without a tray host";
    const std::string workingFolder = Poco::Path::current();
    GuiTest::ScriptedSeam seam;

    // A false return means the application does not start.
    EXPECT_FALSE(wxGetApp().OnInit());

    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].message,
              "There appears to be no system tray support in your current environment.");
    EXPECT_EQ(seam.boxes[0].caption, "Warning");
    EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_EXCLAMATION);
    EXPECT_EQ(seam.boxes[0].parent, nullptr);
    EXPECT_EQ(wxGetApp().m_runner, nullptr);
    EXPECT_EQ(gDialog, nullptr);
    EXPECT_EQ(Poco::Path::current(), workingFolder);
    // An empty folder's iterator equals the end iterator.
    EXPECT_EQ(Poco::DirectoryIterator(home()), Poco::DirectoryIterator()) << "the home folder was touched";
}

} // namespace
