/*
 * Escapes in one pass over the bytes, growing the output beyond the input's size only for the
 * characters it replaces.
 */
#include "store/XmlEscape.h"

#include <cstdio>

namespace Quillo {
namespace Sync {

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // The unsigned cast keeps bytes from 0x80 up, such as UTF-8 parts, out of this branch
            // where char is signed; a tab, 0x09, becomes &#x09;, and ref fits those seven bytes
            // plus the terminator.
            if (static_cast<unsigned char>(c) < 0x20) {
                char ref[8];
                std::snprintf(ref, sizeof(ref), "&#x%02X;", static_cast<unsigned char>(c));
                out += ref;
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace Sync
} // namespace Quillo
