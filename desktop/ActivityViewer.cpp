#include "desktop/ActivityViewer.h"

// Placeholder until the activity viewer lands: an empty resizable dialog.

std::vector<boost::shared_ptr<Quillo::Sync::FSActivity>> gActivities;
bool gSortAscending = false;

wxIMPLEMENT_DYNAMIC_CLASS(ActivityViewer, wxDialog);

wxBEGIN_EVENT_TABLE(ActivityViewer, wxDialog) wxEND_EVENT_TABLE()

    ActivityViewer::ActivityViewer()
    : m_listCtrl(nullptr) {}

ActivityViewer::ActivityViewer(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                               const wxSize& size, long style)
    : m_listCtrl(nullptr) {
    Create(parent, id, title, pos, size, style);
}

ActivityViewer::~ActivityViewer() = default;

bool ActivityViewer::Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                            const wxSize& size, long style) {
    wxDialog::Create(parent, id, title, pos, size, style);
    return true;
}

void ActivityViewer::createControls() {}

void ActivityViewer::fillList(int, bool) {}
