#include "desktop/ModalSeam.h"

#include "basekit/Util.h"

#include <wx/busyinfo.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
// After the toolkit's message dialog header, which declares the base it builds on.
#include <wx/generic/msgdlgg.h>

#include <memory>

namespace Quillo {
namespace Sync {

namespace {

class ToolkitSeam : public ModalSeam {
public:
    // The toolkit's own message dialog rather than the desktop's native one: its modal loop is the
    // toolkit's, so that the program's exit can end it (the native one runs a loop of its own that
    // only a click ends). The answer is given as wxMessageBox gives it.
    int messageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) override {
        wxGenericMessageDialog box(parent, message, caption, style);
        switch (box.ShowModal()) {
        case wxID_YES:
            return wxYES;
        case wxID_NO:
            return wxNO;
        case wxID_OK:
            return wxOK;
        default:
            return wxCANCEL;
        }
    }

    bool chooseDirectory(const wxString& message, const wxString& defaultPath, long style,
                         wxString& chosen) override {
        wxDirDialog chooser(nullptr, message, defaultPath, style);
        if (chooser.ShowModal() != wxID_OK)
            return false;
        chosen = chooser.GetPath();
        return true;
    }

    void beginBusy(const wxString& message, wxWindow* parent) override {
        m_busy = std::make_unique<wxBusyInfo>(message, parent);
    }

    void endBusy() override { m_busy.reset(); }

    int showModal(wxDialog& dialog) override { return dialog.ShowModal(); }

    bool launch(const std::string& pathOrUrl) override {
        return Quillo::Util::launchDefaultBrowser(pathOrUrl);
    }

private:
    std::unique_ptr<wxBusyInfo> m_busy;
};

ModalSeam* gSeam = nullptr;

} // namespace

ModalSeam& toolkitModalSeam() {
    static ToolkitSeam seam;
    return seam;
}

ModalSeam& modalSeam() {
    return gSeam ? *gSeam : toolkitModalSeam();
}

void setModalSeam(ModalSeam* seam) {
    gSeam = seam;
}

BusyScope::BusyScope(const wxString& message, wxWindow* parent) {
    modalSeam().beginBusy(message, parent);
}

BusyScope::~BusyScope() {
    modalSeam().endBusy();
}

} // namespace Sync
} // namespace Quillo
