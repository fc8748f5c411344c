#include "desktop/ModalSeam.h"

#include "basekit/Util.h"

#include <wx/busyinfo.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>

#include <memory>

namespace Quillo {
namespace Sync {

namespace {

class ToolkitSeam : public ModalSeam {
public:
    int messageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) override {
        return wxMessageBox(message, caption, style, parent);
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

ToolkitSeam& toolkitSeam() {
    static ToolkitSeam seam;
    return seam;
}

ModalSeam* gSeam = nullptr;

} // namespace

ModalSeam& modalSeam() {
    return gSeam ? *gSeam : toolkitSeam();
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
