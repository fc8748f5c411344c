// A stop signal while the set-up dialog's connection test blocks the toolkit's thread: the request
// in progress ends at once, no box is shown, and the program then ends as the tray's Exit ends it.
// The desktop's requests stay cancelled for the rest of the process, so this program holds this
// one case.

#include "connector/RequestGuard.h"
#include "desktop/AppExit.h"
#include "desktop/DesktopRequests.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <unistd.h>

using namespace GuiTest;
using namespace Quillo::Sync::Desktop;

namespace {

class Terminate : public WindowFixture {};

} // namespace

TEST_F(Terminate, SigtermEndsAConnectionTestInProgress) {
    // As start-up does it, once the dialog exists.
    Quillo::Sync::installExitSignals();
    Quillo::Sync::routeExitSignalsToApp();

    TestSupport::TempDir storage;
    QuilloDev::DevServerOptions options = aliceServer(storage.path());
    options.enableFaults = true;
    QuilloDev::DevServer slow(options);
    slow.start();
    QuilloDev::DevFault trickle;
    trickle.trickleMs = 1000; // the login's first reply would take well over a minute
    slow.setFault("/core/getauthenticationinfo", trickle);

    MyDialog* dialog = &makeDialog();
    dialog->Show();
    findById<wxTextCtrl>(*dialog, ID_URL_FIELD)->SetValue(wxString::FromUTF8(slow.baseUrl().c_str()));
    findById<wxTextCtrl>(*dialog, ID_ACCOUNT_FIELD)->SetValue("alice");
    findById<wxTextCtrl>(*dialog, ID_PASSWORD_FIELD)->SetValue(kPassword);

    // The signal comes once the request is under way, as a session's log-out would.
    std::thread session([&slow] {
        if (TestSupport::waitUntil([&] { return slow.requestCount("/core/getauthenticationinfo") > 0; },
                                   std::chrono::seconds(30)))
            ::kill(::getpid(), SIGTERM);
    });
    sendCommand(*dialog, wxEVT_BUTTON, wxID_OK);
    session.join();

    EXPECT_EQ(slow.requestCount("/core/getauthenticationinfo"), 1);
    EXPECT_TRUE(Quillo::Sync::desktopRequestCanceller()->cancelled());
    EXPECT_TRUE(seam.boxes.empty()) << "a test cut short by the signal says nothing: "
                                    << seam.boxes[0].message;
    EXPECT_EQ(runner->getServerURL(), "");
    // Back in the toolkit's loop, the program ends as the tray's Exit ends it.
    EXPECT_TRUE(waitUntilDeleted(dialog));
    EXPECT_TRUE(gAppExiting);
    slow.stop();
}
