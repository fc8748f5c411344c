#include "desktop/MyTaskBarIcon.h"

#include "basekit/Util.h"
#include "connector/RequestGuard.h"
#include "desktop/ActivityViewer.h"
#include "desktop/AppExit.h"
#include "desktop/DesktopConstants.h"
#include "desktop/DesktopRequests.h"
#include "desktop/LocalText.h"
#include "desktop/ModalSeam.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "desktop/UpdateCheck.h"
#include "runner/FSAppRunner.h"

#include <wx/dirdlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <memory>
#include <string>

using namespace Quillo::Sync;
using namespace Quillo::Sync::Desktop;

namespace {

FSAppRunner* runner() {
    return wxGetApp().m_runner;
}

bool isSyncing() {
    return runner() && runner()->isRunning();
}

wxString sizeLine(FSAppRunner& r) {
    return fromLocal(Quillo::Util::readableFileSize(r.db->getTotalSize(), 2) + ", " +
                     std::to_string(r.db->getNumFiles()) + MENU_FILES_SUFFIX);
}

// Cut by characters, not bytes, so that a file name in the status never ends in half a character.
wxString statusLine(FSAppRunner& r) {
    wxString status = fromLocal(r.getSyncStatus());
    if (status.length() > static_cast<size_t>(STATUS_LINE_CHARS))
        status = status.Left(STATUS_LINE_CHARS) + "...";
    return status;
}

void tellOpenFailed(const std::string& target) {
    modalSeam().messageBox(fromLocal(OPEN_FAILED_BEFORE + target + OPEN_FAILED_AFTER), CAPTION_WARNING,
                           wxOK | wxICON_ERROR, nullptr);
}

// Hands a folder or an address to the desktop's opener, and says so when it could not: when the
// opener cannot start, and when it starts and then fails.
void openOnDesktop(const std::string& target) {
    const auto finished = [target](bool opened) {
        if (!opened && !gAppExiting)
            tellOpenFailed(target);
    };
    if (!modalSeam().launch(target, finished))
        tellOpenFailed(target);
}

// Asked from the menu, the check says what it found, or why it could not tell.
void showUpdateCheckResult(const UpdateCheckResult& result) {
    // A check cut short because the program is ending has nothing to tell.
    if (gAppExiting || desktopRequestCanceller()->cancelled())
        return;
    switch (result.outcome) {
    case UpdateCheckResult::Newer:
        break;
    case UpdateCheckResult::NothingNewer:
        modalSeam().messageBox(LATEST_VERSION, LATEST_VERSION_CAPTION, wxOK | wxICON_INFORMATION, nullptr);
        break;
    case UpdateCheckResult::NoService:
        modalSeam().messageBox(UPDATE_NO_SERVICE, LATEST_VERSION_CAPTION, wxOK | wxICON_INFORMATION, nullptr);
        break;
    case UpdateCheckResult::Failed:
        modalSeam().messageBox(wxString(UPDATE_CHECK_FAILED) + fromLocal(result.reason) + ".",
                               LATEST_VERSION_CAPTION, wxOK | wxICON_ERROR, nullptr);
        break;
    }
}

void showAboutBox() {
    modalSeam().messageBox(wxString("v") + VERSION + "\n\n" + ABOUT_CLOSING_LINE, ABOUT_CAPTION,
                           wxOK | wxICON_INFORMATION, gDialog);
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(MyTaskBarIcon, wxTaskBarIcon)
    EVT_MENU(ID_OPEN_SYNC_FOLDER, MyTaskBarIcon::OnMenuOpenSyncFolder)
    EVT_MENU(ID_OPEN_SERVER, MyTaskBarIcon::OnMenuOpenServer)
    EVT_MENU(ID_SYNC_TOGGLE, MyTaskBarIcon::OnMenuSyncToggle)
    EVT_MENU(ID_SETTINGS, MyTaskBarIcon::onMenuPreferences)
    EVT_MENU(ID_RECENT_ACTIVITY, MyTaskBarIcon::OnMenuSyncActivity)
    EVT_MENU(ID_ABOUT, MyTaskBarIcon::onMenuAbout)
    EVT_MENU(ID_EXIT, MyTaskBarIcon::OnMenuExit)
    EVT_UPDATE_UI(ID_SYNC_TOGGLE, MyTaskBarIcon::OnMenuUICheckmark)
    EVT_TASKBAR_LEFT_DCLICK(MyTaskBarIcon::OnLeftButtonDClick)
    EVT_MENU(ID_WINDOWS_STARTUP, MyTaskBarIcon::OnMenuWindowsStartup)
    EVT_UPDATE_UI(ID_WINDOWS_STARTUP, MyTaskBarIcon::OnMenuWindowsStartupUI)
    EVT_MENU(ID_CHECK_FOR_UPDATE, MyTaskBarIcon::OnCheckForUpdate)
    EVT_MENU(ID_FORCE_SYNC, MyTaskBarIcon::OnCheckForChanges)
    EVT_MENU(ID_RESET_SYNC_DATA, MyTaskBarIcon::OnResetSyncData)
    EVT_MENU(ID_CHANGE_LOCATION, MyTaskBarIcon::OnChangeSyncFolderData)
    EVT_TASKBAR_CLICK(MyTaskBarIcon::OnMenuRequested)
wxEND_EVENT_TABLE()

MyTaskBarIcon::MyTaskBarIcon() = default;
// clang-format on

MyTaskBarIcon::~MyTaskBarIcon() {
    if (m_menuHost) {
        m_menuHost->PopEventHandler();
        m_menuHost->Destroy();
    }
}

// While any modal dialog runs, the toolkit drops the commands of every menu that was not popped up
// from a dialog (so that a frame's menu bar cannot act behind a modal window). The tray's own popup
// window is not a dialog, so its menu would highlight Exit and then ignore it: the menu is popped
// up from a hidden dialog instead, which hands its commands to this icon.
void MyTaskBarIcon::OnMenuRequested(wxTaskBarIconEvent&) {
    std::unique_ptr<wxMenu> menu(CreatePopupMenu());
    if (!menu)
        return;
    if (!m_menuHost) {
        m_menuHost = new wxDialog(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0);
        m_menuHost->PushEventHandler(this);
    }
    m_menuHost->PopupMenu(menu.get());
}

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
    const bool syncing = isSyncing();
    wxMenu* menu = new wxMenu;
    menu->Append(ID_OPEN_SYNC_FOLDER, MENU_OPEN_SYNC_FOLDER);
    if (syncing) {
        menu->Append(ID_OPEN_SERVER, wxString(MENU_OPEN_SERVER_PREFIX) + PRODUCT + MENU_OPEN_SERVER_SUFFIX);
        menu->Append(ID_FORCE_SYNC, MENU_FORCE_SYNC);
        menu->Append(ID_RECENT_ACTIVITY, MENU_RECENT_ACTIVITY);
    }
    menu->AppendSeparator();
    if (syncing) {
        menu->Append(ID_SIZE_LINE, sizeLine(*runner()));
        menu->Enable(ID_SIZE_LINE, false);
        menu->Append(ID_STATUS_LINE, statusLine(*runner()));
        menu->Enable(ID_STATUS_LINE, false);
        menu->AppendSeparator();
    }
    menu->AppendCheckItem(ID_SYNC_TOGGLE, syncing ? MENU_SYNC_ENABLED : MENU_SYNC_REENABLE);
    menu->Append(ID_CHECK_FOR_UPDATE,
                 updateCheckRunning() ? MENU_CHECKING_FOR_UPDATE : MENU_CHECK_FOR_UPDATE);
    menu->Append(ID_SETTINGS, MENU_SETTINGS);
    menu->Append(ID_CHANGE_LOCATION, MENU_CHANGE_LOCATION);
    menu->Append(ID_RESET_SYNC_DATA, MENU_RESET_SYNC_DATA);
    menu->Append(ID_ABOUT, MENU_ABOUT);
    menu->AppendSeparator();
    menu->Append(ID_EXIT, MENU_EXIT);
    // An entry that opens a window of its own, or shows the set-up dialog, has to wait until the
    // window that is open has gone; the others act at once.
    if (runningModalLoops() > 0)
        for (int id : {ID_RECENT_ACTIVITY, ID_CHECK_FOR_UPDATE, ID_SETTINGS, ID_CHANGE_LOCATION,
                       ID_RESET_SYNC_DATA, ID_ABOUT})
            if (menu->FindItem(id))
                menu->Enable(id, false);
    if (updateCheckRunning())
        menu->Enable(ID_CHECK_FOR_UPDATE, false);
    // The tray's popup does not send its menu's update-interface events to this icon, so the
    // check mark's handler is asked here, before the toolkit shows the menu.
    menu->UpdateUI(this);
    return menu;
}

void MyTaskBarIcon::OnLeftButtonDClick(wxTaskBarIconEvent&) {
    if (runner())
        openOnDesktop(runner()->getSyncFolder());
}

void MyTaskBarIcon::OnMenuOpenSyncFolder(wxCommandEvent&) {
    if (runner())
        openOnDesktop(runner()->getSyncFolder());
}

void MyTaskBarIcon::OnMenuOpenServer(wxCommandEvent&) {
    if (!runner())
        return;
    const std::string url = runner()->getServerURL();
    if (url.empty())
        modalSeam().messageBox(SERVER_NOT_SET_UP, CAPTION_WARNING, wxOK | wxICON_ERROR, nullptr);
    else
        openOnDesktop(url);
}

void MyTaskBarIcon::OnCheckForChanges(wxCommandEvent&) {
    if (runner())
        runner()->checkForChanges();
}

void MyTaskBarIcon::OnMenuSyncActivity(wxCommandEvent&) {
    ActivityViewer* viewer = new ActivityViewer(
        gDialog, ID_ACTIVITY_VIEWER, wxGetTranslation(ACTIVITY_VIEWER_TITLE), wxDefaultPosition,
        wxSize(ACTIVITY_WIDTH, ACTIVITY_HEIGHT), wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    modalSeam().showModal(*viewer);
    viewer->Destroy();
}

void MyTaskBarIcon::OnMenuSyncToggle(wxCommandEvent&) {
    if (!runner())
        return;
    if (runner()->isRunning()) {
        runner()->stop();
    } else {
        runner()->start();
        askAgainForAnUnreadablePassword();
    }
}

void MyTaskBarIcon::OnMenuUICheckmark(wxUpdateUIEvent& event) {
    if (runner())
        event.Check(runner()->isRunning());
}

void MyTaskBarIcon::onMenuPreferences(wxCommandEvent&) {
    if (gDialog)
        gDialog->Show(true);
}

void MyTaskBarIcon::onMenuAbout(wxCommandEvent&) {
    showAboutBox();
}

// The request runs beside the tray, which stays usable and shows in its menu that it is checking.
void MyTaskBarIcon::OnCheckForUpdate(wxCommandEvent&) {
    startUpdateCheck(showUpdateCheckResult);
}

void MyTaskBarIcon::OnResetSyncData(wxCommandEvent&) {
    if (!runner())
        return;
    if (modalSeam().messageBox(RESET_QUESTION, RESET_CAPTION, wxYES_NO | wxICON_QUESTION, nullptr) != wxYES)
        return;
    if (runner()->isRunning())
        runner()->stop();
    runner()->resetSyncData();
    if (gDialog) {
        gDialog->Show(true);
        gDialog->loadAccountFields();
    }
}

void MyTaskBarIcon::OnChangeSyncFolderData(wxCommandEvent&) {
    if (!runner())
        return;
    wxString chosen;
    if (!modalSeam().chooseDirectory(CHOOSE_LOCATION, fromLocal(runner()->getSyncFolder()),
                                     wxDD_DEFAULT_STYLE, chosen))
        return;
    const std::string newFolder = toLocal(chosen) + "/" + SYNC_FOLDER_NAME;
    if (modalSeam().messageBox(MOVE_QUESTION + fromLocal(newFolder), MOVE_CAPTION, wxYES_NO | wxICON_QUESTION,
                               nullptr) != wxYES)
        return;
    bool moved = false;
    {
        BusyScope busy(MOVE_BUSY, nullptr);
        moved = runner()->changeSyncFolder(newFolder);
    }
    if (moved)
        modalSeam().messageBox(MOVE_DONE, MOVE_DONE_CAPTION, wxOK | wxICON_INFORMATION, nullptr);
    else
        modalSeam().messageBox(MOVE_FAILED, MOVE_FAILED_CAPTION, wxOK | wxICON_INFORMATION, nullptr);
    // Either way syncing was started again, which a password that cannot be read prevents.
    askAgainForAnUnreadablePassword();
}

void MyTaskBarIcon::OnMenuExit(wxCommandEvent&) {
    requestAppExit();
}

void MyTaskBarIcon::OnMenuWindowsStartup(wxCommandEvent&) {}

void MyTaskBarIcon::OnMenuWindowsStartupUI(wxUpdateUIEvent&) {}
