// A stop signal while the toolkit's thread waits on a keyring that does not answer (its daemon
// stopped) once syncing may have started: the wait ends at once, nothing is told of it, and the
// program ends as the tray's Exit ends it. The keyring is one of this program's own, since
// libsecret keeps its service connection for the life of the process, and a stop signal cancels
// the desktop's requests for the rest of the process, so this program holds this one case.

#include "desktop/AppExit.h"
#include "desktop/MyTaskBarIcon.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/support/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace GuiTest;
using namespace Quillo::Sync::Desktop;

namespace {

TestSupport::PrivateKeyring& keyring() {
    // Made once, for the process; its bus and daemon end with it.
    static TestSupport::PrivateKeyring own;
    return own;
}

class KeyringStop : public WindowFixture {
protected:
    void SetUp() override {
        // Before anything in this process asks for the Secret Service.
        ASSERT_TRUE(keyring().ready()) << "no private session bus with a keyring";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring().env().at("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
        WindowFixture::SetUp();
    }
};

} // namespace

TEST_F(KeyringStop, AStopSignalEndsTheTraysWaitOnTheKeyring) {
    startUnreachableSync();
    MyDialog* dialog = &makeDialog();
    sendCommand(*dialog->m_taskBarIcon, wxEVT_MENU, ID_SYNC_TOGGLE);
    ASSERT_FALSE(runner->isRunning());
    // As start-up leaves it once syncing may start.
    Quillo::Sync::installExitSignals();
    Quillo::Sync::routeExitSignalsToApp();

    keyring().freeze(true);
    // A session's log-out, repeated until the wait is over: one that comes before the wait has
    // begun leaves the keyring only a moment's grace, and the next one ends the wait.
    std::atomic<bool> waiting{true};
    std::thread session([&waiting] {
        while (waiting) {
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Re-enable Sync: the start reads the password from the keyring on the toolkit's thread.
    sendCommand(*dialog->m_taskBarIcon, wxEVT_MENU, ID_SYNC_TOGGLE);
    waiting = false;
    session.join();
    keyring().freeze(false);

    EXPECT_FALSE(runner->isRunning());
    EXPECT_TRUE(RunnerTest::contains(logText(), "the wait for the keyring was stopped")) << logText();
    EXPECT_TRUE(seam.boxes.empty()) << "a wait cut short by the signal says nothing: "
                                    << seam.boxes[0].message;
    // Back in the toolkit's loop, the program ends as the tray's Exit ends it.
    EXPECT_TRUE(waitUntilDeleted(dialog));
    EXPECT_TRUE(gAppExiting);
}
