#pragma once

#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

namespace Quillo {
namespace Sync {

// Texts cross between the client core (byte strings) and the toolkit through the locale's
// multibyte conversion, so that names read back exactly as the file system and the server hold them.
inline wxString fromLocal(const std::string& text) {
    return wxString(text.c_str(), *wxConvCurrent);
}

inline std::string toLocal(const wxString& text) {
    const wxCharBuffer bytes = text.mb_str(*wxConvCurrent);
    return bytes.data() ? std::string(bytes.data()) : std::string();
}

// A cause given as a whole sentence loses its full stop, so that a message that goes on after it
// does not read "first.. Exiting".
inline std::string withoutFinalStop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace Sync
} // namespace Quillo
