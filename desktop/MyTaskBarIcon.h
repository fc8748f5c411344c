#pragma once

#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

// The client's face in the system tray: a menu built afresh at every popup from the runner's
// state, and every user command.
class MyTaskBarIcon : public wxTaskBarIcon {
public:
    MyTaskBarIcon();
    ~MyTaskBarIcon() override;

    void OnLeftButtonDClick(wxTaskBarIconEvent& event);
    void OnMenuOpenSyncFolder(wxCommandEvent& event);
    void OnMenuOpenServer(wxCommandEvent& event);
    void OnMenuSyncToggle(wxCommandEvent& event);
    void onMenuPreferences(wxCommandEvent& event);
    void OnMenuSyncActivity(wxCommandEvent& event);
    void onMenuAbout(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnMenuUICheckmark(wxUpdateUIEvent& event);
    void OnMenuWindowsStartup(wxCommandEvent& event);
    void OnMenuWindowsStartupUI(wxUpdateUIEvent& event);
    void OnCheckForUpdate(wxCommandEvent& event);
    void OnCheckForChanges(wxCommandEvent& event);
    void OnResetSyncData(wxCommandEvent& event);
    void OnChangeSyncFolderData(wxCommandEvent& event);

    wxMenu* CreatePopupMenu() override;

private:
    // Pops the menu up at a click on the icon.
    void OnMenuRequested(wxTaskBarIconEvent& event);

    // The hidden window the menu is popped up from; made at the first popup.
    wxDialog* m_menuHost = nullptr;

    wxDECLARE_EVENT_TABLE();
};
