#pragma once

// Window ids, menu ids and the fixed texts of the tray application, in one place.

namespace Quillo {
namespace Sync {
namespace Desktop {

constexpr const char* PRODUCT = "Quillo";
constexpr const char* VERSION = "2.50.0.17950";

// Tray menu entries.
enum MenuId : int {
    ID_OPEN_SYNC_FOLDER = 10001,
    ID_OPEN_SERVER = 10002,
    ID_SYNC_TOGGLE = 10003,
    ID_RECENT_ACTIVITY = 10004,
    ID_SETTINGS = 10005,
    ID_ABOUT = 10006,
    ID_EXIT = 10007,
    ID_SIZE_LINE = 10008,
    ID_WINDOWS_STARTUP = 10009, // bound to empty handlers; no entry carries it
    ID_CHECK_FOR_UPDATE = 10010,
    ID_FORCE_SYNC = 10011,
    ID_RESET_SYNC_DATA = 10012,
    ID_CHANGE_LOCATION = 10013,
    ID_STATUS_LINE = 10014,
};

// Set-up dialog fields.
enum FieldId : int {
    ID_URL_FIELD = 20001,
    ID_REMOTE_ANSWER_FIELD = 20002,
    ID_PASSWORD_FIELD = 20003,
    ID_ACCOUNT_FIELD = 20004,
};

// Activity viewer.
enum ViewerId : int {
    ID_ACTIVITY_LIST = 20003,
    ID_ACTIVITY_VIEWER = 30001,
};

// --- Update check -------------------------------------------------------------------------------

// The key of the client configuration file that names the update service ("http://host:port" or
// "https://host:port");
// without it the address the program was built with is used, and an empty one means that no
// service is configured.
constexpr const char* CONFIG_UPDATE_SERVICE = "updateservice";
constexpr const char* UPDATE_FILE_PATH = "/quillosync/live/quillosyncversion.xml";
constexpr const char* UPDATE_RECORD = "info";
constexpr const char* UPDATE_VERSION_FIELD = "version";
constexpr const char* UPDATE_URL_FIELD = "linuxurl";
constexpr const char* UPDATE_QUESTION =
    "A new sync application is now available. Updating is highly recommended. Download the new version now?";
constexpr const char* UPDATE_QUESTION_CAPTION = "New Update Available";

// --- Activity viewer ----------------------------------------------------------------------------

constexpr const char* ACTIVITY_VIEWER_TITLE = "Recent Sync Activity";
constexpr const char* ACTIVITY_COLUMN_WHEN = "When";
constexpr const char* ACTIVITY_COLUMN_WHAT = "What";
constexpr const char* ACTIVITY_COLUMN_WHO = "Who";
constexpr const char* ACTIVITY_COLUMN_DETAILS = "Details";

// --- Tray icon and menu -------------------------------------------------------------------------

constexpr const char* TRAY_TOOLTIP = "QuilloSync\n";
constexpr const char* MENU_OPEN_SYNC_FOLDER = "&Open Sync Folder";
constexpr const char* MENU_OPEN_SERVER_PREFIX = "&Open ";
constexpr const char* MENU_OPEN_SERVER_SUFFIX = " Server";
constexpr const char* MENU_FORCE_SYNC = "Force Sync";
constexpr const char* MENU_RECENT_ACTIVITY = "Recent Activity";
constexpr const char* MENU_FILES_SUFFIX = " files";
constexpr const char* MENU_SYNC_ENABLED = "Sync Enabled";
constexpr const char* MENU_SYNC_REENABLE = "Re-enable Sync";
constexpr const char* MENU_CHECK_FOR_UPDATE = "Check for New Version";
// The same entry, unavailable, while a check runs.
constexpr const char* MENU_CHECKING_FOR_UPDATE = "Checking for New Version...";
constexpr const char* MENU_SETTINGS = "Settings";
constexpr const char* MENU_CHANGE_LOCATION = "Change Location";
constexpr const char* MENU_RESET_SYNC_DATA = "Reset all Sync Data";
constexpr const char* MENU_ABOUT = "About";
constexpr const char* MENU_EXIT = "E&xit";
// Longer status texts are cut to this many characters followed by "...".
constexpr int STATUS_LINE_CHARS = 25;

constexpr const char* CAPTION_WARNING = "Warning";
constexpr const char* SERVER_NOT_SET_UP = "Server settings not setup. Please set it up first.";
// Around the folder or address that the desktop's opener could not open.
constexpr const char* OPEN_FAILED_BEFORE = "The desktop could not open ";
constexpr const char* OPEN_FAILED_AFTER = ".";

constexpr int ACTIVITY_WIDTH = 600;
constexpr int ACTIVITY_HEIGHT = 400;

constexpr const char* ABOUT_CAPTION = "QuilloSync Client";
constexpr const char* ABOUT_CLOSING_LINE = "Keeps a folder of this computer in step with your Quillo server.";

constexpr const char* LATEST_VERSION = "You are already running the latest version!";
constexpr const char* LATEST_VERSION_CAPTION = "Check for New Versions";
// The menu's check when it could not tell: no service to ask, or the reason it failed.
constexpr const char* UPDATE_NO_SERVICE =
    "No update service is configured, so there is nothing to check for a new version.";
constexpr const char* UPDATE_CHECK_FAILED = "The check for a new version failed: ";

constexpr const char* RESET_QUESTION =
    "Do you want to clear all Synchronization Data? Warning: This might require a resync of the all "
    "contents in the sync folder once again";
constexpr const char* RESET_CAPTION = "Confirm Clear Synchronization Data";

constexpr const char* CHOOSE_LOCATION = "Choose Sync Location";
constexpr const char* SYNC_FOLDER_NAME = "QuilloSync";
constexpr const char* MOVE_QUESTION =
    "This will move the Sync folder and all the files inside from its current location into the folder ";
constexpr const char* MOVE_CAPTION = "Change Sync Location?";
constexpr const char* MOVE_BUSY = "Changing Sync Location, Please wait...";
constexpr const char* MOVE_DONE = "Folder Location Changed Successfully!";
constexpr const char* MOVE_DONE_CAPTION = "Sync Location changed";
constexpr const char* MOVE_FAILED = "Folder Location Change Failed!";
constexpr const char* MOVE_FAILED_CAPTION = "Sync Location Not Changed";

// --- Set-up dialog ------------------------------------------------------------------------------

constexpr const char* DIALOG_HEADER_SUFFIX = " Sync Settings";
constexpr int DIALOG_HEADER_POINTS = 10;
constexpr const char* URL_LABEL_SUFFIX = " Sync Server URL:";
constexpr const char* URL_TOOLTIP =
    "Enter the Name of the Account URL (e.g. http://ovrel.quillo-sync.example)";
constexpr const char* ACCOUNT_LABEL = "Account:";
constexpr const char* ACCOUNT_TOOLTIP_PREFIX = "Enter the name of the ";
constexpr const char* ACCOUNT_TOOLTIP_SUFFIX = " Account (e.g. ovrel):";
constexpr const char* PASSWORD_LABEL = "Password:";
constexpr const char* PASSWORD_TOOLTIP = "Enter the Password for the Account";
constexpr const char* REMOTE_ANSWER_LABEL = "Remote Answer (optional):";
constexpr const char* REMOTE_ANSWER_TOOLTIP = "Enter the Remote Answer (optional) for the Account";
constexpr const char* APPLY_LABEL = "&Apply";
constexpr const char* URL_PLACEHOLDER = "http://";
constexpr int URL_FIELD_WIDTH = 200;
constexpr int URL_FIELD_HEIGHT = 25;
constexpr int DIALOG_SPACER_WIDTH = 400;
constexpr int DIALOG_SPACER_HEIGHT = 30;

constexpr const char* CONNECT_CAPTION = "Failed To Connect";
constexpr const char* INVALID_URL = "Invalid Device URL specified";
constexpr const char* INVALID_ACCOUNT = "Invalid account specified";
constexpr const char* INVALID_PASSWORD = "Invalid password specified";
constexpr const char* CONNECT_BUSY = "Checking connection, Please wait...";
// The connection test's failure texts are the shared account test's (connector/AccountCheck).
// After the credential store's own reason, when it cannot keep the account's secrets.
constexpr const char* ACCOUNT_NOT_STORED = ". Nothing was stored.";
constexpr const char* KEYRING_CAPTION = "Keyring Not Usable";

constexpr int TIMER_MS = 5000;
// The tick at which the timer runs its one update check (about 105 seconds after start-up).
constexpr int UPDATE_CHECK_TICK = 21;

constexpr const char* ICON_FILE = "./sync.png";
constexpr const char* NOTIFICATION_SUMMARY = "QuilloSync";
constexpr const char* NOTIFICATION_ICON = "quillosync";

// --- Start-up -----------------------------------------------------------------------------------

constexpr const char* NOTIFY_APP_NAME = "QuilloSync";
constexpr const char* DIALOG_TITLE_SUFFIX = " Sync"; // after PRODUCT
constexpr const char* STARTUP_CAPTION = "Warning";
constexpr const char* NO_TRAY_MESSAGE =
    "There appears to be no system tray support in your current environment.";
constexpr const char* DATA_FOLDER_FAILED = "Failed to create required data directories. Exiting Application.";
// Before the sync folder's path, when the runner cannot make it.
constexpr const char* SYNC_FOLDER_FAILED_BEFORE = "Failed to create the sync folder ";
// Ends the messages of a runner that could not be built.
constexpr const char* STARTUP_EXITING = ". Exiting Application.";
// Before the reason of any other failure to build the runner.
constexpr const char* RUNNER_FAILED_BEFORE = "Failed to start the sync client: ";
// Around the TLS client file (beside the program) that is missing or cannot be read.
constexpr const char* TLS_FILE_BEFORE = "The TLS client file ";
constexpr const char* TLS_FILE_AFTER = " is missing or cannot be read";
// Before the TLS library's reason when both files are there but cannot be used.
constexpr const char* TLS_FILES_UNUSABLE =
    "The TLS client files clientcert.pem and clientca.pem beside the program cannot be used: ";
// After the credential store's reason, when the stored account's secrets cannot be read.
constexpr const char* ACCOUNT_UNREADABLE =
    ". The stored account's password cannot be read, so syncing has not started: enter it again once "
    "the keyring can be used.";

} // namespace Desktop
} // namespace Sync
} // namespace Quillo
