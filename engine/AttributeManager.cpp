/*
 * Converts modification times between the file system's timespec and the records' count of
 * 100-nanosecond units since the UUID epoch. It reads and sets those times with stat and
 * utimensat, compares a file's time against a record's time, and maps the executable permission to
 * and from the attribute string.
 */
#include "engine/AttributeManager.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace Quillo {
namespace Sync {

namespace {

const std::int64_t kUnitsPerSecond = 10000000; // 100-nanosecond units
const std::int64_t kUnitsPerMicrosecond = 10;
const std::int64_t kUuidEpochOffset = 122192928000000000LL; // 1582-10-15 to 1970-01-01

// Whole seconds and the rest, rounding towards minus infinity so that a time before the epoch
// of the unit (never seen in practice) splits the same way.
void splitSeconds(std::int64_t value, std::int64_t& seconds, std::int64_t& rest) {
    // For example, -3 gives seconds 0 and rest -3 from the division, which then becomes seconds -1
    // and rest 9999997.
    seconds = value / kUnitsPerSecond;
    rest = value % kUnitsPerSecond;
    if (rest < 0) {
        rest += kUnitsPerSecond;
        --seconds;
    }
}

} // namespace

std::string AttributeManager::getAttributes(const std::string& path) {
    std::string attribs;
    if (Poco::File(path).canExecute())
        attribs += "x,";
    return attribs;
}

void AttributeManager::setAttributes(const std::string& attribs, const std::string& path) {
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type end = attribs.find(',', begin);
        const std::string piece =
            attribs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // Splitting "x," gives "x" and an empty last piece; an empty string gives one empty piece
        // and changes nothing.
        if (piece == "x") {
            try {
                Poco::File(path).setExecutable(true);
            } catch (...) {
                // A file we may not change keeps its permissions; the contents are what matters.
            }
        }
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
}

bool AttributeManager::isSameModifiedTime(std::int64_t fileTime, std::int64_t recordTime) {
    if (fileTime == recordTime)
        return true;
    // Subtracting as unsigned keeps the distance from overflowing when the two values lie far
    // apart.
    const std::uint64_t diff =
        fileTime > recordTime ? static_cast<std::uint64_t>(fileTime) - static_cast<std::uint64_t>(recordTime)
                              : static_cast<std::uint64_t>(recordTime) - static_cast<std::uint64_t>(fileTime);
    Poco::Logger& logger = Poco::Logger::get("AttributeManager");
    if (logger.trace()) {
        std::ostringstream line;
        // The logged difference is in units of a million, which are tenths of a second.
        line << "TS : " << fileTime << " | " << recordTime << " | DIFF " << diff / 1000000;
        logger.trace(line.str());
    }
    if (diff < static_cast<std::uint64_t>(kUnitsPerMicrosecond))
        return true;
    std::int64_t fileSeconds, fileRest, recordSeconds, recordRest;
    splitSeconds(fileTime, fileSeconds, fileRest);
    splitSeconds(recordTime, recordSeconds, recordRest);
    // Example: record 15000000 and file 10000000 both fall in second 1, and the file has no
    // fraction, so they match; file 15000000 against record 10000000 does not match.
    return fileSeconds == recordSeconds && fileRest == 0;
}

std::int64_t AttributeManager::toRecordTime(const struct timespec& modified) {
    // Nanoseconds below a microsecond are dropped: tv_sec 1 with tv_nsec 1999 gives 1000001
    // microseconds, which is 10000010 units plus the epoch offset.
    const std::int64_t us = static_cast<std::int64_t>(modified.tv_sec) * 1000000 + modified.tv_nsec / 1000;
    return us * kUnitsPerMicrosecond + kUuidEpochOffset;
}

std::int64_t AttributeManager::getModifiedTime(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw Poco::FileException("cannot read the time of " + path, std::strerror(errno));
    return toRecordTime(st.st_mtim);
}

struct timespec AttributeManager::toTimespec(std::int64_t modified) {
    std::int64_t seconds, rest;
    splitSeconds(modified - kUuidEpochOffset, seconds, rest);
    struct timespec time;
    time.tv_sec = static_cast<time_t>(seconds);
    // Each remaining unit is 100 nanoseconds.
    time.tv_nsec = static_cast<long>(rest * 100);
    return time;
}

void AttributeManager::setModifiedTime(const std::string& path, std::int64_t modified) {
    struct timespec times[2];
    times[0] = toTimespec(modified);
    times[1] = times[0];
    // With flags 0, a symbolic link at path is followed; the access time gets the same value as
    // the modification time.
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw Poco::FileException("cannot set the time of " + path, std::strerror(errno));
}

} // namespace Sync
} // namespace Quillo
