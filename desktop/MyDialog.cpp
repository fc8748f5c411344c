#include "desktop/MyDialog.h"

#include "desktop/MyTaskBarIcon.h"

// Placeholder until the set-up dialog lands: an empty dialog that owns its tray icon.

int gTimerCounts = 0;
wxIcon* gAppIcon = nullptr;

wxBEGIN_EVENT_TABLE(MyDialog, wxDialog) wxEND_EVENT_TABLE()

    MyDialog::MyDialog(const wxString& title)
    : wxDialog(nullptr, wxID_ANY, title), m_taskBarIcon(new MyTaskBarIcon), m_timer(nullptr) {}

MyDialog::~MyDialog() {
    delete m_timer;
    delete m_taskBarIcon;
}

void MyDialog::loadAccountFields() {}

std::string getServerOS(Quillo::QuilloConnector&) {
    return "";
}

bool isSyncAppInstalled(Quillo::QuilloConnector&) {
    return false;
}

void showDesktopNotification(const std::string&) {}
