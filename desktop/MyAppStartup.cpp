#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "connector/QuilloConnector.h"
#include "desktop/DesktopConstants.h"
#include "desktop/DesktopRequests.h"
#include "desktop/ModalSeam.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "runner/ClientConfig.h"
#include "runner/FSAppRunner.h"

#include <Poco/Exception.h>
#include <libnotify/notify.h>
#include <wx/msgdlg.h>
#include <wx/taskbar.h>

#include <csignal>
#include <exception>
#include <string>

namespace Quillo {
namespace Sync {

namespace {

int startupBox(const std::string& message, long icon) {
    return modalSeam().messageBox(wxString::FromUTF8(message.c_str()), Desktop::STARTUP_CAPTION, wxOK | icon,
                                  nullptr);
}

// The sync folder the runner was asked to make, as the configuration file names it.
std::string configuredSyncFolder() {
    Quillo::VariantRow row;
    std::string value;
    if (readClientConfig(clientConfigPath(), row) && row.hasField(CONFIG_SYNC_LOCATION))
        value = row[CONFIG_SYNC_LOCATION].getString();
    return folderFromConfigValue(value, defaultSyncFolder());
}

// A desktop session ends its programs with SIGTERM at log-out: that is the tray's Exit. The
// toolkit calls this from its event loop, not from the signal itself.
void exitOnTerminate(int) {
    gAppExiting = true;
    if (gDialog)
        gDialog->Close(true);
}

} // namespace

bool MyApp::OnInit() {
    m_runner = nullptr;
    if (!wxApp::OnInit())
        return false;
    if (!wxTaskBarIcon::IsAvailable()) {
        startupBox(Desktop::NO_TRAY_MESSAGE, wxICON_EXCLAMATION);
        return false;
    }
    notify_init(Desktop::NOTIFY_APP_NAME);

    // The TLS client files and the tray icon are named without a folder: they sit beside the program.
    std::string exeFolder;
    Quillo::Util::setWorkingDirectoryToExePath(exeFolder);
    Quillo::QuilloConnector::initSSLClient();

    // Nothing is logged before the runner exists: logging goes to the data folder.
    std::string dataFolder;
    try {
        dataFolder = resolveDataFolder();
    } catch (...) {
    }
    if (dataFolder.empty() || !createDataFolder(dataFolder)) {
        startupBox(Desktop::DATA_FOLDER_FAILED, wxICON_ERROR);
        return false;
    }

    // The runner throws when it cannot make the sync folder; the user is told why before the
    // program ends with a failure status.
    try {
        m_runner = new FSAppRunner(exeFolder, dataFolder);
    } catch (int) {
        startupBox(std::string(Desktop::SYNC_FOLDER_FAILED_BEFORE) + configuredSyncFolder() +
                       Desktop::STARTUP_EXITING,
                   wxICON_ERROR);
        return false;
    } catch (const Poco::Exception& e) {
        startupBox(Desktop::RUNNER_FAILED_BEFORE + e.displayText() + Desktop::STARTUP_EXITING, wxICON_ERROR);
        return false;
    } catch (const std::exception& e) {
        startupBox(std::string(Desktop::RUNNER_FAILED_BEFORE) + e.what() + Desktop::STARTUP_EXITING,
                   wxICON_ERROR);
        return false;
    }

    // The dialog reads the stored account through the runner, so it comes second.
    const wxString title = wxString(Desktop::PRODUCT) + Desktop::DIALOG_TITLE_SUFFIX;
    gDialog = new MyDialog(title);
    SetSignalHandler(SIGTERM, exitOnTerminate);
    // The handler above waits for the event loop; a request in progress blocks it.
    cancelDesktopRequestsOnTerminate();

    const Quillo::KeyValueList accounts = m_runner->getAccounts();
    auto value = [&accounts](const char* key) {
        const auto it = accounts.front()->find(key);
        return it == accounts.front()->end() ? std::string() : it->second;
    };
    if (!accounts.empty() && accounts.front() && !value(AccountKey::URL).empty() &&
        !value(AccountKey::PROFILE).empty() && !value(AccountKey::SHA1PASSWORD).empty())
        m_runner->start();
    else
        gDialog->Show(true);
    return true;
}

int MyApp::OnExit() {
    if (m_runner) {
        m_runner->stop();
        delete m_runner; // closes the database; the pointer is not used again
    }
    notify_uninit();
    return 0;
}

} // namespace Sync
} // namespace Quillo
