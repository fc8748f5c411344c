// The set-up dialog: its layout, the account guess from the URL, the checks and the connection test
// behind Apply (against a real devserver, over HTTP and HTTPS), the timer that carries the worker's
// notifications to the desktop and runs the delayed update check, and closing.

#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "desktop/DesktopRequests.h"
#include "desktop/MyTaskBarIcon.h"
#include "desktop/UpdateCheck.h"
#include "devserver/DevServer.h"
#include "engine/FSWorker.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/support/AccountTestRequests.h"
#include "tests/support/TrickleServer.h"

#include <Poco/Net/SSLManager.h>
#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// environ is passed to posix_spawnp so that dbus-monitor inherits this process's environment,
// including its session bus address.
extern char** environ;

#ifndef QUILLO_TEST_CERT_DIR
#error "QUILLO_TEST_CERT_DIR must name the folder of the test certificates"
#endif

using namespace GuiTest;
using namespace Quillo::Sync::Desktop;

namespace {

// The process-wide TLS client set-up, as start-up makes it, trusting the test CA and a CA of this
// test's own, which signed a server certificate whose end date has passed.
class TlsEnvironment : public ::testing::Environment {
public:
    // Builds a CA of its own and a server certificate signed with -days -1, which is therefore
    // already expired. It then bundles the test CA with this new CA into clientca.pem.
    // initSSLClient runs with that folder as the working folder, which is restored afterwards.
    void SetUp() override {
        const std::string certs = QUILLO_TEST_CERT_DIR;
        const std::string made = TestSupport::commandOutput(
            "cd '" + folder.path() +
            "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Expiry Test CA' "
            "  -keyout ca.key -out ca.pem 2>/dev/null && "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout expired.key -out expired.csr "
            "  2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' >san.ext && "
            "openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 "
            "  -extfile san.ext -out expired.pem 2>/dev/null && "
            "cat '" +
            certs +
            "/clientca.pem' ca.pem >clientca.pem && "
            "cp '" +
            certs + "/clientcert.pem' clientcert.pem && echo made");
        // "made\n" is printed only when every step of the && chain succeeded.
        ASSERT_EQ(made, "made\n");
        const std::string back = Poco::Path::current();
        ASSERT_EQ(::chdir(folder.path().c_str()), 0);
        Poco::Net::initializeSSL();
        Quillo::QuilloConnector::initSSLClient();
        ASSERT_EQ(::chdir(back.c_str()), 0);
    }
    void TearDown() override { Poco::Net::uninitializeSSL(); }

    // The folder lives as long as the environment, so expired.pem and expired.key are still there
    // for the certificate test.
    TestSupport::TempDir folder{"dialog-tls"};
};

// gtest takes ownership of the environment and runs its SetUp before any test. gTls lets tests
// reach its folder.
TlsEnvironment* const gTls =
    static_cast<TlsEnvironment*>(::testing::AddGlobalTestEnvironment(new TlsEnvironment));

// One desktop notification as it was sent to the notification service.
struct NotifyCall {
    std::string appName, icon, summary;
};

// Records the session bus's notification calls (dbus-monitor) for its own lifetime.
class NotifyWatch {
public:
    // dbus-monitor's standard output goes to the file, which is truncated first, and only Notify
    // calls are watched. When the spawn fails, or NameAcquired does not show within 5000 ms, m_pid
    // ends at 0 and started() is false.
    explicit NotifyWatch(const std::string& file) : m_file(file) {
        const char* argv[] = {"dbus-monitor", "--session",
                              "interface='org.freedesktop.Notifications',member='Notify'", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawnp(&m_pid, "dbus-monitor", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // It says that it has taken its place on the bus before it watches anything.
        if (m_pid > 0 &&
            !RunnerTest::waitUntil([&] { return RunnerTest::contains(text(), "NameAcquired"); }, 5000))
            stop();
    }
    ~NotifyWatch() { stop(); }

    bool started() const { return m_pid > 0; }
    // Reads the file again on every call, so it sees what dbus-monitor has written since.
    std::string text() const { return TestSupport::readFileOrEmpty(m_file); }

    // The call whose body is `body`; empty texts when there was none.
    NotifyCall callWithBody(const std::string& body) const {
        // Notify's arguments: application name, replaced id, icon, summary, body, ...
        const std::regex call("string \"([^\"]*)\"\\s+uint32 \\d+\\s+string \"([^\"]*)\"\\s+string "
                              "\"([^\"]*)\"\\s+string \"" +
                              body + "\"");
        // The body is placed into the pattern unescaped. This test's bodies are "tick-", a UUID,
        // "-" and a digit, none of which is special outside brackets.
        const std::string all = text();
        std::smatch m;
        if (!std::regex_search(all, m, call))
            return NotifyCall();
        // Groups 1 to 3 are the application name, the icon and the summary; the replaced id is
        // skipped.
        return {m[1], m[2], m[3]};
    }

private:
    // SIGTERM, then waitpid to reap the child. Zeroing m_pid makes a second stop, such as the
    // destructor's, do nothing.
    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = 0;
        }
    }

    std::string m_file;
    pid_t m_pid = 0;
};

class SetupDialog : public WindowFixture {
protected:
    // The default limits are restored, so the short deadline set by the trickle tests does not
    // reach later tests.
    void TearDown() override {
        WindowFixture::TearDown();
        if (special)
            special->stop();
        Quillo::Sync::setDesktopRequestLimits(Quillo::ConnectorLimits());
    }

    // A devserver of its own for the cases the fixture's does not cover.
    QuilloDev::DevServer& startSpecialServer(bool syncPlugin, bool https,
                                             const std::string& updateVersion = "2.50.0.17950") {
        // "QUILLO_OTHER_OS" tells this server's os apart from the fixture server's. enableFaults
        // lets tests call setFault on it.
        QuilloDev::DevServerOptions options = aliceServer(storage.path());
        options.osTag = "QUILLO_OTHER_OS";
        options.syncPlugin = syncPlugin;
        options.updateVersion = updateVersion;
        options.enableFaults = true;
        if (https) {
            options.certFile = std::string(QUILLO_TEST_CERT_DIR) + "/server.pem";
            options.keyFile = std::string(QUILLO_TEST_CERT_DIR) + "/server.key";
        }
        // reset destroys any earlier special server before the new one takes its place.
        special.reset(new QuilloDev::DevServer(options));
        special->start();
        return *special;
    }

    // The dialog on screen with these fields typed in, as the user leaves it before Apply.
    void typeAccount(const std::string& url, const std::string& account, const std::string& password,
                     const std::string& answer = "") {
        // The dialog is made on first use and then reused across loop iterations.
        if (!gDialog)
            makeDialog();
        gDialog->Show();
        field(ID_URL_FIELD).SetValue(wxString::FromUTF8(url.c_str()));
        field(ID_ACCOUNT_FIELD).SetValue(wxString::FromUTF8(account.c_str()));
        field(ID_PASSWORD_FIELD).SetValue(wxString::FromUTF8(password.c_str()));
        // Every field is set, even to an empty string, so nothing typed in an earlier loop case is
        // left behind.
        field(ID_REMOTE_ANSWER_FIELD).SetValue(wxString::FromUTF8(answer.c_str()));
    }

    void apply() { sendCommand(*gDialog, wxEVT_BUTTON, wxID_OK); }

    // The sum of the two login routes; 0 means no login was attempted.
    int loginRequests() const {
        return server->requestCount("/core/getauthenticationinfo") +
               server->requestCount("/core/loginprofile");
    }

    // A failed Apply shows exactly one box with no parent, after the busy indicator is gone. The
    // dialog stays open, the runner gets no URL and does not run, and the fields stay as typed.
    void expectOneFailureBox(const std::string& message) {
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].message, message);
        EXPECT_EQ(seam.boxes[0].caption, "Failed To Connect");
        EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_ERROR);
        EXPECT_EQ(seam.boxes[0].parent, nullptr);
        EXPECT_TRUE(seam.boxesWhileBusy.empty()) << "the busy indicator is gone before the box";
        EXPECT_TRUE(gDialog->IsShown());
        EXPECT_EQ(runner->getServerURL(), "");
        EXPECT_FALSE(runner->isRunning());
        EXPECT_EQ(text(ID_PASSWORD_FIELD), kPassword) << "the fields stay as typed";
    }

    // Builds a timer event for the dialog's own timer and processes it at once, so one call stands
    // for one 5000 ms period without waiting for it.
    void tick() {
        wxTimerEvent event(*gDialog->m_timer);
        static_cast<wxEvtHandler*>(gDialog)->ProcessEvent(event);
    }

    TestSupport::TempDir storage;
    std::unique_ptr<QuilloDev::DevServer> special;
};

} // namespace

TEST_F(SetupDialog, LayoutFieldsAndTooltips) {
    MyDialog& dialog = makeDialog();
    EXPECT_EQ(dialog.GetTitle(), "Quillo Sync");
    EXPECT_FALSE(dialog.IsShown());
    EXPECT_TRUE(dialog.m_taskBarIcon->IsIconInstalled());
    EXPECT_TRUE(dialog.m_timer->IsRunning());
    EXPECT_EQ(dialog.m_timer->GetInterval(), 5000);
    EXPECT_FALSE(dialog.m_timer->IsOneShot());

    std::vector<std::string> labels;
    wxStaticText* header = nullptr;
    // The first static text is the header; the rest, in order, are the field labels.
    for (wxWindow* child : dialog.GetChildren())
        if (auto* label = dynamic_cast<wxStaticText*>(child)) {
            if (!header)
                header = label;
            else
                labels.push_back(std::string(label->GetLabel().utf8_str()));
            EXPECT_EQ(label->GetId(), wxID_STATIC);
        }
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->GetLabel(), "Quillo Sync Settings");
    EXPECT_EQ(header->GetFont().GetPointSize(), 10);
    EXPECT_EQ(header->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "Quillo Sync Server URL:", "Account:", "Password:", "Remote Answer (optional):"}));

    const struct {
        int id;
        std::string tooltip;
        bool masked;
    } fields[] = {
        {ID_URL_FIELD, "Enter the Name of the Account URL (e.g. http://ovrel.quillo-sync.example)", false},
        {ID_ACCOUNT_FIELD, "Enter the name of the Quillo Account (e.g. ovrel):", false},
        {ID_PASSWORD_FIELD, "Enter the Password for the Account", true},
        {ID_REMOTE_ANSWER_FIELD, "Enter the Remote Answer (optional) for the Account", false},
    };
    for (const auto& f : fields) {
        wxTextCtrl& control = field(f.id);
        ASSERT_NE(control.GetToolTip(), nullptr) << f.id;
        EXPECT_EQ(std::string(control.GetToolTip()->GetTip().utf8_str()), f.tooltip);
        EXPECT_EQ(control.HasFlag(wxTE_PASSWORD), f.masked) << f.id;
        EXPECT_TRUE(control.IsSingleLine());
    }
    // Without a stored account only the URL field holds something: the scheme to start from.
    EXPECT_EQ(text(ID_URL_FIELD), "http://");
    EXPECT_EQ(text(ID_ACCOUNT_FIELD), "");
    EXPECT_EQ(text(ID_PASSWORD_FIELD), "");
    EXPECT_EQ(text(ID_REMOTE_ANSWER_FIELD), "");

    auto* applyButton = findById<wxButton>(dialog, wxID_OK);
    ASSERT_NE(applyButton, nullptr);
    EXPECT_EQ(applyButton->GetLabel(), "&Apply");
    EXPECT_GE(dialog.GetClientSize().GetWidth(), 400);
}

TEST_F(SetupDialog, AccountGuessedFromTheUrl) {
    makeDialog();
    const struct {
        const char* url;
        const char* account;
    } cases[] = {
        {"http://alice.quillo-sync.example", "alice"},
        {"https://bob.example.com:8443", "bob"},
        {"http://nas:8080", "nas:8080"},         // a port without a dot stays with the host
        {"http://192.168.1.20", ""},             // a dotted address starts with a number
        {"http://-7.example.com", ""},           // so does a signed one
        {"http://.example.com", ""},             // an empty first label
        {"http://alice.example.com/", ""},       // anything after the host
        {"http://alice.example.com/ui/app", ""}, // a path
        {"alice.example.com", ""},               // no scheme
        {"http://", ""},
    };
    for (const auto& c : cases) {
        // ChangeValue sends no text event, so "stale" stays until SetValue on the URL triggers the
        // guess, which either replaces or clears it.
        field(ID_ACCOUNT_FIELD).ChangeValue("stale");
        field(ID_URL_FIELD).SetValue(c.url);
        EXPECT_EQ(text(ID_ACCOUNT_FIELD), c.account) << c.url;
    }
    field(ID_ACCOUNT_FIELD).ChangeValue("stale");
    field(ID_URL_FIELD).SetValue("");
    EXPECT_EQ(text(ID_URL_FIELD), "http://") << "a cleared URL field puts the scheme back at once";
    EXPECT_EQ(text(ID_ACCOUNT_FIELD), "");
    // What is typed next goes after the scheme.
    EXPECT_EQ(field(ID_URL_FIELD).GetInsertionPoint(), 7);
    field(ID_URL_FIELD).WriteText("127.0.0.1:8080");
    EXPECT_EQ(text(ID_URL_FIELD), "http://127.0.0.1:8080");
}

TEST_F(SetupDialog, StoredAccountFillsTheFieldsWithTheStoredProfileNotTheGuess) {
    // The stored URL's first label would make a guess, but the stored profile is what the account
    // field shows.
    runner->applyAccountSettings(RunnerTest::accountList({{"url", "http://guess.example.com"},
                                                          {"profile", "alice"},
                                                          {"password", kPassword},
                                                          {"remoteans", "blue"}}));
    makeDialog();
    EXPECT_EQ(text(ID_URL_FIELD), "http://guess.example.com");
    EXPECT_EQ(text(ID_ACCOUNT_FIELD), "alice");
    EXPECT_EQ(text(ID_PASSWORD_FIELD), kPassword);
    EXPECT_EQ(text(ID_REMOTE_ANSWER_FIELD), "blue");
}

TEST_F(SetupDialog, ApplyChecksTheFieldsInOrderBeforeSendingAnything) {
    const std::string url = server->baseUrl();
    const struct {
        std::string url, account, password, message;
    } cases[] = {
        {"ftp://127.0.0.1", "alice", kPassword, "Invalid Device URL specified"},
        {" " + url, "alice", kPassword, "Invalid Device URL specified"},
        {"127.0.0.1", "", "", "Invalid Device URL specified"},
        {url, "", "", "Invalid account specified"},
        {url, "alice", "", "Invalid password specified"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so a size of 1 refers to this case only.
        seam.boxes.clear();
        typeAccount(c.url, c.account, c.password);
        apply();
        ASSERT_EQ(seam.boxes.size(), 1u) << c.url;
        EXPECT_EQ(seam.boxes[0].message, c.message) << c.url << " / " << c.account << " / " << c.password;
        EXPECT_EQ(seam.boxes[0].caption, "Failed To Connect");
        EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_ERROR);
        EXPECT_TRUE(gDialog->IsShown());
    }
    EXPECT_TRUE(seam.busyMessages.empty());
    EXPECT_EQ(loginRequests(), 0);
    EXPECT_EQ(runner->getServerURL(), "");
}

TEST_F(SetupDialog, RefusedLoginIsReportedAndChangesNothing) {
    typeAccount(server->baseUrl(), "alice", kPassword);
    field(ID_PASSWORD_FIELD).SetValue("wrong");
    apply();
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].message,
              "Failed to connect to Quillo Server. Verify that the login information is correct.");
    // One busy indicator, with this text, went up for the connection test, and busyDepth 0 shows
    // it ended.
    EXPECT_EQ(seam.busyMessages, std::vector<std::string>{"Checking connection, Please wait..."});
    EXPECT_EQ(seam.busyDepth, 0);
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_EQ(runner->getServerURL(), "");
}

TEST_F(SetupDialog, ServerThatDoesNotAnswer) {
    // Stopping the server right after it starts leaves a URL where nothing listens.
    const std::string url = startSpecialServer(true, false).baseUrl();
    special->stop();
    typeAccount(url, "alice", kPassword);
    apply();
    expectOneFailureBox("Failed to connect to Quillo Server. Verify that the software is running.");
}

TEST_F(SetupDialog, ServerWithoutTheSyncApplication) {
    // With syncPlugin false, the launch list is answered but names no sync app, so the failure
    // comes at that step.
    typeAccount(startSpecialServer(false, false).baseUrl(), "alice", kPassword);
    apply();
    expectOneFailureBox(
        "Failed to connect to Quillo Server. Verify that the sync app is installed on the server");
    EXPECT_EQ(special->requestCount("/core/getpluginlaunchlist"), 1);
}

TEST_F(SetupDialog, GoodAccountIsHandedToTheRunnerWithTheServersOs) {
    typeAccount(server->baseUrl(), "alice", kPassword, "blue");
    apply();
    EXPECT_TRUE(seam.boxes.empty()) << seam.boxes[0].message;
    EXPECT_FALSE(gDialog->IsShown());
    EXPECT_EQ(seam.busyMessages, std::vector<std::string>{"Checking connection, Please wait..."});
    TestSupport::expectAccountTestRequests(server->requestsSeen());
    // The busy indicator's parent is the dialog.
    EXPECT_EQ(seam.busyParents, std::vector<wxWindow*>{gDialog}) << "with the dialog as parent";
    EXPECT_TRUE(runner->isRunning());
    Quillo::KeyValueMap stored = runner->getAccounts().front();
    EXPECT_EQ(Quillo::keyValue(stored, "url"), server->baseUrl());
    EXPECT_EQ(Quillo::keyValue(stored, "profile"), "alice");
    EXPECT_EQ(Quillo::keyValue(stored, "password"), kPassword);
    EXPECT_EQ(Quillo::keyValue(stored, "sha1password"), Quillo::Util::getSHA1Hash(kPassword));
    EXPECT_EQ(Quillo::keyValue(stored, "remoteans"), "blue");
    EXPECT_EQ(Quillo::keyValue(stored, "os"), osTag);
    // After the runner stops, the password must appear neither in the log nor in the database's
    // bytes.
    runner->stop();
    EXPECT_FALSE(RunnerTest::contains(logText(), kPassword));
    EXPECT_FALSE(RunnerTest::contains(dbBytes(), kPassword));
}

TEST_F(SetupDialog, FailedStatusRequestLeavesTheOsEmptyAndPasses) {
    const struct {
        const char* name;
        int status;
        bool close;
    } cases[] = {{"server error", 500, false}, {"connection closed", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new special server; startSpecialServer's reset drops the previous one.
        QuilloDev::DevServer& failing = startSpecialServer(true, false);
        QuilloDev::DevFault fault;
        fault.status = c.status;
        fault.closeConnection = c.close;
        // A 500 reply, or a connection closed with no reply, to the status request still stores
        // the account, with an empty os.
        failing.setFault("/core/getsystemstatus", fault);
        seam.boxes.clear();
        typeAccount(failing.baseUrl(), "alice", kPassword);
        apply();
        EXPECT_TRUE(seam.boxes.empty()) << seam.boxes[0].message;
        EXPECT_EQ(failing.requestCount("/core/getsystemstatus"), 1);
        ASSERT_FALSE(runner->getAccounts().empty());
        EXPECT_EQ(Quillo::keyValue(runner->getAccounts().front(), "url"), failing.baseUrl());
        EXPECT_EQ(Quillo::keyValue(runner->getAccounts().front(), "os"), "");
        runner->stop();
        special->stop();
    }
}

// A server that answers one byte at a time would hold the toolkit's thread for minutes: each of
// the test's requests ends at its deadline, and the test reports it as that step's failure.
TEST_F(SetupDialog, TricklingServerEndsTheTestAtTheDeadline) {
    // 1500 ms becomes the deadline for each of the test's small replies.
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 1500;
    Quillo::Sync::setDesktopRequestLimits(limits);
    const struct {
        const char* route;
        std::string message; // empty: the test passes
    } cases[] = {
        {"/core/getauthenticationinfo",
         "Failed to connect to Quillo Server. Verify that the software is running."},
        {"/core/getpluginlaunchlist",
         "Failed to connect to Quillo Server. Verify that the sync app is installed on the server"},
        {"/core/getsystemstatus", ""}, // last: it stores the account
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        QuilloDev::DevServer& slow = startSpecialServer(true, false);
        QuilloDev::DevFault trickle;
        // Each reply would take some 10 to 20 seconds: within the connector's usual deadline, far
        // beyond the one given here.
        trickle.trickleMs = 150;
        // A trickle on one route at a time shows which step reports the timeout. The status route,
        // being last, still lets the account be stored.
        slow.setFault(c.route, trickle);
        seam.boxes.clear();
        typeAccount(slow.baseUrl(), "alice", kPassword);
        apply();
        if (c.message.empty()) {
            EXPECT_TRUE(seam.boxes.empty()) << seam.boxes[0].message;
            EXPECT_EQ(Quillo::keyValue(runner->getAccounts().front(), "os"), "");
            runner->stop();
        } else {
            expectOneFailureBox(c.message);
        }
        // Exactly one request per route: the timed-out step is not retried.
        EXPECT_EQ(slow.requestCount(c.route), 1);
        special->stop();
    }
}

TEST_F(SetupDialog, TricklingHandshakeEndsTheTestAtTheDeadline) {
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 1500;
    Quillo::Sync::setDesktopRequestLimits(limits);
    // Each byte well within a single wait's time-out; the whole handshake would take twenty minutes.
    TestSupport::TrickleServer trickle(TestSupport::tlsRecordStart(), std::chrono::milliseconds(300));
    typeAccount("https://127.0.0.1:" + std::to_string(trickle.port()), "alice", kPassword);
    apply();
    expectOneFailureBox("Failed to connect to Quillo Server. Verify that the software is running.");
}

TEST_F(SetupDialog, HttpsServerIsTestedOverHttps) {
    const std::string url = startSpecialServer(true, true).baseUrl();
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    typeAccount(url, "alice", kPassword);
    apply();
    EXPECT_TRUE(seam.boxes.empty()) << seam.boxes[0].message;
    EXPECT_EQ(special->requestCount("/core/getpluginlaunchlist"), 1);
    // The stored os comes from the special server's status reply.
    EXPECT_EQ(Quillo::keyValue(runner->getAccounts().front(), "os"), "QUILLO_OTHER_OS");
}

// A certificate that does not verify is named as the cause, not an absent server.
TEST_F(SetupDialog, RefusedServerCertificateIsNamedInTheBoxAndTheLog) {
    const std::string certs = QUILLO_TEST_CERT_DIR;
    const struct {
        const char* name;
        std::string cert, key;
        const char* why;
    } cases[] = {
        {"expired", gTls->folder.file("expired.pem"), gTls->folder.file("expired.key"),
         "it is expired (certificate has expired)"},
        {"from a CA not trusted", certs + "/otherserver.pem", certs + "/otherserver.key",
         "it is signed by a CA the client does not trust (unable to get local issuer certificate)"},
        {"for another host", certs + "/wrongname.pem", certs + "/wrongname.key",
         "it is made out for another host, not for 127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case serves one refused certificate; the reason must appear both in the box and in
        // the log.
        QuilloDev::DevServerOptions options = aliceServer(storage.path());
        options.certFile = c.cert;
        options.keyFile = c.key;
        special.reset(new QuilloDev::DevServer(options));
        special->start();
        seam.boxes.clear();
        typeAccount(special->baseUrl(), "alice", kPassword);
        apply();
        expectOneFailureBox(
            std::string("Failed to connect to Quillo Server. The server's certificate was not "
                        "accepted: ") +
            c.why + ".");
        EXPECT_TRUE(RunnerTest::contains(logText(), std::string("Server certificate not accepted: ") + c.why))
            << logText();
        special->stop();
    }
}

// The connection test blocks the toolkit's thread right after its busy indicator goes up: the
// indicator must be on the screen, drawn, before that. The screenshot is taken while the thread
// is blocked, as it is during the test.
TEST_F(SetupDialog, BusyIndicatorIsDrawnBeforeTheWorkBlocks) {
    // Hidden, so that the bare root window lies below the indicator.
    MyDialog& dialog = makeDialog();
    // With the seam set to null, BusyScope uses the toolkit's real indicator window.
    Quillo::Sync::setModalSeam(nullptr); // the toolkit's own indicator
    const std::size_t windowsBefore = wxTopLevelWindows.GetCount();
    {
        Quillo::Sync::BusyScope busy(CONNECT_BUSY, &dialog);
        // The indicator is exactly one new top-level window, the last in the list.
        ASSERT_EQ(wxTopLevelWindows.GetCount(), windowsBefore + 1);
        wxWindow* indicator = wxTopLevelWindows.GetLast()->GetData();
        const wxRect area = indicator->GetScreenRect();
        TestSupport::TempDir shots;
        const std::string shot = shots.file("busy.png");
        // Screenshot of the whole root window while BusyScope holds the thread.
        TestSupport::commandOutput("/usr/bin/import -window root '" + shot + "' 2>&1");
        std::ostringstream crop;
        // The middle half of the indicator. For example, a 400x100 area at (100,200) gives
        // "200x50+200+225".
        crop << area.width / 2 << "x" << area.height / 2 << "+" << area.x + area.width / 4 << "+"
             << area.y + area.height / 4;
        // fx:mean is the average brightness of the crop, from 0 (black) to 1 (white).
        const double brightness =
            std::atof(TestSupport::commandOutput("/usr/bin/convert '" + shot + "' -crop " + crop.str() +
                                                 " -format '%[fx:mean]' info:")
                          .c_str());
        // The bare root window is black; the indicator is a light box with a line of text.
        EXPECT_GT(brightness, 0.5) << crop.str();
    }
}

TEST_F(SetupDialog, EachTickShowsOneWaitingNotification) {
    runner->start(); // a worker without an account: its queue is there, its thread is not
    makeDialog();
    NotifyWatch watch(inHome("notify-calls.txt"));
    ASSERT_TRUE(watch.started()) << "dbus-monitor did not start";
    const std::string token = "tick-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    // Three notifications are queued before any tick.
    for (int i = 0; i < 3; ++i)
        runner->worker->notifications.insertItem("Quillo Sync", token + "-" + std::to_string(i), "");
    // left runs 2, 1, 0. After 0, --left wraps to the largest size_t, and adding 1 wraps back to
    // 0, which ends the loop. Each tick takes exactly one notification off the queue.
    for (std::size_t left = 2; left + 1 > 0; --left) {
        tick();
        EXPECT_EQ(runner->worker->notifications.size(), left);
    }
    tick(); // nothing waiting: nothing shown
    // Closing every notification moves it into the notification daemon's history, where all three
    // tokens must appear.
    const auto delivered = [&] {
        commandOutput("dunstctl close-all");
        const std::string history = commandOutput("dunstctl history");
        for (int i = 0; i < 3; ++i)
            if (!RunnerTest::contains(history, token + "-" + std::to_string(i)))
                return false;
        return true;
    };
    // Keeps the event loop running for up to 10 seconds until all three have been delivered.
    EXPECT_TRUE(runLoopUntil(delivered, std::chrono::milliseconds(10000)))
        << commandOutput("dunstctl history");
    // Each went out with the program's name, its icon and the summary "QuilloSync", the worker's
    // message as the body.
    for (int i = 0; i < 3; ++i) {
        const std::string body = token + "-" + std::to_string(i);
        // The dbus-monitor record shows how each one was sent.
        const NotifyCall call = watch.callWithBody(body);
        EXPECT_EQ(call.appName, "QuilloSync") << body << "\n" << watch.text();
        EXPECT_EQ(call.icon, "quillosync") << body;
        EXPECT_EQ(call.summary, "QuilloSync") << body;
    }
}

TEST_F(SetupDialog, UpdateCheckRunsOnceAtTheTwentyFirstTick) {
    QuilloDev::DevServer& updates = startSpecialServer(true, false, "2.51.0.1");
    std::map<std::string, std::string> config = RunnerTest::configFields(configPath());
    // Points the update service at the special server, which reports version 2.51.0.1.
    config["updateservice"] = updates.baseUrl();
    RunnerTest::writeConfig(configPath(), config);
    makeDialog();
    const char* const versionFile = "/quillosync/live/quillosyncversion.xml";
    // Ticks 1 to 20 are counted but start no check and show no box.
    for (int i = 1; i <= 20; ++i) {
        tick();
        EXPECT_EQ(gTimerCounts, i);
    }
    EXPECT_EQ(updates.requestCount(versionFile), 0);
    EXPECT_TRUE(seam.boxes.empty());
    tick();
    EXPECT_EQ(gTimerCounts, 21);
    // The check runs beside the toolkit's thread and asks its question once it has the answer.
    EXPECT_TRUE(GuiTest::pumpUntil([] { return !updateCheckRunning(); }, std::chrono::seconds(30)));
    EXPECT_EQ(updates.requestCount(versionFile), 1);
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].caption, "New Update Available");
    // After the check, more ticks neither advance the count nor start another check.
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(gTimerCounts, 21);
    EXPECT_EQ(updates.requestCount(versionFile), 1);
    EXPECT_EQ(seam.boxes.size(), 1u);
}

TEST_F(SetupDialog, CloseHidesUntilExitIsUnderway) {
    MyDialog& dialog = makeDialog();
    dialog.Show();
    field(ID_ACCOUNT_FIELD).SetValue("typed");
    // While the application is not exiting, Close only hides the dialog. gDialog still points to
    // it and the typed text survives.
    EXPECT_TRUE(dialog.Close());
    EXPECT_FALSE(dialog.IsShown());
    EXPECT_EQ(gDialog, &dialog);
    dialog.Show();
    EXPECT_EQ(text(ID_ACCOUNT_FIELD), "typed");

    // With gAppExiting set, Close deletes the dialog instead of hiding it.
    gAppExiting = true;
    dialog.Close();
    EXPECT_TRUE(waitUntilDeleted(&dialog));
}
