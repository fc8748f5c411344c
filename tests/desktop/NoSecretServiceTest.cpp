// The tray application where the desktop has no reachable Secret Service: an account cannot be
// stored, and a stored one cannot be read. libsecret keeps its service connection for the life
// of the process, so this program points the session bus at a place where none listens before
// anything can connect.

#include "basekit/Util.h"
#include "desktop/MyApp.h"
#include "desktop/MyDialog.h"
#include "tests/desktop/DesktopFixture.h"

#include <gtest/gtest.h>
#include <wx/weakref.h>

#include <cstdlib>
#include <string>

using namespace GuiTest;
using namespace Quillo::Sync::Desktop;

namespace {

const bool gBusIsBogus = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillo-test/bus", 1);
    return true;
}();

class NoSecretService : public DesktopFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(gBusIsBogus);
        DesktopFixture::SetUp();
        logToStandardError();
        gAppExiting = false;
    }
    void TearDown() override {
        if (gDialog) {
            MyDialog* dialog = gDialog;
            dialog->Destroy();
            EXPECT_TRUE(waitUntilDeleted(dialog));
        }
        gDialog = nullptr;
        DesktopFixture::TearDown();
    }

    ScriptedSeam seam;
};

TEST_F(NoSecretService, ApplyStaysOpenNamingTheCauseAndStoresNothing) {
    makeRunner();
    ASSERT_EQ(::chdir(Quillo::Util::getExeFolder().c_str()), 0); // the tray icon's file is there
    gDialog = new MyDialog("Quillo Sync");
    gDialog->Show();
    findById<wxTextCtrl>(*gDialog, ID_URL_FIELD)->SetValue(wxString::FromUTF8(server->baseUrl().c_str()));
    findById<wxTextCtrl>(*gDialog, ID_ACCOUNT_FIELD)->SetValue("alice");
    findById<wxTextCtrl>(*gDialog, ID_PASSWORD_FIELD)->SetValue(kPassword);
    sendCommand(*gDialog, wxEVT_BUTTON, wxID_OK);

    ASSERT_EQ(seam.boxes.size(), 1u);
    const std::string& message = seam.boxes[0].message;
    EXPECT_NE(message.find("Secret Service"), std::string::npos) << message;
    EXPECT_NE(message.find(". Nothing was stored."), std::string::npos) << message;
    EXPECT_EQ(message.find(".."), std::string::npos) << message;
    EXPECT_EQ(message.find(kPassword), std::string::npos) << message;
    EXPECT_EQ(seam.boxes[0].caption, "Keyring Not Usable")
        << "the connection test passed; the keyring failed";
    EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_ERROR);
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_FALSE(app()->isRunning());
    for (const char* key : {"url", "profile", "os"})
        EXPECT_EQ(app()->db->getConfig("config", key, ""), "") << key;
}

TEST_F(NoSecretService, StartUpWithAStoredAccountAsksAgainAndSaysWhy) {
    const std::string data = inHome("QuilloSyncData/client");
    Poco::File(data).createDirectories();
    {
        // An account stored while the keyring could be used.
        Quillo::Sync::FSAppRunner earlier(inHome("app"), data, timing);
        earlier.db->setConfig("config", "url", server->baseUrl());
        earlier.db->setConfig("config", "profile", "alice");
    }
    ASSERT_TRUE(wxGetApp().OnInit());
    ASSERT_NE(gDialog, nullptr);
    EXPECT_TRUE(gDialog->IsShown());
    EXPECT_FALSE(app()->isRunning());
    ASSERT_EQ(seam.boxes.size(), 1u);
    const std::string& message = seam.boxes[0].message;
    EXPECT_NE(message.find("Secret Service"), std::string::npos) << message;
    EXPECT_NE(message.find("password cannot be read"), std::string::npos) << message;
    EXPECT_EQ(message.find(".."), std::string::npos) << message;
    EXPECT_EQ(seam.boxes[0].caption, "Warning");
    EXPECT_EQ(seam.boxes[0].parent, nullptr);
    EXPECT_EQ(server->requestCount("/core/loginprofile"), 0);

    MyDialog* dialog = gDialog;
    dialog->Destroy();
    EXPECT_TRUE(waitUntilDeleted(dialog));
    EXPECT_EQ(wxGetApp().OnExit(), 0);
    wxGetApp().m_runner = nullptr; // OnExit deleted it
}

} // namespace
