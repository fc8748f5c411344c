// The tray application's entry: toolkit assertions are ignored and the toolkit's debug and trace
// messages dropped, as in any release build.

#include <wx/app.h>
#include <wx/debug.h>
#include <wx/log.h>

// The application factory, defined with the application object in the desktop library. Naming it
// here is what links it into the program, where it registers itself with the toolkit.
wxAppConsole* wxCreateApp();

int main(int argc, char** argv) {
    wxApp::SetInitializerFunction(wxCreateApp);
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
