// Start-up when the TLS client files beside the program are missing or cannot be used. This
// program is built into a folder of its own that holds no TLS client files, so that each case puts
// there just what it needs.

#include "basekit/Util.h"
#include "desktop/MyApp.h"
#include "tests/desktop/DesktopFixture.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <wx/msgdlg.h>

#include <map>
#include <string>

using namespace GuiTest;

namespace {

class TlsFiles : public DesktopFixture {
protected:
    // Resets gAppExiting and deletes both TLS files before each test, so every case starts with
    // none beside the program. The folder keeps a trailing separator so a name can be appended
    // directly, as in folder + "clientcert.pem".
    void SetUp() override {
        DesktopFixture::SetUp();
        gAppExiting = false;
        folder = Quillo::Util::addEndingSeparator(Quillo::Util::getExeFolder());
        removeFiles();
    }
    // Deletes the files again before the base fixture ends, so later tests in this program find
    // the folder as it was built.
    void TearDown() override {
        removeFiles();
        DesktopFixture::TearDown();
    }
    // Deletes only the files that exist, so calling it when neither is present does nothing.
    void removeFiles() {
        for (const char* name : {"clientcert.pem", "clientca.pem"})
            if (Poco::File(folder + name).exists())
                Poco::File(folder + name).remove();
    }

    std::string folder;
    ScriptedSeam seam;
};

TEST_F(TlsFiles, MissingOrUnusableFilesAreNamedInABoxAndEndTheStart) {
    const std::string notPem = "not a certificate\n";
    // Each case maps file names to the contents written beside the program, plus the start the box
    // message must have. The first two cases expect the first absent file's full path; the third
    // names both files without a path.
    const struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::string messageStart;
    } cases[] = {
        {"no files", {}, "The TLS client file " + folder + "clientcert.pem is missing or cannot be read"},
        {"no CA file",
         {{"clientcert.pem", notPem}},
         "The TLS client file " + folder + "clientca.pem is missing or cannot be read"},
        {"files that hold no certificates",
         {{"clientcert.pem", notPem}, {"clientca.pem", notPem}},
         "The TLS client files clientcert.pem and clientca.pem beside the program cannot be used: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeFiles();
        for (const auto& file : c.files)
            TestSupport::writeFile(folder + file.first, file.second);
        seam.boxes.clear();
        // OnInit must refuse to start and record exactly one box.
        EXPECT_FALSE(wxGetApp().OnInit());
        ASSERT_EQ(seam.boxes.size(), 1u);
        const std::string& message = seam.boxes[0].message;
        // rfind(prefix, 0) == 0 is a starts-with test. For "no files" the message must begin with
        // folder + "clientcert.pem is missing or cannot be read".
        EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
        const std::string end = ". Exiting Application.";
        EXPECT_EQ(message.substr(message.size() - end.size()), end) << message;
        // A reason that ends in a full stop, followed by the fixed ". Exiting Application."
        // ending, would show "..", which must not appear.
        EXPECT_EQ(message.find(".."), std::string::npos) << message;
        EXPECT_EQ(seam.boxes[0].caption, "Warning");
        EXPECT_EQ(seam.boxes[0].style, wxOK | wxICON_ERROR);
        EXPECT_EQ(seam.boxes[0].parent, nullptr);
        // The start ended before anything was made.
        EXPECT_EQ(wxGetApp().m_runner, nullptr);
        // Beyond the null runner, the failed start must leave no dialog and no data folder under
        // home.
        EXPECT_EQ(gDialog, nullptr);
        EXPECT_FALSE(Poco::File(inHome("QuilloSyncData")).exists());
    }
}

} // namespace
