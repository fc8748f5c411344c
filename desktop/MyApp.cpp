#include "desktop/MyApp.h"

#include "desktop/ModalSeam.h"
#include "runner/FSAppRunner.h"

MyDialog* gDialog = nullptr;
bool gAppExiting = false;

namespace Quillo {
namespace Sync {

MyApp::MyApp() : m_runner(nullptr) {}

// The runner has gone in OnExit; only the toolkit base is left.
MyApp::~MyApp() = default;

void MyApp::openSyncFolder() {
    if (m_runner)
        modalSeam().launch(m_runner->getSyncFolder());
}

} // namespace Sync
} // namespace Quillo

// wxGetApp() and the factory the toolkit calls inside wxEntry; main() is the program's own.
wxIMPLEMENT_APP_NO_MAIN(Quillo::Sync::MyApp);
