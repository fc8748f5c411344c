#include "desktop/AppExit.h"

#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"

#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <algorithm>
#include <csignal>
#include <vector>

namespace Quillo {
namespace Sync {

namespace {

void closeSetupDialog() {
    if (gDialog)
        gDialog->Close(true);
}

// Sees every modal dialog of the toolkit from the moment its loop starts until it has returned,
// whoever shows it.
class ModalLoops : public wxModalDialogHook {
public:
    ModalLoops() { Register(); }

    // True when loops were running: the close then follows the return of the last one.
    bool endAll() {
        if (m_running.empty())
            return false;
        m_closeWhenDone = true;
        // Innermost first: an outer loop can only return once the one inside it has.
        for (auto it = m_running.rbegin(); it != m_running.rend(); ++it)
            if ((*it)->IsModal())
                (*it)->EndModal(wxID_CANCEL);
        return true;
    }

    int count() const { return static_cast<int>(m_running.size()); }

protected:
    int Enter(wxDialog* dialog) override {
        if (gAppExiting)
            return wxID_CANCEL;
        m_running.push_back(dialog);
        return wxID_NONE;
    }

    void Exit(wxDialog* dialog) override {
        m_running.erase(std::remove(m_running.begin(), m_running.end(), dialog), m_running.end());
        // Still inside the handler that showed the dialog: the close waits until it has returned
        // to the toolkit's main loop.
        if (m_running.empty() && m_closeWhenDone) {
            m_closeWhenDone = false;
            if (wxTheApp)
                wxTheApp->CallAfter([] { closeSetupDialog(); });
        }
    }

private:
    std::vector<wxDialog*> m_running;
    bool m_closeWhenDone = false;
};

ModalLoops gModalLoops;

void onTerminateSignal(int) {
    requestAppExit();
}

} // namespace

void requestAppExit() {
    gAppExiting = true;
    if (!gModalLoops.endAll())
        closeSetupDialog();
}

void installTerminateHandler() {
    if (wxTheApp)
        wxTheApp->SetSignalHandler(SIGTERM, onTerminateSignal);
}

int runningModalLoops() {
    return gModalLoops.count();
}

} // namespace Sync
} // namespace Quillo
