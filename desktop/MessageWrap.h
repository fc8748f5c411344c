#pragma once

#include <wx/string.h>

#include <functional>

namespace Quillo {
namespace Sync {

// Breaks `text` at spaces into lines no wider than `width` as `measure` reports them; the line
// breaks the text has stay. A word wider than a whole line is broken where the line is full, so
// that nothing of it is lost past the edge.
wxString wrapLines(const wxString& text, int width, const std::function<int(const wxString&)>& measure);

// The width a message box's text is wrapped to: about sixty characters of the desktop's font, and
// never more than two thirds of the screen.
int messageBoxTextWidth();

// `text` wrapped as a message box shows it.
wxString wrapForMessageBox(const wxString& text);

} // namespace Sync
} // namespace Quillo
