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

// The key of the client configuration file that names the update service ("http://host:port");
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

// --- Set-up dialog ------------------------------------------------------------------------------

// --- Start-up -----------------------------------------------------------------------------------

constexpr const char* NOTIFY_APP_NAME = "QuilloSync";
constexpr const char* DIALOG_TITLE_SUFFIX = " Sync"; // after PRODUCT
constexpr const char* STARTUP_CAPTION = "Warning";
constexpr const char* NO_TRAY_MESSAGE =
    "There appears to be no system tray support in your current environment.";
constexpr const char* DATA_FOLDER_FAILED = "Failed to create required data directories. Exiting Application.";
// Around the sync folder's path, when the runner cannot make it.
constexpr const char* SYNC_FOLDER_FAILED_BEFORE = "Failed to create the sync folder ";
constexpr const char* SYNC_FOLDER_FAILED_AFTER = ". Exiting Application.";
// Before the reason of any other failure to build the runner.
constexpr const char* RUNNER_FAILED_BEFORE = "Failed to start the sync client: ";

} // namespace Desktop
} // namespace Sync
} // namespace Quillo
