#pragma once

#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/timer.h>

#include "connector/KeyValue.h"

#include <string>

class MyTaskBarIcon;
class wxTextCtrl;

namespace Quillo {
class QuilloConnector;
}

// The set-up dialog, kept for the program's whole life: the account fields with the connection
// test behind Apply; it owns the tray icon and the 5-second timer that carries the worker's
// notifications to the desktop.
class MyDialog : public wxDialog {
public:
    explicit MyDialog(const wxString& title);
    ~MyDialog() override;

    // Fills the four fields from the stored account.
    void loadAccountFields();

    void OnOK(wxCommandEvent& event);
    void OnExit(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnTimer(wxTimerEvent& event);
    void onURLTextChanged(wxCommandEvent& event);

    MyTaskBarIcon* m_taskBarIcon;
    wxTimer* m_timer;

private:
    wxTextCtrl* field(int id);
    // The three field checks, in order; on success the account settings without "os".
    bool checkFields(Quillo::KeyValueList& accounts);
    // The account test; the error text, or empty when it passed (then "os" is set).
    wxString testConnection(Quillo::KeyValueList& accounts);

    wxDECLARE_EVENT_TABLE();
};

// Timer ticks counted up to 21; the update check runs at the 21st.
extern int gTimerCounts;
// The tray icon's image, loaded from "./sync.png".
extern wxIcon* gAppIcon;

// The connection test's two server checks, given a logged-in connector (the shared account test's
// steps): the server's operating-system name, empty on any failure ...
std::string getServerOS(Quillo::QuilloConnector& connector);
// ... and whether the server offers the sync application.
bool isSyncAppInstalled(Quillo::QuilloConnector& connector);
// One desktop notification with this message.
void showDesktopNotification(const std::string& message);
// After a start of syncing: when the runner did not start the stored account because its password
// cannot be read (the keyring cannot be reached, does not answer, or holds no password for it),
// shows the set-up dialog and says in a box why the password is asked for again. True when it did.
bool askAgainForAnUnreadablePassword();
