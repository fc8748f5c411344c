#include "desktop/ModalSeam.h"

#include "basekit/Util.h"
#include "desktop/MessageWrap.h"
#include "desktop/ToolkitThread.h"

#include <wx/busyinfo.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/msgdlg.h>
// After the toolkit's message dialog header, which declares the base it builds on.
#include <wx/generic/msgdlgg.h>

#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include <chrono>
#include <memory>
#include <thread>

namespace Quillo {
namespace Sync {

namespace {

// The work behind a busy indicator blocks the event loop, and the toolkit maps and draws a new
// window only from there: it is drawn now or not at all. Only drawing and layout events are
// handled here, so no click reaches a window meanwhile.
void letToolkitDraw(wxWindow* window) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (!loop || !window)
        return;
    bool drawn = false;
    auto onPaint = [&drawn](wxPaintEvent& event) {
        drawn = true;
        event.Skip();
    };
    wxWindowList targets = window->GetChildren();
    targets.push_back(window);
    for (wxWindow* target : targets)
        target->Bind(wxEVT_PAINT, onPaint);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (!drawn && std::chrono::steady_clock::now() < deadline) {
        loop->YieldFor(wxEVT_CATEGORY_UI);
        if (!drawn)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loop->YieldFor(wxEVT_CATEGORY_UI);
    for (wxWindow* target : targets)
        target->Unbind(wxEVT_PAINT, onPaint);
}

class ToolkitSeam : public ModalSeam {
public:
    // The toolkit's own message dialog rather than the desktop's native one: its modal loop is the
    // toolkit's, so that the program's exit can end it (the native one runs a loop of its own that
    // only a click ends). The answer is given as wxMessageBox gives it.
    int messageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) override {
        // The toolkit's message dialog puts each line of its text on one line of the screen.
        wxGenericMessageDialog box(parent, wrapForMessageBox(message), caption, style);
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
        // The indicator is the newest top-level window.
        letToolkitDraw(wxTopLevelWindows.IsEmpty() ? nullptr : wxTopLevelWindows.GetLast()->GetData());
    }

    void endBusy() override { m_busy.reset(); }

    int showModal(wxDialog& dialog) override { return dialog.ShowModal(); }

    bool launch(const std::string& pathOrUrl, const std::function<void(bool)>& finished) override {
        if (!finished)
            return Quillo::Util::launchDefaultBrowser(pathOrUrl);
        return Quillo::Util::launchDefaultBrowser(pathOrUrl, [finished](bool opened) {
            callOnToolkitThread([finished, opened] { finished(opened); });
        });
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
