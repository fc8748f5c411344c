// The tray icon's menu and every command, against a real runner on temp folders, driven with the
// toolkit's own menu, update-interface and tray events.

#include "basekit/Util.h"
#include "desktop/ActivityViewer.h"
#include "desktop/DesktopRequests.h"
#include "desktop/MyTaskBarIcon.h"
#include "desktop/UpdateCheck.h"
#include "engine/FSWorker.h"
#include "tests/desktop/DesktopFixture.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>
#include <wx/dirdlg.h>
#include <wx/menu.h>
#include <wx/timer.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace GuiTest;
using namespace Quillo::Sync::Desktop;

namespace {

// One menu line as the user sees it; separators have the id wxID_SEPARATOR and no label.
struct Line {
    int id;
    std::string label;
    // Taken from IsEnabled straight after CreatePopupMenu, so it is the state the item was built
    // with, with no update-interface pass applied.
    bool enabled;
    bool checkable;
};

// Compares every field, so EXPECT_EQ can compare whole vectors of lines.
bool operator==(const Line& a, const Line& b) {
    return a.id == b.id && a.label == b.label && a.enabled == b.enabled && a.checkable == b.checkable;
}

// Prints a line as {id, "label", enabled, checkable}, with the flags as 1 or 0, so gtest can show
// a mismatching line readably.
std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << "{" << line.id << ", \"" << line.label << "\", " << line.enabled << ", " << line.checkable
               << "}";
}

// How lines() reports a separator: enabled, not checkable, with an empty label.
const Line kSeparator{wxID_SEPARATOR, "", true, false};

// Every test gets a dialog made in SetUp, so gDialog and its tray icon exist. The runner, seam,
// server and helpers come from WindowFixture.
class Tray : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        // When the base fixture has skipped the test, no dialog is made.
        if (IsSkipped())
            return;
        makeDialog();
    }

    // Reached through gDialog, so it is valid only while the dialog made in SetUp lives.
    MyTaskBarIcon& tray() { return *gDialog->m_taskBarIcon; }

    // The menu as the toolkit pops it up: the tray's popup adds no update-interface pass of its own.
    std::unique_ptr<wxMenu> popup() { return std::unique_ptr<wxMenu>(tray().CreatePopupMenu()); }

    // Snapshots each item's id, UTF-8 label, enabled state and checkable state in menu order.
    // Labels keep their mnemonics, as in "&Open Sync Folder".
    static std::vector<Line> lines(wxMenu& menu) {
        std::vector<Line> out;
        for (wxMenuItem* item : menu.GetMenuItems())
            out.push_back({item->GetId(), std::string(item->GetItemLabel().utf8_str()), item->IsEnabled(),
                           item->IsCheckable()});
        return out;
    }

    // Sends a wxEVT_MENU with this id to the tray, as a pick from its menu would.
    void command(int id) { sendCommand(tray(), wxEVT_MENU, id); }

    // Writes the url into the runner's database under section "config", key "url". Open Quillo
    // Server takes its target from it, and shows a box when it is unset.
    void storeAccountUrl(const std::string& url) { runner->db->setConfig("config", "url", url); }
};

// The lines that follow the sync-dependent part of both menus. Only the toggle's label differs:
// "Re-enable Sync" when not syncing and "Sync Enabled" when syncing.
std::vector<Line> commonTail(const std::string& toggle) {
    return {{ID_SYNC_TOGGLE, toggle, true, true},
            {ID_CHECK_FOR_UPDATE, "Check for New Version", true, false},
            {ID_SETTINGS, "Settings", true, false},
            {ID_CHANGE_LOCATION, "Change Location", true, false},
            {ID_RESET_SYNC_DATA, "Reset all Sync Data", true, false},
            {ID_ABOUT, "About", true, false},
            kSeparator,
            {ID_EXIT, "E&xit", true, false}};
}

} // namespace

TEST_F(Tray, MenuWhileNotSyncing) {
    auto menu = popup();
    // Not syncing: only Open Sync Folder and a separator come before the common tail. There are no
    // server, force, activity, size or status lines.
    std::vector<Line> expected{{ID_OPEN_SYNC_FOLDER, "&Open Sync Folder", true, false}, kSeparator};
    for (const Line& line : commonTail("Re-enable Sync"))
        expected.push_back(line);
    EXPECT_EQ(lines(*menu), expected);
    EXPECT_FALSE(menu->IsChecked(ID_SYNC_TOGGLE));
}

TEST_F(Tray, MenuWhileSyncingShowsTheServerEntriesAndTwoDisabledLines) {
    // Stores one record of 1536 bytes and refreshes the stats, so the size line reads
    // readableFileSize(1536, 2) followed by ", 1 files".
    Quillo::Sync::FSSyncRecord record(Poco::UUIDGenerator::defaultGenerator().createRandom(), 1, "one.bin",
                                      "", "one.bin", 1536, 0, "", "", "me");
    ASSERT_TRUE(runner->db->addRecord(record));
    runner->db->updateStats();
    startUnreachableSync();
    // Setting the worker's status directly makes the status line read exactly "Idle".
    runner->worker->putSyncStatus("Idle");

    auto menu = popup();
    const std::string sizeLine = Quillo::Util::readableFileSize(1536, 2) + ", 1 files";
    // The size and status lines only inform, so they are built disabled and not checkable.
    std::vector<Line> expected{{ID_OPEN_SYNC_FOLDER, "&Open Sync Folder", true, false},
                               {ID_OPEN_SERVER, "&Open Quillo Server", true, false},
                               {ID_FORCE_SYNC, "Force Sync", true, false},
                               {ID_RECENT_ACTIVITY, "Recent Activity", true, false},
                               kSeparator,
                               {ID_SIZE_LINE, sizeLine, false, false},
                               {ID_STATUS_LINE, "Idle", false, false},
                               kSeparator};
    for (const Line& line : commonTail("Sync Enabled"))
        expected.push_back(line);
    EXPECT_EQ(lines(*menu), expected);
    EXPECT_TRUE(menu->IsChecked(ID_SYNC_TOGGLE));
}

TEST_F(Tray, StatusLineIsCutAfterTwentyFiveCharacters) {
    startUnreachableSync();
    // Statuses longer than 25 characters keep their first 25 and gain "...". For example, the
    // 26-character "DL: 1/2 abcdefghijklmnopqr" becomes "DL: 1/2 abcdefghijklmnopq...". In the
    // third case each multi-byte UTF-8 sequence counts as one character.
    const struct {
        std::string status;
        std::string shown;
    } cases[] = {
        {"Getting Server Changes...", "Getting Server Changes..."},      // 25: whole
        {"DL: 1/2 abcdefghijklmnopqr", "DL: 1/2 abcdefghijklmnopq..."},  // 26: cut
        {"UL: 3/9 \xc3\xa9t\xc3\xa9-\xc3\xa0-Z\xc3\xbcrich-rapport.pdf", // characters, not bytes
         "UL: 3/9 \xc3\xa9t\xc3\xa9-\xc3\xa0-Z\xc3\xbcrich-rapp..."},
    };
    for (const auto& c : cases) {
        runner->worker->putSyncStatus(c.status);
        // A fresh popup is built after each status change, since the label is read when the menu
        // is created.
        auto menu = popup();
        wxMenuItem* item = menu->FindItem(ID_STATUS_LINE);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(std::string(item->GetItemLabel().utf8_str()), c.shown) << c.status;
    }
}

TEST_F(Tray, OpeningTheSyncFolderAndTheServer) {
    // The menu pick and a left double-click on the icon both open the sync folder; the seam
    // records each target in order.
    command(ID_OPEN_SYNC_FOLDER);
    wxTaskBarIconEvent doubleClick(wxEVT_TASKBAR_LEFT_DCLICK, &tray());
    tray().ProcessEvent(doubleClick);
    EXPECT_EQ(seam.launched, (std::vector<std::string>{syncPath(), syncPath()}));

    // With no stored url, the pick shows a parentless warning and launches nothing, so launched
    // stays at two entries.
    command(ID_OPEN_SERVER);
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].message, "Server settings not setup. Please set it up first.");
    EXPECT_EQ(seam.boxes[0].caption, "Warning");
    EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_ERROR);
    EXPECT_EQ(seam.boxes[0].parent, nullptr);
    EXPECT_EQ(seam.launched.size(), 2u);

    // Once a url is stored, the url itself is launched and no further box appears.
    storeAccountUrl("https://alice.example.com");
    command(ID_OPEN_SERVER);
    EXPECT_EQ(seam.launched.back(), "https://alice.example.com");
    EXPECT_EQ(seam.boxes.size(), 1u);
}

// Whether the opener cannot start or starts and then fails, the user is told in the same box.
TEST_F(Tray, AnOpenerThatFailsIsReported) {
    storeAccountUrl("https://alice.example.com");
    // Two passes, matching the trace labels: launch returns false ("cannot start"), or launch
    // returns true and the opener then reports failure ("starts, then fails").
    for (const bool starts : {false, true}) {
        SCOPED_TRACE(starts ? "starts, then fails" : "cannot start");
        seam.launchResult = starts;
        seam.openerSucceeds = false;
        const struct {
            const char* name;
            std::function<void()> open;
            std::string target;
        } cases[] = {
            {"Open Sync Folder", [&] { command(ID_OPEN_SYNC_FOLDER); }, syncPath()},
            {"double click",
             [&] {
                 wxTaskBarIconEvent doubleClick(wxEVT_TASKBAR_LEFT_DCLICK, &tray());
                 tray().ProcessEvent(doubleClick);
             },
             syncPath()},
            {"Open Quillo Server", [&] { command(ID_OPEN_SERVER); }, "https://alice.example.com"},
        };
        // Each way of opening still records its target as launched and gives exactly one box
        // naming it, for example "The desktop could not open " + syncPath() + ".".
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            seam.boxes.clear();
            c.open();
            EXPECT_EQ(seam.launched.back(), c.target);
            ASSERT_EQ(seam.boxes.size(), 1u);
            EXPECT_EQ(seam.boxes[0].message, "The desktop could not open " + c.target + ".");
            EXPECT_EQ(seam.boxes[0].caption, "Warning");
            EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_ERROR);
            EXPECT_EQ(seam.boxes[0].parent, nullptr);
        }
    }
}

// The desktop's own opener, on a thread of its own: the tray goes on while it runs, and its
// failure, once it has ended, is shown on the toolkit's thread.
TEST_F(Tray, AnOpenerThatExitsWithAnErrorIsShownOnceItHasEnded) {
    TestSupport::TempDir bin;
    const std::string release = bin.file("release");
    TestSupport::writeFile(bin.file("xdg-open"),
                           "#!/bin/sh\nwhile [ ! -e '" + release + "' ]; do sleep 0.05; done\nexit 3\n");
    ASSERT_EQ(::chmod(bin.file("xdg-open").c_str(), 0755), 0);
    // The old PATH is saved (empty when unset) so it can be restored after the opener has run.
    const std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
    // The toolkit's opener, the script's boxes.
    struct Opener : ScriptedSeam {
        // Records the target and then hands it to the toolkit's real launch, while boxes still
        // land in this seam.
        bool launch(const std::string& target, const std::function<void(bool)>& finished) override {
            launched.push_back(target);
            return Quillo::Sync::toolkitModalSeam().launch(target, finished);
        }
    } opener;

    // The launch does not wait for the process, so no box can have appeared yet.
    command(ID_OPEN_SYNC_FOLDER); // returns while the opener still waits
    EXPECT_EQ(opener.launched, std::vector<std::string>{syncPath()});
    EXPECT_TRUE(opener.boxes.empty());
    // The release file lets the script exit 3. The failure is then shown through events handled on
    // the toolkit's thread, which pumpUntil drives.
    TestSupport::writeFile(release, "");
    EXPECT_TRUE(pumpUntil([&] { return !opener.boxes.empty(); }, std::chrono::seconds(20)));
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_EQ(opener.boxes.size(), 1u);
    EXPECT_EQ(opener.boxes[0].message, "The desktop could not open " + syncPath() + ".");
    EXPECT_EQ(opener.boxes[0].caption, "Warning");
    EXPECT_EQ(opener.boxes[0].style, wxOK | wxICON_ERROR);
}

// While a modal window is open, the entries that would open another window (or show the set-up
// dialog behind it) are shown unavailable; the others, Exit among them, stay.
TEST_F(Tray, EntriesThatOpenAWindowAreUnavailableWhileOneIsOpen) {
    // Syncing is started so the server-dependent entries are present to be checked.
    startUnreachableSync();
    wxDialog open(nullptr, wxID_ANY, "open");
    std::vector<Line> during;
    // ShowModal blocks, so a single 50 ms timer fires inside the modal loop, pops up the menu,
    // records its lines and then ends the modal.
    wxTimer look;
    look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        auto menu = popup();
        during = lines(*menu);
        open.EndModal(wxID_CANCEL);
    });
    look.StartOnce(50);
    open.ShowModal();
    // Maps each id to its enabled state. at() fails the test if an expected entry is missing from
    // the menu.
    std::map<int, bool> enabled;
    for (const Line& line : during)
        enabled[line.id] = line.enabled;
    for (int id : {ID_OPEN_SYNC_FOLDER, ID_OPEN_SERVER, ID_FORCE_SYNC, ID_SYNC_TOGGLE, ID_EXIT})
        EXPECT_TRUE(enabled.at(id)) << id;
    for (int id : {ID_RECENT_ACTIVITY, ID_CHECK_FOR_UPDATE, ID_SETTINGS, ID_CHANGE_LOCATION,
                   ID_RESET_SYNC_DATA, ID_ABOUT})
        EXPECT_FALSE(enabled.at(id)) << id;
    // Once it has gone, all of them are back.
    for (const Line& line : lines(*popup())) {
        // The size and status lines are disabled in every state, so they are left out of the
        // check.
        if (line.id == ID_SIZE_LINE || line.id == ID_STATUS_LINE)
            continue; // disabled always
        EXPECT_TRUE(line.enabled) << line;
    }
}

TEST_F(Tray, AboutBox) {
    command(ID_ABOUT);
    ASSERT_EQ(seam.boxes.size(), 1u);
    // Starts-with test: the message must begin with the version and a blank line, and the next
    // assertion requires text after them.
    EXPECT_EQ(seam.boxes[0].message.rfind("v2.50.0.17950\n\n", 0), 0u) << seam.boxes[0].message;
    EXPECT_GT(seam.boxes[0].message.size(), std::string("v2.50.0.17950\n\n").size());
    EXPECT_EQ(seam.boxes[0].caption, "QuilloSync Client");
    EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_INFORMATION);
    // Unlike the other boxes, the About box has the dialog as its parent.
    EXPECT_EQ(seam.boxes[0].parent, gDialog);
}

// "latest version" only when the version file was read; otherwise the box says why not.
TEST_F(Tray, CheckForNewVersionSaysWhatItFound) {
    TestSupport::TempDir updates;
    QuilloDev::DevServerOptions options;
    options.storage = updates.path();
    options.enableFaults = true;
    // A second server with an empty update version covers an empty version file.
    QuilloDev::DevServer service(options); // publishes the running version
    service.start();
    TestSupport::TempDir emptyUpdates;
    options.storage = emptyUpdates.path();
    options.updateVersion = "";
    QuilloDev::DevServer empty(options);
    empty.start();
    // Binding port 0 picks a free port. The socket closes at the end of the block, so nothing
    // listens on closedPort afterwards.
    unsigned short closedPort = 0;
    {
        Poco::Net::ServerSocket closed(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = closed.address().port();
    }
    // nullopt writes no updateservice key, and an empty string writes the key with no value; both
    // give "No update service is configured". A non-zero faultStatus makes the service answer the
    // version file with that status.
    const struct {
        const char* name;
        std::optional<std::string> address; // nullopt: no key in the configuration
        int faultStatus;
        std::string message; // the start of it
        long style;
    } cases[] = {
        {"nothing configured", std::nullopt, 0, "No update service is configured", wxOK | wxICON_INFORMATION},
        {"empty address", std::string(), 0, "No update service is configured", wxOK | wxICON_INFORMATION},
        {"version file read", service.baseUrl(), 0, "You are already running the latest version!",
         wxOK | wxICON_INFORMATION},
        {"empty version", empty.baseUrl(), 0,
         "The check for a new version failed: the version file's version is empty.", wxOK | wxICON_ERROR},
        {"service broken", service.baseUrl(), 500,
         "The check for a new version failed: the update service answered 500", wxOK | wxICON_ERROR},
        {"service unreachable", "http://127.0.0.1:" + std::to_string(closedPort), 0,
         "The check for a new version failed: ", wxOK | wxICON_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> config{{"syncclientlocation", "DEFAULT"}};
        if (c.address)
            config["updateservice"] = *c.address;
        // The configuration is rewritten for every case, and each pick of the check uses the
        // address just written.
        RunnerTest::writeConfig(configPath(), config);
        // Faults are cleared each time, so only the case that sets a status carries one.
        service.clearFaults();
        if (c.faultStatus) {
            QuilloDev::DevFault fault;
            fault.status = c.faultStatus;
            service.setFault("/quillosync/live/quillosyncversion.xml", fault);
        }
        seam.boxes.clear();
        command(ID_CHECK_FOR_UPDATE);
        // The check runs beside the toolkit's loop. Pumping events until it has ended lets its
        // result box be shown.
        EXPECT_TRUE(pumpUntil([&] { return !updateCheckRunning(); }, std::chrono::seconds(60)));
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].message.rfind(c.message, 0), 0u) << seam.boxes[0].message;
        EXPECT_EQ(seam.boxes[0].caption, "Check for New Versions");
        EXPECT_EQ(seam.boxes[0].style, c.style);
        EXPECT_EQ(seam.boxes[0].parent, nullptr);
    }
}

// The check's request runs beside the tray: the menu opens meanwhile and says that it is checking,
// a second pick starts no second check, and the answer comes once the one deadline has passed.
TEST_F(Tray, CheckForNewVersionLeavesTheTrayUsable) {
    // A 1500 ms deadline for small replies, against a version file trickled out at 500 ms steps,
    // makes the check end with "took too long".
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 1500;
    Quillo::Sync::setDesktopRequestLimits(limits);
    TestSupport::TempDir updates;
    QuilloDev::DevServerOptions options;
    options.storage = updates.path();
    options.enableFaults = true;
    QuilloDev::DevServer service(options);
    service.start();
    QuilloDev::DevFault trickle;
    trickle.trickleMs = 500; // the version file would take over a minute
    service.setFault("/quillosync/live/quillosyncversion.xml", trickle);
    RunnerTest::writeConfig(configPath(),
                            {{"syncclientlocation", "DEFAULT"}, {"updateservice", service.baseUrl()}});

    command(ID_CHECK_FOR_UPDATE);
    auto menu = popup();
    wxMenuItem* entry = menu->FindItem(ID_CHECK_FOR_UPDATE);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->GetItemLabel().utf8_str()), "Checking for New Version...");
    EXPECT_FALSE(entry->IsEnabled());
    // A second pick while the check runs starts nothing, so the version file is requested only
    // once.
    command(ID_CHECK_FOR_UPDATE);
    EXPECT_TRUE(pumpUntil([&] { return !updateCheckRunning(); }, std::chrono::seconds(60)));
    // The default limits are restored so later tests in this process run with ordinary deadlines.
    Quillo::Sync::setDesktopRequestLimits(Quillo::ConnectorLimits());
    EXPECT_EQ(service.requestCount("/quillosync/live/quillosyncversion.xml"), 1);
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].message.rfind("The check for a new version failed: ", 0), 0u)
        << seam.boxes[0].message;
    EXPECT_NE(seam.boxes[0].message.find("took too long"), std::string::npos) << seam.boxes[0].message;
    EXPECT_EQ(std::string(popup()->FindItem(ID_CHECK_FOR_UPDATE)->GetItemLabel().utf8_str()),
              "Check for New Version");
}

TEST_F(Tray, ToggleStopsAndStartsSyncing) {
    startUnreachableSync();
    command(ID_SYNC_TOGGLE);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_FALSE(popup()->IsChecked(ID_SYNC_TOGGLE));
    command(ID_SYNC_TOGGLE);
    EXPECT_TRUE(runner->isRunning());
    EXPECT_TRUE(popup()->IsChecked(ID_SYNC_TOGGLE));
}

TEST_F(Tray, ForceSyncBringsTheNextCycleForward) {
    // A schedule on which the ordinary interval (120 engine seconds) is 30 s long and a quick
    // cycle comes within 0 to 29 engine seconds.
    timing.secondUs = 250000;
    // The runner is made again after the timing change so that it is built with the new timing.
    runner = &makeRunner();
    startSyncing();
    // The first cycle has ended once its lock is released and it no longer asks for a quick one.
    ASSERT_TRUE(RunnerTest::waitUntil(
        [&] { return server->requestCount("/app/sync/unlock") >= 1 && !runner->worker->syncSoon; }, 20000))
        << "the first cycle ends";
    // Exactly one lock before Force Sync. A second lock within the 20 s wait, shorter than the 30
    // s interval, can only come from the forced cycle.
    ASSERT_EQ(server->requestCount("/app/sync/lock"), 1);
    command(ID_FORCE_SYNC);
    EXPECT_TRUE(RunnerTest::waitUntil([&] { return server->requestCount("/app/sync/lock") >= 2; }, 20000))
        << "the next cycle comes before the ordinary interval has passed";
}

TEST_F(Tray, SettingsShowsTheDialogWithTheFieldsAsTheyWere) {
    // The dialog is shown without reloading its fields, so text typed earlier is still there.
    field(ID_ACCOUNT_FIELD).SetValue("typed");
    ASSERT_FALSE(gDialog->IsShown());
    command(ID_SETTINGS);
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_EQ(text(ID_ACCOUNT_FIELD), "typed");
}

TEST_F(Tray, ResetAnsweredNoChangesNothing) {
    startUnreachableSync();
    // No answer is queued in the seam, so the question is answered No.
    command(ID_RESET_SYNC_DATA);
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].message,
              "Do you want to clear all Synchronization Data? Warning: This might require "
              "a resync of the all contents in the sync folder once again");
    EXPECT_EQ(seam.boxes[0].caption, "Confirm Clear Synchronization Data");
    EXPECT_EQ(seam.boxes[0].style, wxYES_NO | wxICON_QUESTION);
    EXPECT_EQ(seam.boxes[0].parent, nullptr);
    EXPECT_TRUE(runner->isRunning());
    EXPECT_EQ(runner->getServerURL(), "http://127.0.0.1:1");
    EXPECT_FALSE(gDialog->IsShown());
}

TEST_F(Tray, ResetStopsSyncingClearsTheAccountAndShowsTheEmptiedDialog) {
    startUnreachableSync();
    // Fills the fields from the stored account, so the test can see them emptied by the reset.
    gDialog->loadAccountFields();
    ASSERT_EQ(text(ID_ACCOUNT_FIELD), "alice");
    // Queued as the answer to the confirmation question.
    seam.boxAnswers.push_back(wxYES);
    command(ID_RESET_SYNC_DATA);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_EQ(runner->getServerURL(), "");
    EXPECT_EQ(runner->db->getConfig("config", "profile", ""), "");
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_EQ(text(ID_URL_FIELD), "http://");
    EXPECT_EQ(text(ID_ACCOUNT_FIELD), "");
    EXPECT_EQ(seam.boxes.size(), 1u);
}

TEST_F(Tray, ChangeLocationCancelledOrDeclinedChangesNothing) {
    // No directory is queued, so the chooser comes back cancelled. It is opened at the current
    // sync folder.
    command(ID_CHANGE_LOCATION); // the chooser is cancelled
    ASSERT_EQ(seam.directoryAsks.size(), 1u);
    EXPECT_EQ(seam.directoryAsks[0].message, "Choose Sync Location");
    EXPECT_EQ(seam.directoryAsks[0].defaultPath, syncPath());
    EXPECT_EQ(seam.directoryAsks[0].style, wxDD_DEFAULT_STYLE);
    EXPECT_TRUE(seam.boxes.empty());

    // A directory is queued but no answer, so the move is answered No and neither the busy
    // indicator nor the move happens.
    seam.directories.push_back(inHome("elsewhere"));
    command(ID_CHANGE_LOCATION); // No to the move
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].message,
              "This will move the Sync folder and all the files inside from its current "
              "location into the folder " +
                  inHome("elsewhere") + "/QuilloSync");
    EXPECT_EQ(seam.boxes[0].caption, "Change Sync Location?");
    EXPECT_EQ(seam.boxes[0].style, wxYES_NO | wxICON_QUESTION);
    EXPECT_TRUE(seam.busyMessages.empty());
    EXPECT_EQ(runner->getSyncFolder(), syncPath());
    EXPECT_FALSE(RunnerTest::isFolder(inHome("elsewhere/QuilloSync")));
}

TEST_F(Tray, ChangeLocationMovesTheFolderUnderTheBusyIndicator) {
    // A file is placed in the folder to show that its contents are carried along in the move.
    TestSupport::writeFile(syncPath("kept.txt"), "kept");
    // A chosen folder that is itself named QuilloSync still gets a QuilloSync folder inside.
    const std::string chosen = inHome("Moved/QuilloSync");
    seam.directories.push_back(chosen);
    seam.boxAnswers.push_back(wxYES);
    command(ID_CHANGE_LOCATION);
    // The busy indicator is shown once, without a parent, and fully closed again (depth 0) before
    // the success box, since no box came while busy.
    EXPECT_EQ(seam.busyMessages, std::vector<std::string>{"Changing Sync Location, Please wait..."});
    EXPECT_EQ(seam.busyParents, std::vector<wxWindow*>{nullptr}) << "without a parent";
    EXPECT_EQ(seam.busyDepth, 0);
    ASSERT_EQ(seam.boxes.size(), 2u);
    EXPECT_EQ(seam.boxes[1].message, "Folder Location Changed Successfully!");
    EXPECT_EQ(seam.boxes[1].caption, "Sync Location changed");
    EXPECT_EQ(seam.boxes[1].style, wxOK | wxICON_INFORMATION);
    EXPECT_TRUE(seam.boxesWhileBusy.empty());
    EXPECT_EQ(runner->getSyncFolder(), chosen + "/QuilloSync");
    EXPECT_EQ(RunnerTest::readFile(chosen + "/QuilloSync/kept.txt"), "kept");
}

TEST_F(Tray, ChangeLocationIntoTheSyncFolderReportsTheFailure) {
    // A target inside the sync folder itself: the move fails, the second box says so, and the
    // folder stays where it was.
    seam.directories.push_back(syncPath("inner"));
    seam.boxAnswers.push_back(wxYES);
    command(ID_CHANGE_LOCATION);
    ASSERT_EQ(seam.boxes.size(), 2u);
    EXPECT_EQ(seam.boxes[1].message, "Folder Location Change Failed!");
    EXPECT_EQ(seam.boxes[1].caption, "Sync Location Not Changed");
    EXPECT_EQ(seam.boxes[1].style, wxOK | wxICON_INFORMATION);
    EXPECT_EQ(runner->getSyncFolder(), syncPath());
}

// A stored account whose password the keyring does not hold (a new keyring, its items cleared):
// a start from the menu, by Re-enable Sync or after Change Location, starts nothing, and the
// set-up dialog asks for the password and says why.
TEST_F(Tray, AStartWithoutThePasswordShowsTheDialogAndSaysWhy) {
    const struct {
        const char* name;
        int id;
        std::optional<std::string> directory;
        std::size_t boxesBefore; // the move's question and its result
    } cases[] = {
        {"Re-enable Sync", ID_SYNC_TOGGLE, std::nullopt, 0},
        {"Change Location", ID_CHANGE_LOCATION, inHome("Moved"), 2},
    };
    // The account has a url and a profile stored, but no password in the keyring.
    runner->db->setConfig("config", "url", server->baseUrl());
    runner->db->setConfig("config", "profile", "alice");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hiding the dialog in each case makes IsShown prove that the failed start showed it
        // again.
        gDialog->Hide();
        seam.boxes.clear();
        if (c.directory) {
            seam.directories.push_back(c.directory);
            seam.boxAnswers.push_back(wxYES);
        }
        command(c.id);
        ASSERT_EQ(seam.boxes.size(), c.boxesBefore + 1);
        EXPECT_EQ(seam.boxes.back().message,
                  "The desktop's credential store (Secret Service) holds no password for the account. The "
                  "stored account's password cannot be read, so syncing has not started: enter it again once "
                  "the keyring can be used.");
        EXPECT_EQ(seam.boxes.back().caption, "Warning");
        EXPECT_EQ(seam.boxes.back().style, wxOK | wxICON_ERROR);
        EXPECT_TRUE(gDialog->IsShown());
        EXPECT_FALSE(runner->isRunning());
    }
    // After the loop, the Change Location case's move still stands even though syncing never
    // started, and no login was requested.
    EXPECT_EQ(runner->getSyncFolder(), inHome("Moved/QuilloSync")) << "the move itself went ahead";
    EXPECT_EQ(server->requestCount("/core/loginprofile"), 0);
}

TEST_F(Tray, RecentActivityIsShownModallyOverTheDialog) {
    wxWindow* parent = nullptr;
    int id = 0;
    // The seam's modal hook replaces the viewer's modal run: it records the viewer's parent and
    // id, and returns wxID_OK at once.
    seam.onModal = [&](wxDialog& viewer) {
        parent = viewer.GetParent();
        id = viewer.GetId();
        return wxID_OK;
    };
    command(ID_RECENT_ACTIVITY);
    EXPECT_EQ(seam.modalTitles, std::vector<std::string>{"Recent Sync Activity"});
    EXPECT_EQ(parent, gDialog);
    EXPECT_EQ(id, ID_ACTIVITY_VIEWER);
}

TEST_F(Tray, ExitDestroysAHiddenDialog) {
    MyDialog* dialog = gDialog;
    ASSERT_FALSE(dialog->IsShown());
    // Exit sets gAppExiting, and the dialog is deleted even though it was hidden.
    command(ID_EXIT);
    EXPECT_TRUE(gAppExiting);
    EXPECT_TRUE(waitUntilDeleted(dialog));
}
