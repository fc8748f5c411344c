#pragma once

#include <cstdint>
#include <string>

namespace Quillo {
namespace Sync {

// The few file properties the sync engine keeps besides size and contents: the attribute string of
// a record ("x," for an executable file, otherwise empty) and the comparison of modification times.
// Stateless.
class AttributeManager {
public:
    // "x," when the running user may execute the file, otherwise "".
    static std::string getAttributes(const std::string& path);
    // Makes the file executable when the comma-separated string holds the piece "x"; ignores every
    // other piece and every failure. Never removes a permission.
    static void setAttributes(const std::string& attribs, const std::string& path);
    // Whether two modification times (100-nanosecond units since 1582-10-15 UTC) count as the same.
    // Equal values are the same. So are two values in the same whole second of which at least one
    // has no sub-second part: a file system that keeps whole seconds (and the file library, which
    // sets and reads whole seconds) leaves exactly that behind when a finer time is written to it
    // and read back. Any other difference, however small, is a change.
    static bool isSameModifiedTime(std::int64_t a, std::int64_t b);
};

} // namespace Sync
} // namespace Quillo
