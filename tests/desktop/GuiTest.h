#pragma once

#include <wx/event.h>
#include <wx/listctrl.h>
#include <wx/window.h>

#include <chrono>
#include <functional>

namespace GuiTest {

// Lets the toolkit handle what is pending: queued events, idle handlers, drawing.
void pumpEvents();

// Pumps events until `condition` holds or `limit` has passed.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Sends a menu or button command with this id to `handler`, as the toolkit does for a click.
void sendCommand(wxEvtHandler& handler, wxEventType type, int id);

// Sends a list event for this row (or -1) and column (or -1) from `list`, with the row's item
// (text and item data) filled in as the control does for a click, a double click or Enter.
void sendListEvent(wxListCtrl& list, wxEventType type, long row, int column = -1);

// The text of one cell of a report list.
wxString cellText(wxListCtrl& list, long row, int column);

// The child window with this id below `parent`, cast to T; null when there is none.
template <class T> T* findById(wxWindow& parent, int id) {
    return dynamic_cast<T*>(parent.FindWindow(id));
}

} // namespace GuiTest
