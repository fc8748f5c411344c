/*
 * Shows the sync engine's activity log in a dialog with a four-column list, lets the user sort it,
 * and opens the place where an entry's file lies. Rows are read from the runner's database into
 * the global gActivities, which outlives each dialog. fillList() sorts that vector and rebuilds
 * the list from it, storing each row's index as item data. A column click toggles one global
 * direction flag and refills the list. Activating a row maps its item data back into gActivities,
 * checks the path against the sync folder and asks modalSeam() to open it.
 */
#include "desktop/ActivityViewer.h"

#include "basekit/Util.h"
#include "desktop/DesktopConstants.h"
#include "desktop/ModalSeam.h"
#include "desktop/MyApp.h"
#include "engine/SafePath.h"
#include "runner/FSAppRunner.h"

#include <Poco/File.h>
#include <wx/sizer.h>

#include <algorithm>

using Quillo::Sync::FSActivity;

// Rows are held by shared pointer, so sorting moves pointers and not the activities themselves.
std::vector<boost::shared_ptr<FSActivity>> gActivities;
// One direction serves all columns. A click on any column flips it, so clicking column 1 after
// column 0 sorts in the direction opposite to the last sort.
bool gSortAscending = false;

bool sortActivityByDateAsc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->date.utcTime() < second->date.utcTime();
}
bool sortActivityByDateDesc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->date.utcTime() > second->date.utcTime();
}
bool sortActivityByTypeAsc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->type < second->type;
}
bool sortActivityByTypeDesc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->type > second->type;
}
bool sortActivityByFNAsc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->friendlyName < second->friendlyName;
}
bool sortActivityByFNDesc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->friendlyName > second->friendlyName;
}
bool sortActivityByMessageAsc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->message < second->message;
}
bool sortActivityByMessageDesc(const ActivityPtr& first, const ActivityPtr& second) {
    return first->message > second->message;
}

namespace {

typedef bool (*ActivityOrder)(const ActivityPtr&, const ActivityPtr&);

// Indexed by column, then by ascending.
const ActivityOrder kOrders[4][2] = {
    {sortActivityByDateDesc, sortActivityByDateAsc},
    {sortActivityByTypeDesc, sortActivityByTypeAsc},
    {sortActivityByFNDesc, sortActivityByFNAsc},
    {sortActivityByMessageDesc, sortActivityByMessageAsc},
};

// Texts from the database in the locale's encoding; names the C locale cannot convert are shown
// from their UTF-8 form instead of as an empty cell.
wxString toWx(const std::string& text) {
    wxString converted(text.c_str(), wxConvLocal);
    if (converted.empty() && !text.empty())
        converted = wxString::FromUTF8(text.c_str());
    return converted;
}

bool isSyncing() {
    Quillo::Sync::FSAppRunner* runner = wxGetApp().m_runner;
    return runner && runner->isRunning();
}

} // namespace

wxIMPLEMENT_DYNAMIC_CLASS(ActivityViewer, wxDialog);

// clang-format off
wxBEGIN_EVENT_TABLE(ActivityViewer, wxDialog)
    EVT_SIZE(ActivityViewer::OnSize)
    EVT_LIST_ITEM_ACTIVATED(Quillo::Sync::Desktop::ID_ACTIVITY_LIST, ActivityViewer::OnActivated)
    EVT_LIST_COL_CLICK(Quillo::Sync::Desktop::ID_ACTIVITY_LIST, ActivityViewer::OnColClick)
    EVT_CHAR_HOOK(ActivityViewer::OnCharHook)
wxEND_EVENT_TABLE()
    // clang-format on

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
    // The block-events extra style keeps this dialog's command events from travelling on to its
    // parent, and it is set before the window is created.
    SetExtraStyle(GetExtraStyle() | wxWS_EX_BLOCK_EVENTS);
    wxDialog::Create(parent, id, title, pos, size, style, wxDialogNameStr);
    createControls();
    GetSizer()->Fit(this);
    GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void ActivityViewer::createControls() {
    using namespace Quillo::Sync::Desktop;
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    m_listCtrl =
        new wxListCtrl(this, ID_ACTIVITY_LIST, wxDefaultPosition, wxSize(700, 400),
                       wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_THEME, wxDefaultValidator, wxListCtrlNameStr);
    m_listCtrl->InsertColumn(0, wxGetTranslation(ACTIVITY_COLUMN_WHEN), wxLIST_FORMAT_LEFT, 160);
    m_listCtrl->InsertColumn(1, wxGetTranslation(ACTIVITY_COLUMN_WHAT), wxLIST_FORMAT_LEFT, 100);
    m_listCtrl->InsertColumn(2, wxGetTranslation(ACTIVITY_COLUMN_WHO), wxLIST_FORMAT_LEFT, 100);
    m_listCtrl->InsertColumn(3, wxGetTranslation(ACTIVITY_COLUMN_DETAILS), wxLIST_FORMAT_LEFT, 310);

    // Outside syncing the runner's database may be gone or changing owner; the list then starts
    // empty and the earlier rows stay for a column click.
    if (isSyncing()) {
        gActivities.clear();
        wxGetApp().m_runner->db->getActivities(gActivities);
        // The first order is column 0 descending, newest first. gSortAscending is left as it is,
        // so the direction of the next click depends on earlier viewers.
        fillList(0, false);
    }

    sizer->Add(m_listCtrl, 1, wxEXPAND | wxALL, 10);
    SetSizer(sizer);
    sizer->Fit(this);
    sizer->SetSizeHints(this);
}

void ActivityViewer::fillList(int column, bool ascending) {
    m_listCtrl->DeleteAllItems();
    // A column index outside 0..3 rebuilds the rows in their present order. std::sort is not
    // stable, so rows with equal keys may change places between refills.
    if (column >= 0 && column <= 3)
        std::sort(gActivities.begin(), gActivities.end(), kOrders[column][ascending ? 1 : 0]);
    for (std::size_t i = 0; i < gActivities.size(); ++i) {
        const FSActivity& activity = *gActivities[i];
        const long row = m_listCtrl->InsertItem(static_cast<long>(i),
                                                toWx(Quillo::Util::localTimeStrFromUTCTime(activity.date)));
        m_listCtrl->SetItem(row, 1, toWx(Quillo::Sync::activityTypeLabel(activity.type)));
        m_listCtrl->SetItem(row, 2, toWx(activity.friendlyName));
        m_listCtrl->SetItem(row, 3, toWx(activity.message));
        // The row's index into gActivities, which OnActivated() uses to find the activity behind a
        // row.
        m_listCtrl->SetItemData(row, static_cast<long>(i));
    }
}

void ActivityViewer::OnColClick(wxListEvent& event) {
    gSortAscending = !gSortAscending;
    fillList(event.GetColumn(), gSortAscending);
}

void ActivityViewer::OnActivated(wxListEvent& event) {
    Quillo::Sync::FSAppRunner* runner = wxGetApp().m_runner;
    if (!runner)
        return;
    const std::size_t d = static_cast<std::size_t>(event.GetData());
    // Rejects item data that no longer indexes gActivities.
    if (d >= gActivities.size())
        return;
    // The path comes from the server's records: one that leaves the sync folder opens nothing.
    std::string path;
    if (!Quillo::Sync::resolveInside(runner->getSyncFolder(), gActivities[d]->fullPath, path))
        return;
    try {
        // A folder is opened itself; for a file, the folder part that splitFolder() returns is
        // opened.
        if (Poco::File(path).isDirectory()) {
            Quillo::Sync::modalSeam().launch(path);
        } else {
            std::string name, folder;
            Quillo::Util::splitFolder(path, name, folder);
            Quillo::Sync::modalSeam().launch(folder);
        }
    } catch (...) {
        // Gone since it was logged: there is nothing to open.
    }
}

void ActivityViewer::OnSize(wxSizeEvent&) {
    // Not passed on: the sizer lays the window out only when it is made.
    const wxSize client = GetClientSize();
    // m_listCtrl is null until createControls() runs inside Create(). A client area of 720x420
    // gives a 710x410 list at the window's corner.
    if (m_listCtrl)
        m_listCtrl->SetSize(0, 0, client.GetWidth() - 10, client.GetHeight() - 10);
}

// The toolkit turns Escape into a click on a Cancel button, and the viewer has none.
void ActivityViewer::OnCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() != WXK_ESCAPE) {
        event.Skip();
        return;
    }
    // A modal viewer returns wxID_CANCEL from ShowModal(), and a modeless one is closed. Other
    // keys are skipped on to the list.
    if (IsModal())
        EndModal(wxID_CANCEL);
    else
        Close();
}
