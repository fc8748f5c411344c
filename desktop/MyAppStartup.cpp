#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "connector/QuilloConnector.h"
#include "desktop/AppExit.h"
#include "desktop/DesktopConstants.h"
#include "desktop/LocalText.h"
#include "desktop/ModalSeam.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "desktop/ToolkitThread.h"
#include "desktop/UpdateCheck.h"
#include "runner/ClientConfig.h"
#include "runner/FSAppRunner.h"

#include <Poco/Exception.h>
#include <libnotify/notify.h>
#include <wx/msgdlg.h>
#include <wx/taskbar.h>

#include <exception>
#include <string>

#include <unistd.h>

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

// A message that says why the start ends, and that it ends.
std::string exiting(const std::string& cause) {
    return withoutFinalStop(cause) + Desktop::STARTUP_EXITING;
}

// The process-wide TLS client set-up from the files beside the program; false, once the user has
// been told which file is missing or why the files cannot be used, when it fails.
bool setUpTlsClient() {
    std::string reason;
    try {
        Quillo::QuilloConnector::initSSLClient();
        return true;
    } catch (const Poco::Exception& e) {
        reason = e.displayText();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    std::string cause = Desktop::TLS_FILES_UNUSABLE + reason;
    for (const char* name : {"clientcert.pem", "clientca.pem"})
        if (::access(name, R_OK) != 0) {
            cause = Desktop::TLS_FILE_BEFORE +
                    Quillo::Util::addEndingSeparator(Quillo::Util::getExeFolder()) + name +
                    Desktop::TLS_FILE_AFTER;
            break;
        }
    startupBox(exiting(cause), wxICON_ERROR);
    return false;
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
    if (!setUpTlsClient())
        return false;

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
        startupBox(exiting(Desktop::SYNC_FOLDER_FAILED_BEFORE + configuredSyncFolder()), wxICON_ERROR);
        return false;
    } catch (const Poco::Exception& e) {
        startupBox(exiting(Desktop::RUNNER_FAILED_BEFORE + e.displayText()), wxICON_ERROR);
        return false;
    } catch (const std::exception& e) {
        startupBox(exiting(std::string(Desktop::RUNNER_FAILED_BEFORE) + e.what()), wxICON_ERROR);
        return false;
    }

    // The dialog reads the stored account through the runner, so it comes second.
    const wxString title = wxString(Desktop::PRODUCT) + Desktop::DIALOG_TITLE_SUFFIX;
    gDialog = new MyDialog(title);

    const Quillo::KeyValueList accounts = m_runner->getAccounts();
    // Syncing may start from here on, and with it the server's lock: a stop signal is now the
    // tray's Exit.
    routeExitSignalsToApp();
    auto value = [&accounts](const char* key) {
        const auto it = accounts.front()->find(key);
        return it == accounts.front()->end() ? std::string() : it->second;
    };
    if (!accounts.empty() && accounts.front() && !value(AccountKey::URL).empty() &&
        !value(AccountKey::PROFILE).empty() && !value(AccountKey::SHA1PASSWORD).empty()) {
        // The start reads the password again, and a keyring that stopped answering since is
        // told of as one that never answered.
        m_runner->start();
        askAgainForAnUnreadablePassword();
        return true;
    }
    // The account is stored but its password is locked away: say why it is asked for again.
    if (!askAgainForAnUnreadablePassword())
        gDialog->Show(true);
    return true;
}

int MyApp::OnExit() {
    exitSignalsDone();
    endToolkitThreadCalls();
    awaitUpdateCheck();
    if (m_runner) {
        m_runner->stop();
        delete m_runner; // closes the database; the pointer is not used again
    }
    notify_uninit();
    return 0;
}

} // namespace Sync
} // namespace Quillo
