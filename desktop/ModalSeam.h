#pragma once

#include <wx/string.h>

#include <functional>
#include <string>

class wxDialog;
class wxWindow;

namespace Quillo {
namespace Sync {

// Every modal interaction of the desktop code, and the hand-over to the desktop's opener, goes
// through this one seam. The program always uses the toolkit's own; tests install a seam that
// answers the boxes and records exactly what was asked, so no person has to sit at the screen.
class ModalSeam {
public:
    virtual ~ModalSeam() = default;

    // A message box with wxMessageBox's contract: returns wxYES, wxNO, wxOK or wxCANCEL.
    virtual int messageBox(const wxString& message, const wxString& caption, long style,
                           wxWindow* parent) = 0;
    // A directory chooser without a parent; true, with the chosen path, when the user picked OK.
    virtual bool chooseDirectory(const wxString& message, const wxString& defaultPath, long style,
                                 wxString& chosen) = 0;
    // A busy indicator with this message stays up from beginBusy to the matching endBusy.
    virtual void beginBusy(const wxString& message, wxWindow* parent) = 0;
    virtual void endBusy() = 0;
    // Shows the dialog modally and returns its result code.
    virtual int showModal(wxDialog& dialog) = 0;
    // Opens a folder, a file or a web address in the desktop's default handler; false when the
    // opener cannot be started. Once one that started has ended, `finished` (when given) is called
    // on the toolkit's thread with whether it succeeded; the toolkit's thread never waits for it.
    virtual bool launch(const std::string& pathOrUrl, const std::function<void(bool)>& finished = {}) = 0;
};

// The seam in force: the toolkit's own unless a test installed another.
ModalSeam& modalSeam();
// The toolkit's own seam, whichever is in force.
ModalSeam& toolkitModalSeam();
// Installs `seam` (not owned); null puts the toolkit's own back.
void setModalSeam(ModalSeam* seam);

// Keeps a busy indicator up for its own lifetime.
class BusyScope {
public:
    BusyScope(const wxString& message, wxWindow* parent);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
};

} // namespace Sync
} // namespace Quillo
