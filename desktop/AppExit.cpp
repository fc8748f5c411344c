#include "desktop/AppExit.h"

#include "connector/RequestGuard.h"
#include "desktop/DesktopRequests.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "runner/CredentialStore.h"

#include <wx/dialog.h>
#include <wx/modalhook.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// What a stop signal does at this moment of the program's life.
enum class SignalRoute { EndAtOnce, EndInOrder, Nothing };
std::atomic<SignalRoute> gRoute{SignalRoute::EndAtOnce};

// The handler may only write to a pipe; a thread of its own reads it and acts.
int gSignalPipe[2] = {-1, -1};

void onExitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (::write(gSignalPipe[1], &byte, 1) < 0) {
        // Nothing to do about it inside a signal handler.
    }
    errno = saved;
}

void watchExitSignals() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        switch (gRoute.load()) {
        case SignalRoute::EndAtOnce:
            ::_exit(0);
        case SignalRoute::EndInOrder:
            // The toolkit's thread may be blocked in one of the desktop's requests or on the
            // keyring: that wait ends first, and the exit follows once the thread is back in a
            // loop.
            desktopRequestCanceller()->cancel();
            CredentialStore::cancelAll();
            if (wxTheApp)
                wxTheApp->CallAfter([] { requestAppExit(); });
            break;
        case SignalRoute::Nothing:
            break;
        }
    }
}

} // namespace

void requestAppExit() {
    gAppExiting = true;
    // The update check's request runs beside the tray and ends here too.
    desktopRequestCanceller()->cancel();
    if (!gModalLoops.endAll())
        closeSetupDialog();
}

void installExitSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(gSignalPipe, O_CLOEXEC) != 0)
            return;
        // It waits for signals for the rest of the process's life.
        std::thread(watchExitSignals).detach();
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction earlier;
            if (::sigaction(number, nullptr, &earlier) == 0 && earlier.sa_handler == SIG_IGN &&
                number != SIGTERM)
                continue;
            struct sigaction action;
            std::memset(&action, 0, sizeof action);
            action.sa_handler = onExitSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset(&action.sa_mask);
            ::sigaction(number, &action, nullptr);
        }
    });
}

void routeExitSignalsToApp() {
    gRoute = SignalRoute::EndInOrder;
}

void exitSignalsDone() {
    gRoute = SignalRoute::Nothing;
}

int runningModalLoops() {
    return gModalLoops.count();
}

} // namespace Sync
} // namespace Quillo
