/*
 * Builds the set-up dialog, with four account fields, an Apply button, the tray icon and a
 * repeating timer, and reaches the runner through the application object, which may not have one.
 * Apply checks the fields, runs the shared account test under a busy indicator, then hands the
 * settings to the runner and hides the dialog. Each timer tick passes on at most one of the
 * runner's notifications and counts toward a single update check. The free functions show desktop
 * notifications and ask again for a password the keyring could not give.
 */
#include "desktop/MyDialog.h"

#include "connector/AccountCheck.h"
#include "connector/RequestGuard.h"
#include "desktop/DesktopConstants.h"
#include "desktop/DesktopRequests.h"
#include "desktop/LocalText.h"
#include "desktop/ModalSeam.h"
#include "desktop/MyApp.h"
#include "desktop/MyTaskBarIcon.h"
#include "desktop/UpdateCheck.h"
#include "runner/CredentialStore.h"
#include "runner/FSAppRunner.h"

#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <libnotify/notify.h>
#include <wx/button.h>
#include <wx/font.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

using namespace Quillo::Sync;
using namespace Quillo::Sync::Desktop;

// clang-format off
wxBEGIN_EVENT_TABLE(MyDialog, wxDialog)
    EVT_BUTTON(wxID_OK, MyDialog::OnOK)
    EVT_BUTTON(wxID_EXIT, MyDialog::OnExit)
    EVT_CLOSE(MyDialog::OnCloseWindow)
    EVT_TIMER(wxID_ANY, MyDialog::OnTimer)
    EVT_TEXT(ID_URL_FIELD, MyDialog::onURLTextChanged)
wxEND_EVENT_TABLE()

int gTimerCounts = 0;
// Replaced, with the old one deleted, each time a dialog is built.
wxIcon* gAppIcon = nullptr;
// clang-format on

namespace {

// Null until the application has made its runner, so every caller here checks it first.
FSAppRunner* runner() {
    return wxGetApp().m_runner;
}

struct FieldSpec {
    int id;
    wxString label;
    wxString tooltip;
    long style;
    wxSize size;
};

// Each spec adds a label and then its field, so the grid's two columns pair them; the field is
// found again later by its id.
void addField(wxWindow* parent, wxFlexGridSizer* grid, const FieldSpec& row) {
    grid->Add(new wxStaticText(parent, wxID_STATIC, row.label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    wxTextCtrl* field = new wxTextCtrl(parent, row.id, wxEmptyString, wxDefaultPosition, row.size, row.style);
    field->SetToolTip(row.tooltip);
    grid->Add(field, 0, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL, 5);
}

// The first label of the host when the URL is a scheme and a host and nothing more; empty otherwise.
std::string accountFromUrl(const std::string& url) {
    Poco::StringTokenizer pieces(url, "/", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    // Anything after the host, even a lone "/", means this is not an account's own address.
    if (pieces.count() != 2 || url.back() == '/')
        return std::string();
    // Empty labels are kept here, so a host beginning with "." has an empty first label and gives
    // no account.
    Poco::StringTokenizer labels(pieces[1], ".");
    const std::string first = labels.count() > 0 ? labels[0] : std::string();
    int number = 0;
    if (first.empty() || Poco::NumberParser::tryParse(first, number))
        return std::string();
    return first;
}

bool beginsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

MyDialog::MyDialog(const wxString& title)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_taskBarIcon(nullptr), m_timer(nullptr) {
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);

    wxStaticText* header = new wxStaticText(this, wxID_STATIC, wxString(PRODUCT) + DIALOG_HEADER_SUFFIX);
    wxFont headerFont = header->GetFont();
    headerFont.SetPointSize(DIALOG_HEADER_POINTS);
    headerFont.SetWeight(wxFONTWEIGHT_BOLD);
    header->SetFont(headerFont);
    column->Add(header, 0, wxALL, 10);

    // Four rows of label and field.
    wxFlexGridSizer* grid = new wxFlexGridSizer(4, 2, 0, 0);
    const FieldSpec fields[] = {
        {ID_URL_FIELD, wxString(PRODUCT) + URL_LABEL_SUFFIX, wxGetTranslation(URL_TOOLTIP), 0,
         wxSize(URL_FIELD_WIDTH, URL_FIELD_HEIGHT)},
        {ID_ACCOUNT_FIELD, wxGetTranslation(ACCOUNT_LABEL),
         wxString(ACCOUNT_TOOLTIP_PREFIX) + PRODUCT + ACCOUNT_TOOLTIP_SUFFIX, 0, wxDefaultSize},
        {ID_PASSWORD_FIELD, wxGetTranslation(PASSWORD_LABEL), wxGetTranslation(PASSWORD_TOOLTIP),
         wxTE_PASSWORD, wxDefaultSize},
        {ID_REMOTE_ANSWER_FIELD, wxGetTranslation(REMOTE_ANSWER_LABEL),
         wxGetTranslation(REMOTE_ANSWER_TOOLTIP), 0, wxDefaultSize},
    };
    for (const FieldSpec& row : fields)
        addField(this, grid, row);
    column->Add(grid, 0, wxALL, 10);

    // The stretchable spacer takes any extra height, keeping the button at the bottom.
    column->Add(DIALOG_SPACER_WIDTH, DIALOG_SPACER_HEIGHT, 1);

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, APPLY_LABEL), 0, wxALL, 10);
    column->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 10);

    SetSizer(column);
    // Fit and then SetSizeHints make the fitted size the smallest the dialog can be resized to.
    column->Fit(this);
    column->SetSizeHints(this);
    Centre(wxBOTH);

    // The event table sends each tick to OnTimer for as long as the dialog lives.
    m_timer = new wxTimer(this);
    m_timer->Start(TIMER_MS, wxTIMER_CONTINUOUS);

    // The PNG handler is registered only once, even when a second dialog is built.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);

    m_taskBarIcon = new MyTaskBarIcon;
    delete gAppIcon;
    gAppIcon = new wxIcon;
    // A missing icon file is reported by the toolkit's own log box; the tray then has nothing to show.
    if (gAppIcon->LoadFile(ICON_FILE, wxBITMAP_TYPE_PNG))
        m_taskBarIcon->SetIcon(*gAppIcon, TRAY_TOOLTIP);

    // Runs last, because it needs all four fields in place.
    loadAccountFields();
}

MyDialog::~MyDialog() {
    // The timer goes first, so no tick reaches a half-destroyed dialog.
    delete m_timer;
    delete m_taskBarIcon;
    // Nothing may reach the dialog through the global once it has gone.
    if (gDialog == this)
        gDialog = nullptr;
}

// Null when no window has this id; the cast assumes that the id names one of the text fields.
wxTextCtrl* MyDialog::field(int id) {
    return static_cast<wxTextCtrl*>(FindWindow(id));
}

void MyDialog::loadAccountFields() {
    if (!runner())
        return;
    const Quillo::KeyValueList accounts = runner()->getAccounts();
    if (accounts.empty())
        return;
    const Quillo::KeyValueMap& account = accounts.front();
    const std::string url = Quillo::keyValue(account, "url");
    // SetValue fires onURLTextChanged, which fills the account field from the URL; the stored
    // profile on the next line then overwrites it, so this order has to stay.
    field(ID_URL_FIELD)->SetValue(url.empty() ? wxString(URL_PLACEHOLDER) : fromLocal(url));
    field(ID_ACCOUNT_FIELD)->SetValue(fromLocal(Quillo::keyValue(account, "profile")));
    field(ID_PASSWORD_FIELD)->SetValue(fromLocal(Quillo::keyValue(account, "password")));
    field(ID_REMOTE_ANSWER_FIELD)->SetValue(fromLocal(Quillo::keyValue(account, "remoteans")));
}

void MyDialog::onURLTextChanged(wxCommandEvent&) {
    wxTextCtrl* url = field(ID_URL_FIELD);
    wxTextCtrl* account = field(ID_ACCOUNT_FIELD);
    if (!url || !account)
        return; // still being built
    const std::string text = toLocal(url->GetValue());
    // Clearing the field puts the placeholder back; that SetValue fires this handler again, now
    // with text.
    if (text.empty()) {
        url->SetValue(URL_PLACEHOLDER);
        // Typing goes on after the scheme, not before it.
        url->SetInsertionPointEnd();
        return;
    }
    // Each edit of the URL replaces the account field, and a URL with a path empties it.
    account->SetValue(fromLocal(accountFromUrl(text)));
}

bool MyDialog::checkFields(Quillo::KeyValueList& accounts) {
    const char* problem = nullptr;
    const std::string url = toLocal(field(ID_URL_FIELD)->GetValue());
    const std::string profile = toLocal(field(ID_ACCOUNT_FIELD)->GetValue());
    const std::string password = toLocal(field(ID_PASSWORD_FIELD)->GetValue());
    // Only the first problem found is reported; the URL is checked just for its scheme, and the
    // remote answer may be empty.
    if (!beginsWith(url, "http://") && !beginsWith(url, "https://"))
        problem = INVALID_URL;
    else if (profile.empty())
        problem = INVALID_ACCOUNT;
    else if (password.empty())
        problem = INVALID_PASSWORD;
    if (problem) {
        modalSeam().messageBox(problem, CONNECT_CAPTION, wxOK | wxICON_ERROR, nullptr);
        return false;
    }
    Quillo::KeyValueMap map = Quillo::newKeyValueMap();
    (*map)["url"] = url;
    (*map)["profile"] = profile;
    (*map)["password"] = password;
    (*map)["remoteans"] = toLocal(field(ID_REMOTE_ANSWER_FIELD)->GetValue());
    // Replaces anything the list held with this one account.
    accounts.assign(1, map);
    return true;
}

// The shared account test: the login, the server's operating system, then the sync application
// check; the error text of the first that fails, or empty.
wxString MyDialog::testConnection(Quillo::KeyValueList& accounts) {
    // The indicator stays up until the method returns, on both paths.
    BusyScope busy(CONNECT_BUSY, this);
    const Quillo::AccountCheck check =
        Quillo::checkAccount(accounts, desktopRequestLimits(), desktopRequestCanceller());
    if (!check.passed())
        return fromLocal(check.message());
    (*accounts.front())["os"] = check.serverOS;
    return wxString();
}

void MyDialog::OnOK(wxCommandEvent&) {
    Quillo::KeyValueList accounts;
    if (!checkFields(accounts))
        return;
    const wxString error = testConnection(accounts);
    // A test cut short because the program is ending has nothing to tell.
    if (desktopRequestCanceller()->cancelled())
        return;
    if (!error.empty()) {
        modalSeam().messageBox(error, CONNECT_CAPTION, wxOK | wxICON_ERROR, nullptr);
        return;
    }
    // The credential store can refuse the password: the dialog then stays, and says why.
    try {
        // Without a runner the settings are not stored, and the dialog still hides.
        if (runner())
            runner()->applyAccountSettings(accounts);
    } catch (const CredentialStoreError& e) {
        // Nor has a keyring call cut short for the same reason.
        if (desktopRequestCanceller()->cancelled())
            return;
        modalSeam().messageBox(fromLocal(withoutFinalStop(e.what()) + ACCOUNT_NOT_STORED), KEYRING_CAPTION,
                               wxOK | wxICON_ERROR, nullptr);
        return;
    }
    // Hidden, not destroyed: the same dialog serves the whole run.
    Hide();
}

void MyDialog::OnExit(wxCommandEvent&) {
    Destroy();
}

void MyDialog::OnCloseWindow(wxCloseEvent&) {
    // Only once Exit has been chosen does closing end the dialog.
    if (gAppExiting)
        Destroy();
    else
        Hide();
}

void MyDialog::OnTimer(wxTimerEvent&) {
    std::string title, message, extra;
    // At most one queued notification is shown per tick.
    if (runner() && runner()->getNextNotification(title, message, extra))
        showDesktopNotification(message);
    // With UPDATE_CHECK_TICK at N, the first N-1 ticks raise the count to N-1, the Nth runs the
    // check and sets N, and no later tick changes the count, so the check runs once.
    if (gTimerCounts == UPDATE_CHECK_TICK - 1) {
        gTimerCounts = UPDATE_CHECK_TICK;
        // Beside the tray, like the menu's check, whose running check stands for this one.
        startUpdateCheck(nullptr);
    } else if (gTimerCounts < UPDATE_CHECK_TICK - 1) {
        ++gTimerCounts;
    }
}

std::string getServerOS(Quillo::QuilloConnector& connector) {
    return Quillo::serverOperatingSystem(connector);
}

bool isSyncAppInstalled(Quillo::QuilloConnector& connector) {
    return Quillo::serverHasSyncApp(connector);
}

bool askAgainForAnUnreadablePassword() {
    FSAppRunner* stored = runner();
    // A keyring call cut short because the program is ending has nothing to tell.
    if (!stored || !gDialog || desktopRequestCanceller()->cancelled() || stored->isRunning() ||
        stored->credentialError().empty() || stored->getServerURL().empty() ||
        stored->db->getConfig("config", "profile", "").empty())
        return false;
    // The dialog is shown first, so that the fields are there when the box is dismissed.
    gDialog->Show(true);
    modalSeam().messageBox(
        wxString::FromUTF8(withoutFinalStop(stored->credentialError()) + ACCOUNT_UNREADABLE), STARTUP_CAPTION,
        wxOK | wxICON_ERROR, nullptr);
    return true;
}

void showDesktopNotification(const std::string& message) {
    NotifyNotification* notification =
        notify_notification_new(NOTIFICATION_SUMMARY, message.c_str(), NOTIFICATION_ICON);
    // With no notification made, nothing is shown and nothing is released.
    if (!notification)
        return;
    notify_notification_show(notification, nullptr);
    // Drops the reference made by notify_notification_new once the notification is shown.
    g_object_unref(G_OBJECT(notification));
}
