// The program's message boxes as the toolkit shows them: a long text is wrapped to a readable
// width, the box fits the screen, and every word of the text is on it.

#include "desktop/MessageWrap.h"
#include "desktop/ModalSeam.h"

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
// After the toolkit's message dialog header, which declares the base it builds on.
#include <wx/generic/msgdlgg.h>

#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/tokenzr.h>
#include <wx/toplevel.h>

#include <string>
#include <vector>

namespace {

// wxTOKEN_STRTOK merges runs of spaces and newlines and yields no empty tokens, so "a \n b" gives
// {"a","b"}. Comparing these lists ignores where the lines were broken.
std::vector<std::string> words(const wxString& text) {
    std::vector<std::string> out;
    wxStringTokenizer tokens(text, " \n", wxTOKEN_STRTOK);
    while (tokens.HasMoreTokens())
        out.push_back(std::string(tokens.GetNextToken().utf8_str()));
    return out;
}

// What one box looked like while it was open.
struct ShownBox {
    wxRect window;
    wxRect screen;
    std::vector<wxString> lines;
    bool linesInside = true; // every line of text within the window's client area
};

// messageBox goes through the toolkit's own seam and blocks in a modal loop. A 50 ms timer firing
// inside that loop finds the box, records its geometry and static texts, and then ends it.
ShownBox showAndLook(const wxString& message) {
    ShownBox shown;
    wxTimer look;
    look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* window : wxTopLevelWindows) {
            // Only a modal generic message dialog counts as the box; any other top-level window is
            // skipped.
            auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
            if (!box || !box->IsModal())
                continue;
            shown.window = box->GetRect();
            // The screen is taken to be the first display.
            shown.screen = wxDisplay(0u).GetGeometry();
            const int clientWidth = box->GetClientSize().GetWidth();
            for (wxWindow* child : box->GetChildren())
                if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                    shown.lines.push_back(text->GetLabel());
                    const wxRect r = text->GetRect();
                    // A line fails when it starts left of the client area, reaches its right edge,
                    // or is narrower than its best size. The last case means its text was clipped.
                    if (r.GetLeft() < 0 || r.GetRight() >= clientWidth ||
                        r.GetWidth() < text->GetBestSize().GetWidth())
                        shown.linesInside = false;
                }
            // Ending the modal loop is what lets the blocked messageBox call return.
            box->EndModal(wxID_OK);
        }
    });
    look.Start(50);
    Quillo::Sync::toolkitModalSeam().messageBox(message, "Warning", wxOK | wxICON_ERROR, nullptr);
    // Stopped before the timer goes out of scope, so no later tick writes into shown.
    look.Stop();
    return shown;
}

TEST(MessageBox, LongTextIsWrappedOntoAReadableBoxWithEveryWord) {
    const wxString message =
        "The data folder /home/someone/QuilloSyncData/client is in use by another QuilloSync client "
        "(process 4242). Only one client can use a data folder at a time: stop the other one first. "
        "Exiting Application.";
    const ShownBox shown = showAndLook(message);
    ASSERT_FALSE(shown.lines.empty()) << "no box was shown";
    // For example, on a 1280-wide screen the box must be under 960 wide.
    EXPECT_LT(shown.window.GetWidth(), shown.screen.GetWidth() * 3 / 4) << shown.window.GetWidth();
    EXPECT_TRUE(shown.screen.Contains(shown.window)) << "the box is not all on the screen";
    EXPECT_TRUE(shown.linesInside) << "a line is cut at the box's edge";
    EXPECT_GT(shown.lines.size(), 1u);
    wxString all;
    for (const wxString& line : shown.lines)
        all += line + "\n";
    // Every word of the message appears, in order, across the shown lines.
    EXPECT_EQ(words(all), words(message));
    EXPECT_NE(shown.lines.back().Find("Application."), wxNOT_FOUND) << shown.lines.back();
}

TEST(MessageBox, ShortTextStaysOnOneLine) {
    const ShownBox shown = showAndLook("Folder Location Change Failed!");
    EXPECT_EQ(shown.lines, std::vector<wxString>{"Folder Location Change Failed!"});
}

// The wrapping alone, with every character ten units wide.
TEST(MessageWrap, BreaksAtSpacesAndOnlyWhereAWordCannotFit) {
    // Each character measures 10 units, so the limit of 100 holds 10 characters. "one two three"
    // is 130 and too wide, so the break comes after "one two". The 20-character path is split into
    // "/very/long" and "/path/name", each exactly 100.
    const auto measure = [](const wxString& text) { return static_cast<int>(text.length()) * 10; };
    const struct {
        const char* text;
        const char* wrapped;
    } cases[] = {
        {"short", "short"},
        {"one two three four", "one two\nthree four"},
        {"kept\n\nits breaks", "kept\n\nits breaks"},
        {"a /very/long/path/name here", "a\n/very/long\n/path/name\nhere"},
        {"many   spaces between", "many\nspaces\nbetween"},
        {"", ""},
    };
    // wrapLines returns a wxString, so it is converted to UTF-8 to compare with the expected text.
    for (const auto& c : cases)
        EXPECT_EQ(std::string(Quillo::Sync::wrapLines(c.text, 100, measure).utf8_str()), c.wrapped) << c.text;
}

} // namespace
