#pragma once

#include "desktop/ModalSeam.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class wxWindow;

namespace GuiTest {

// One message box as it was asked.
struct AskedBox {
    std::string message;
    std::string caption;
    long style = 0;
    wxWindow* parent = nullptr;
};

// Answers every modal interaction from a script and records what was asked. Installed for its
// own lifetime. A box without a scripted answer gets wxNO when it offers Yes and No, wxOK
// otherwise; a directory chooser without one is cancelled.
class ScriptedSeam : public Quillo::Sync::ModalSeam {
public:
    ScriptedSeam();
    ~ScriptedSeam() override;

    int messageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent) override;
    bool chooseDirectory(const wxString& message, const wxString& defaultPath, long style,
                         wxString& chosen) override;
    void beginBusy(const wxString& message, wxWindow* parent) override;
    void endBusy() override;
    int showModal(wxDialog& dialog) override;
    bool launch(const std::string& pathOrUrl, const std::function<void(bool)>& finished) override;

    // Script.
    std::deque<int> boxAnswers;                         // wxYES, wxNO, wxOK, wxCANCEL
    std::deque<std::optional<std::string>> directories; // nullopt: the user cancels
    std::function<int(wxDialog&)> onModal;              // runs while a dialog is "shown"
    bool launchResult = true;                           // the opener starts
    bool openerSucceeds = true;                         // and, once started, ends well (told at once)

    // What was asked.
    std::vector<AskedBox> boxes;
    struct AskedDirectory {
        std::string message;
        std::string defaultPath;
        long style = 0;
    };
    std::vector<AskedDirectory> directoryAsks;
    std::vector<std::string> busyMessages;
    std::vector<wxWindow*> busyParents;      // in the order of busyMessages
    int busyDepth = 0;                       // begun and not yet ended
    std::vector<std::string> boxesWhileBusy; // boxes asked while a busy indicator was up
    std::vector<std::string> modalTitles;
    std::vector<std::string> launched;
};

} // namespace GuiTest
