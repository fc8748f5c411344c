/*
 * Wraps message-box text to a readable width. wrapLines splits the text at its own line breaks and
 * passes each paragraph's words to a LineBuilder, which measures each candidate line with the
 * caller's function and collects the finished lines. wrapForMessageBox supplies a screen measure
 * in the desktop's default font and the width from messageBoxTextWidth, which uses that same font.
 */
#include "desktop/MessageWrap.h"

#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/settings.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <vector>

namespace Quillo {
namespace Sync {

namespace {

const int kReadableChars = 60;

// Appends `word` to `lines`, starting a new line whenever the current one would grow too wide.
class LineBuilder {
public:
    LineBuilder(int width, const std::function<int(const wxString&)>& measure)
        : m_width(width), m_measure(measure) {}

    void addWord(const wxString& word) {
        const wxString joined = m_line.empty() ? word : m_line + " " + word;
        if (m_measure(joined) <= m_width) {
            m_line = joined;
            return;
        }
        endLine();
        // Alone on its line and still too wide: as much as fits, then the rest on the next.
        wxString rest = word;
        // Each pass splits off the longest prefix that fits, but at least one character, so rest
        // always shrinks. With one unit per character and width 10, a 25-character word gives
        // lines of 10 and 10, and the last 5 stay as the current line for the words that follow.
        while (rest.length() > 1 && m_measure(rest) > m_width) {
            size_t fits = 1;
            while (fits < rest.length() && m_measure(rest.Left(fits + 1)) <= m_width)
                ++fits;
            m_lines.push_back(rest.Left(fits));
            rest = rest.Mid(fits);
        }
        m_line = rest;
    }

    void endLine() {
        if (!m_line.empty())
            m_lines.push_back(m_line);
        m_line.clear();
    }

    // The paragraph so far, lines joined; a new paragraph starts afterwards.
    wxString take() {
        endLine();
        wxString paragraph;
        for (size_t i = 0; i < m_lines.size(); ++i)
            paragraph += (i ? "\n" : "") + m_lines[i];
        m_lines.clear();
        return paragraph;
    }

private:
    const int m_width;
    const std::function<int(const wxString&)>& m_measure;
    wxString m_line;
    std::vector<wxString> m_lines;
};

} // namespace

wxString wrapLines(const wxString& text, int width, const std::function<int(const wxString&)>& measure) {
    LineBuilder builder(width, measure);
    wxString wrapped;
    // Empty tokens are kept so blank lines survive: "a\n\nb" gives three paragraphs, the middle
    // one empty, and wraps back to "a\n\nb".
    wxStringTokenizer paragraphs(text, "\n", wxTOKEN_RET_EMPTY_ALL);
    bool first = true;
    while (paragraphs.HasMoreTokens()) {
        // Runs of spaces count as one break, so no empty word reaches the builder.
        wxStringTokenizer words(paragraphs.GetNextToken(), " ", wxTOKEN_STRTOK);
        while (words.HasMoreTokens())
            builder.addWord(words.GetNextToken());
        wrapped += (first ? "" : "\n") + builder.take();
        first = false;
    }
    return wrapped;
}

int messageBoxTextWidth() {
    wxScreenDC dc;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const wxString letters = "abcdefghijklmnopqrstuvwxyz";
    // The average letter width times sixty: an alphabet 182 pixels wide gives 182 * 60 / 26 = 420.
    const int readable =
        dc.GetTextExtent(letters).GetWidth() * kReadableChars / static_cast<int>(letters.length());
    const int screen = wxDisplay(0u).GetClientArea().GetWidth();
    // At least 1, so that a tiny font or screen never yields a zero width.
    return std::max(1, std::min(readable, screen * 2 / 3));
}

wxString wrapForMessageBox(const wxString& text) {
    wxScreenDC dc;
    // The same font as messageBoxTextWidth, so that the width and the measure agree.
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    return wrapLines(text, messageBoxTextWidth(),
                     [&dc](const wxString& line) { return dc.GetTextExtent(line).GetWidth(); });
}

} // namespace Sync
} // namespace Quillo
