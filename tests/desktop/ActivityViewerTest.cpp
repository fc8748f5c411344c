// The "Recent Sync Activity" window over a syncing runner's activity log: what the list shows,
// how a column click re-sorts it, what activating a row opens, and how the list follows resizes.

#include "desktop/ActivityViewer.h"
#include "basekit/Util.h"
#include "desktop/DesktopConstants.h"
#include "store/FSActivity.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/desktop/GuiTest.h"
#include "tests/desktop/ScriptedSeam.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

namespace {

using Quillo::Sync::FSActivity;
using Quillo::Sync::FSActivityPtr;

// One list row as the four cell texts in column order; equality compares all four, so EXPECT_EQ on
// two vectors of rows checks whole rows at once.
struct Row {
    std::string when, what, who, details;
    bool operator==(const Row& other) const {
        return when == other.when && what == other.what && who == other.who && details == other.details;
    }
};

// Lets gtest print a mismatching row as readable cell texts in its failure message.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "[" << row.when << " | " << row.what << " | " << row.who << " | " << row.details << "]";
}

class ActivityViewerTest : public GuiTest::DesktopFixture {
protected:
    // The fixture's set-up runs first, so a skip for a missing secret service comes after the home
    // folder and devserver exist; the test body never runs then.
    void SetUp() override {
        GuiTest::DesktopFixture::SetUp();
        SKIP_WITHOUT_SECRET_SERVICE();
        // The sort direction is one global shared by every viewer, so each test starts from the
        // program's opening value and a first column click here always sorts ascending.
        gSortAscending = false; // as at program start
        // Rows sorted by a click can come from an earlier opening, as
        // EmptyWhenNotSyncingUntilAColumnClick shows, so this empties them between tests.
        gActivities.clear();
        // startSyncing reads app(), so the runner must be made before it is called.
        makeRunner();
        startSyncing();
        ASSERT_TRUE(app()->isRunning());
    }
    // The viewer goes before the fixture drops the runner it was showing.
    void TearDown() override {
        closeViewer();
        GuiTest::DesktopFixture::TearDown();
    }

    // One activity, dated at a UTC time given as "YYYY-MM-DD HH:MM:SS".
    void log(int type, const std::string& date, const std::string& who, const std::string& message,
             const std::string& path = "somewhere.txt") {
        // An ASSERT in this void helper returns only from the helper; the calling test still goes
        // on, marked failed.
        ASSERT_TRUE(
            app()->db->addActivity(FSActivityPtr(new FSActivity(0, 1, type, message, path, date, who))));
    }
    // Five activities, one of each type, logged in an order unlike any sort order.
    void logFive() {
        // Dates make newest first read received, sent, conflict, error, deleted, and the leading
        // letters a to e give the Details sort a known order, for example type 1 at 12:00 comes
        // first.
        log(3, "2026-03-01 10:00:00", "carol", "b conflict copy made");
        log(1, "2026-03-01 12:00:00", "alice", "e received");
        log(5, "2026-03-01 09:00:00", "Bob", "a folder not created");
        log(2, "2026-03-01 11:00:00", "dave", "c sent");
        log(4, "2026-03-01 08:00:00", "alice", "d deleted");
    }

    static std::string local(const std::string& utc) {
        // The UTC text is passed through FSActivity and its stored date read back, then converted,
        // so the expected cell matches what the viewer shows in the test machine's own time zone.
        return Quillo::Util::localTimeStrFromUTCTime(FSActivity(0, 0, 0, "", "", utc, "").date);
    }

    ActivityViewer& openViewer() {
        // Only one viewer exists at a time, and `viewer` always names the one shown.
        closeViewer();
        viewer = new ActivityViewer(nullptr, Quillo::Sync::Desktop::ID_ACTIVITY_VIEWER,
                                    Quillo::Sync::Desktop::ACTIVITY_VIEWER_TITLE, wxDefaultPosition,
                                    wxSize(600, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        viewer->Show();
        // The toolkit handles the show and pending events before the test reads the list.
        GuiTest::pumpEvents();
        return *viewer;
    }
    void closeViewer() {
        if (viewer) {
            viewer->Destroy();
            viewer = nullptr;
            // Pumping lets the toolkit handle what the Destroy left pending before the next viewer
            // is made.
            GuiTest::pumpEvents();
        }
    }
    wxListCtrl& list() {
        wxListCtrl* found = GuiTest::findById<wxListCtrl>(*viewer, Quillo::Sync::Desktop::ID_ACTIVITY_LIST);
        // EXPECT rather than ASSERT, since gtest's ASSERT needs a function returning void.
        EXPECT_NE(found, nullptr);
        return *found;
    }
    std::vector<Row> rows() {
        std::vector<Row> shown;
        // The list is looked up again for each cell, so these helpers always read the current
        // viewer.
        for (long i = 0; i < list().GetItemCount(); ++i)
            shown.push_back({GuiTest::cellText(list(), i, 0).ToStdString(),
                             GuiTest::cellText(list(), i, 1).ToStdString(),
                             GuiTest::cellText(list(), i, 2).utf8_string(),
                             GuiTest::cellText(list(), i, 3).utf8_string()});
        return shown;
    }
    std::vector<std::string> column(int c) {
        std::vector<std::string> texts;
        for (const Row& row : rows())
            texts.push_back(c == 0 ? row.when : c == 1 ? row.what : c == 2 ? row.who : row.details);
        return texts;
    }
    // A header click has no row, hence -1 for the row.
    void clickColumn(int c) { GuiTest::sendListEvent(list(), wxEVT_LIST_COL_CLICK, -1, c); }
    // Activates the row whose "Details" cell reads `details`.
    void activate(const std::string& details) {
        // Rows are found by their Details text, not by index, because a sort moves them.
        for (long i = 0; i < list().GetItemCount(); ++i)
            if (GuiTest::cellText(list(), i, 3).utf8_string() == details) {
                GuiTest::sendListEvent(list(), wxEVT_LIST_ITEM_ACTIVATED, i);
                return;
            }
        // A non-fatal failure: the calling test goes on with its remaining cases.
        ADD_FAILURE() << "no row " << details;
    }

    ActivityViewer* viewer = nullptr;
};

TEST_F(ActivityViewerTest, OpensNewestFirstWithHeadingsAndLabels) {
    logFive();
    openViewer();
    ASSERT_EQ(list().GetColumnCount(), 4);
    const char* headings[] = {"When", "What", "Who", "Details"};
    const int widths[] = {160, 100, 100, 310};
    for (int c = 0; c < 4; ++c) {
        wxListItem heading;
        heading.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
        list().GetColumn(c, heading);
        EXPECT_EQ(heading.GetText(), headings[c]);
        EXPECT_EQ(list().GetColumnWidth(c), widths[c]);
    }
    EXPECT_TRUE(list().HasFlag(wxLC_REPORT));
    EXPECT_TRUE(list().HasFlag(wxLC_SINGLE_SEL));
    const std::vector<Row> expected = {
        {local("2026-03-01 12:00:00"), "Download", "alice", "e received"},
        {local("2026-03-01 11:00:00"), "Upload", "dave", "c sent"},
        {local("2026-03-01 10:00:00"), "Conflict", "carol", "b conflict copy made"},
        {local("2026-03-01 09:00:00"), "Error", "Bob", "a folder not created"},
        {local("2026-03-01 08:00:00"), "Delete", "alice", "d deleted"},
    };
    EXPECT_EQ(rows(), expected);
    // On opening, each row's item data equals its position in the newest-first order.
    for (long i = 0; i < list().GetItemCount(); ++i)
        EXPECT_EQ(list().GetItemData(i), static_cast<wxUIntPtr>(i));
}

TEST_F(ActivityViewerTest, UnknownTypeAndNonAsciiTexts) {
    // Type 7 is none of the five logged by logFive; the viewer labels it as it labels type 1.
    log(7, "2026-03-01 12:00:00", "J\xc3\xb6rg", "received \xe2\x80\x9cr\xc3\xa9sum\xc3\xa9.txt\xe2\x80\x9d");
    openViewer();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].what, "Download");
    EXPECT_EQ(rows()[0].who, "J\xc3\xb6rg");
    EXPECT_EQ(rows()[0].details, "received \xe2\x80\x9cr\xc3\xa9sum\xc3\xa9.txt\xe2\x80\x9d");
}

TEST_F(ActivityViewerTest, EmptyWhenNotSyncingUntilAColumnClick) {
    logFive();
    openViewer();
    ASSERT_EQ(rows().size(), 5u);
    // With the runner stopped, a fresh viewer lists nothing.
    app()->stop();
    openViewer();
    EXPECT_TRUE(rows().empty());
    // The rows of the earlier opening are still there to be sorted.
    clickColumn(3);
    EXPECT_EQ(column(3), (std::vector<std::string>{"a folder not created", "b conflict copy made", "c sent",
                                                   "d deleted", "e received"}));
    // With no runner at all the viewer still opens, and opens empty.
    dropRunner();
    openViewer();
    EXPECT_TRUE(rows().empty());
}

TEST_F(ActivityViewerTest, ColumnClicksAlternateAndTheDirectionCarriesOver) {
    logFive();
    openViewer();
    // "What" sorts by type number, not by label: Download (1) comes first.
    clickColumn(1);
    EXPECT_EQ(column(1), (std::vector<std::string>{"Download", "Upload", "Conflict", "Delete", "Error"}));
    EXPECT_TRUE(gSortAscending);
    // The second click on the same column flips to descending: Error (5) down to Download (1).
    clickColumn(1);
    EXPECT_EQ(column(1), (std::vector<std::string>{"Error", "Delete", "Conflict", "Upload", "Download"}));
    // Any column flips the one direction; names compare byte-wise ("Bob" before "alice").
    clickColumn(2);
    EXPECT_EQ(column(2), (std::vector<std::string>{"Bob", "alice", "alice", "carol", "dave"}));
    // The fourth click is descending, so dates run newest first: 12:00, 11:00, 10:00, 09:00,
    // 08:00.
    clickColumn(0);
    EXPECT_EQ(column(3), (std::vector<std::string>{"e received", "c sent", "b conflict copy made",
                                                   "a folder not created", "d deleted"}));
    // The fifth click is ascending: oldest first, starting with "d deleted" at 08:00.
    clickColumn(0);
    EXPECT_EQ(column(3), (std::vector<std::string>{"d deleted", "a folder not created",
                                                   "b conflict copy made", "c sent", "e received"}));
    EXPECT_TRUE(gSortAscending);
    // After a sort the item data is renumbered to each row's new position.
    for (long i = 0; i < list().GetItemCount(); ++i)
        EXPECT_EQ(list().GetItemData(i), static_cast<wxUIntPtr>(i));

    // A new viewer still opens newest first; its first click goes on from the last direction.
    openViewer();
    EXPECT_EQ(column(3).front(), "e received");
    // The direction is still ascending from the old viewer, so this first click sorts descending:
    // e down to a.
    clickColumn(3);
    EXPECT_EQ(column(3), (std::vector<std::string>{"e received", "d deleted", "c sent",
                                                   "b conflict copy made", "a folder not created"}));
}

TEST_F(ActivityViewerTest, ActivatingARowOpensItsFolderInsideTheSyncFolderOnly) {
    TestSupport::writeFile(syncPath("docs/report.txt"), "r");
    TestSupport::writeFile(syncPath("top.txt"), "t");
    Poco::File(syncPath("photos/2026")).createDirectories();
    Poco::File(inHome("outside")).createDirectories();
    TestSupport::writeFile(inHome("outside/secret.txt"), "s");
    // The link points from inside the sync folder to a folder outside it, so a path through it
    // only looks relative.
    ASSERT_EQ(::symlink(inHome("outside").c_str(), syncPath("link").c_str()), 0);
    log(1, "2026-03-01 12:00:00", "alice", "file in a folder", "docs/report.txt");
    log(1, "2026-03-01 11:00:00", "alice", "file at the top", "top.txt");
    log(1, "2026-03-01 10:00:00", "alice", "folder", "photos/2026");
    log(4, "2026-03-01 09:00:00", "alice", "deleted file", "docs/gone.txt");
    log(1, "2026-03-01 08:00:00", "mallory", "leaves the sync folder", "../outside/secret.txt");
    log(1, "2026-03-01 07:00:00", "mallory", "absolute", inHome("outside"));
    log(1, "2026-03-01 06:00:00", "mallory", "through a link", "link/secret.txt");
    openViewer();
    // Sorted by another column first: a row's item data, not its place, names its activity.
    clickColumn(3);

    struct Case {
        const char* details;
        std::vector<std::string> launched;
    };
    const std::vector<Case> cases = {
        {"file in a folder", {syncPath("docs")}},
        {"file at the top", {syncPath()}},
        {"folder", {syncPath("photos/2026")}},
        {"deleted file", {}},
        {"leaves the sync folder", {}},
        {"absolute", {}},
        {"through a link", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.details);
        // A fresh seam for each case records only the launches and boxes of this one activation.
        GuiTest::ScriptedSeam seam;
        activate(c.details);
        EXPECT_EQ(seam.launched, c.launched);
        EXPECT_TRUE(seam.boxes.empty());
    }
}

TEST_F(ActivityViewerTest, ListFollowsResizesTenPixelsShortOfTheEdges) {
    openViewer();
    // The first size comes from the list's own size and its border, not from the size asked for.
    EXPECT_GE(viewer->GetClientSize().GetWidth(), 720);
    EXPECT_GE(viewer->GetClientSize().GetHeight(), 420);
    // For 900x500 the list must come to 890x490 at the origin, and for 1000x700 to 990x690.
    for (const wxSize& size : {wxSize(900, 500), wxSize(1000, 700)}) {
        viewer->SetClientSize(size);
        EXPECT_TRUE(GuiTest::pumpUntil([&] {
            return list().GetPosition() == wxPoint(0, 0) &&
                   list().GetSize() == wxSize(viewer->GetClientSize().GetWidth() - 10,
                                              viewer->GetClientSize().GetHeight() - 10);
        })) << "list at "
            << list().GetPosition().x << "," << list().GetPosition().y << " size "
            << list().GetSize().GetWidth() << "x" << list().GetSize().GetHeight() << " in client "
            << viewer->GetClientSize().GetWidth() << "x" << viewer->GetClientSize().GetHeight();
        // Laying the list out again must not change the client size just set.
        EXPECT_EQ(viewer->GetClientSize(), size);
    }
}

} // namespace

// Escape closes the viewer as it closes any window of the desktop, though it has no Cancel button.
TEST_F(ActivityViewerTest, EscapeClosesIt) {
    // Built directly, not through openViewer, because it is shown modally here rather than with
    // Show.
    ActivityViewer* viewer =
        new ActivityViewer(nullptr, Quillo::Sync::Desktop::ID_ACTIVITY_VIEWER, "Recent Sync Activity",
                           wxDefaultPosition, wxSize(600, 400), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    bool pressed = false;
    wxTimer press;
    press.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // A second tick means the Escape left the loop running; ending with wxID_ABORT makes
        // ShowModal return a value the final check rejects, instead of hanging.
        if (pressed) { // the key did not close it: end it here so that the test can say so
            viewer->EndModal(wxID_ABORT);
            return;
        }
        pressed = true;
        // As the toolkit hands a key to the window that has the focus, the list.
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = WXK_ESCAPE;
        key.SetEventObject(viewer->m_listCtrl);
        // Sent through the list's own handler, so the char hook has to travel up to the viewer to
        // close it.
        viewer->m_listCtrl->GetEventHandler()->ProcessEvent(key);
    });
    // The timer fires inside the modal loop that ShowModal runs, 200 ms after it starts.
    press.Start(200);
    const int result = viewer->ShowModal();
    // Stopped before Destroy, so no later tick reaches a destroyed viewer.
    press.Stop();
    viewer->Destroy();
    EXPECT_EQ(result, wxID_CANCEL);
}
