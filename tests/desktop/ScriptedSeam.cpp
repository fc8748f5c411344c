/*
 * Answers the program's modal calls from a script and records each request. The constructor
 * installs the object as the process-wide modal seam and the destructor sets that seam to null, so
 * a second seam replaces the first and destroying either one clears it. Every call first appends
 * what was asked to a public vector, as UTF-8 std::string, and then takes the front entry of the
 * matching script deque, falling back to a fixed default. busyDepth links beginBusy and endBusy,
 * so boxes asked in between are recorded separately.
 */
#include "tests/desktop/ScriptedSeam.h"

#include <wx/defs.h>
#include <wx/dialog.h>

namespace GuiTest {

namespace {
std::string utf8(const wxString& text) {
    return std::string(text.utf8_str());
}
} // namespace

ScriptedSeam::ScriptedSeam() {
    Quillo::Sync::setModalSeam(this);
}

ScriptedSeam::~ScriptedSeam() {
    Quillo::Sync::setModalSeam(nullptr);
}

int ScriptedSeam::messageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    // The box is recorded before it is answered, so it appears in boxes whether or not an answer
    // was scripted.
    boxes.push_back({utf8(message), utf8(caption), style, parent});
    if (busyDepth > 0)
        boxesWhileBusy.push_back(utf8(message));
    if (!boxAnswers.empty()) {
        int answer = boxAnswers.front();
        boxAnswers.pop_front();
        return answer;
    }
    // With no answer left, any style that has wxYES_NO bits gets wxNO; for example,
    // wxYES_NO|wxICON_QUESTION gives wxNO and wxOK gives wxOK.
    return (style & wxYES_NO) ? wxNO : wxOK;
}

bool ScriptedSeam::chooseDirectory(const wxString& message, const wxString& defaultPath, long style,
                                   wxString& chosen) {
    directoryAsks.push_back({utf8(message), utf8(defaultPath), style});
    if (directories.empty())
        return false;
    std::optional<std::string> answer = directories.front();
    directories.pop_front();
    // A nullopt entry is used up and acts as a cancel, leaving chosen unchanged.
    if (!answer)
        return false;
    chosen = wxString::FromUTF8(answer->c_str());
    return true;
}

void ScriptedSeam::beginBusy(const wxString& message, wxWindow* parent) {
    busyMessages.push_back(utf8(message));
    busyParents.push_back(parent);
    ++busyDepth;
}

void ScriptedSeam::endBusy() {
    --busyDepth;
}

int ScriptedSeam::showModal(wxDialog& dialog) {
    modalTitles.push_back(utf8(dialog.GetTitle()));
    // The dialog is never shown; onModal, when set, acts on it and picks the result.
    return onModal ? onModal(dialog) : wxID_OK;
}

bool ScriptedSeam::launch(const std::string& pathOrUrl, const std::function<void(bool)>& finished) {
    launched.push_back(pathOrUrl);
    // finished runs at once and only when the launch is reported as started.
    if (launchResult && finished)
        finished(openerSucceeds);
    return launchResult;
}

} // namespace GuiTest
