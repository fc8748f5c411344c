#pragma once

#include "store/FSActivity.h"

#include <boost/shared_ptr.hpp>
#include <wx/dialog.h>
#include <wx/listctrl.h>

#include <vector>

// The "Recent Sync Activity" window: the newest entries of the activity log in a report list,
// sorted by a click on a column heading; activating a row opens its folder.
class ActivityViewer : public wxDialog {
public:
    ActivityViewer();
    ActivityViewer(wxWindow* parent, wxWindowID id, const wxString& title,
                   const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                   long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    ~ActivityViewer() override;

    bool Create(wxWindow* parent, wxWindowID id, const wxString& title,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    void createControls();
    void fillList(int column, bool ascending);

    void OnSize(wxSizeEvent& event);
    void OnActivated(wxListEvent& event);
    void OnColClick(wxListEvent& event);
    // Escape closes the viewer, as it closes any other window.
    void OnCharHook(wxKeyEvent& event);

    wxListCtrl* m_listCtrl;

private:
    wxDECLARE_DYNAMIC_CLASS(ActivityViewer);
    wxDECLARE_EVENT_TABLE();
};

// The rows of the list in their current order; kept between openings.
extern std::vector<boost::shared_ptr<Quillo::Sync::FSActivity>> gActivities;
// Flipped by every column click; kept between openings.
extern bool gSortAscending;

// The orders of the four columns: when, what (by type number, not label), who and details.
typedef boost::shared_ptr<Quillo::Sync::FSActivity> ActivityPtr;
bool sortActivityByDateAsc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByDateDesc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByTypeAsc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByTypeDesc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByFNAsc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByFNDesc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByMessageAsc(const ActivityPtr& first, const ActivityPtr& second);
bool sortActivityByMessageDesc(const ActivityPtr& first, const ActivityPtr& second);
