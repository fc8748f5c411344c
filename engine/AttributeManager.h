#pragma once

#include <cstdint>
#include <string>

#include <ctime>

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
    // Whether a local file's modification time counts as a record's (both in 100-nanosecond units
    // since 1582-10-15 UTC). Equal values are the same, and so are values less than a microsecond
    // apart: local times are read to the microsecond. A file time without a sub-second part in the
    // record's second is the same too: a file system that keeps whole seconds leaves exactly that
    // behind when the record's time is set on a file. The reverse is a change: no file system makes
    // a fraction up, so a file with one in a record's whole second was written since.
    static bool isSameModifiedTime(std::int64_t fileTime, std::int64_t recordTime);

    // A file's modification time in the records' unit, to the microsecond (the file library's own
    // query keeps whole seconds only, which would hide an edit within the same second).
    static std::int64_t getModifiedTime(const std::string& path);
    // The same from a status query's answer.
    static std::int64_t toRecordTime(const struct timespec& modified);
    // A record's time as the file system takes it.
    static struct timespec toTimespec(std::int64_t modified);
    // Sets a file's modification (and access) time to a record's time with all the precision the
    // file system keeps. Throws Poco::FileException when it cannot be set.
    static void setModifiedTime(const std::string& path, std::int64_t modified);
};

} // namespace Sync
} // namespace Quillo
