#pragma once

#include <wx/app.h>

class MyDialog;

namespace Quillo {
namespace Sync {

class FSAppRunner;

// The toolkit's application object: owns the one runner, from start-up to shutdown.
class MyApp : public wxApp {
public:
    MyApp();
    ~MyApp() override;

    bool OnInit() override;
    int OnExit() override;

    // Opens the sync folder in the desktop's file manager.
    virtual void openSyncFolder();

    FSAppRunner* m_runner;
};

} // namespace Sync
} // namespace Quillo

wxDECLARE_APP(Quillo::Sync::MyApp);

// The one set-up dialog; the toolkit owns the window.
extern MyDialog* gDialog;
// Set once, by the tray's Exit: the dialog's close then destroys it instead of hiding it.
extern bool gAppExiting;
