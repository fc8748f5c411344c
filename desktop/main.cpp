// The tray application's entry: the stop signals are taken before anything else can block, then
// toolkit assertions are ignored and the toolkit's debug and trace messages dropped, as in any
// release build.

#include "desktop/AppExit.h"

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

// The application factory, defined with the application object in the desktop library. Naming it
// here is what links it into the program, where it registers itself with the toolkit.
wxAppConsole* wxCreateApp();

int main(int argc, char** argv) {
    Quillo::Sync::installExitSignals();
    wxApp::SetInitializerFunction(wxCreateApp);
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
