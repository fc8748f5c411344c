#include "engine/AttributeManager.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <sstream>

namespace Quillo {
namespace Sync {

namespace {

const std::int64_t kUnitsPerSecond = 10000000; // 100-nanosecond units

// Whole seconds and the rest, rounding towards minus infinity so that a time before the epoch
// of the unit (never seen in practice) splits the same way.
void splitSeconds(std::int64_t value, std::int64_t& seconds, std::int64_t& rest) {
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

bool AttributeManager::isSameModifiedTime(std::int64_t a, std::int64_t b) {
    if (a == b)
        return true;
    const std::uint64_t diff = a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                                     : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    Poco::Logger& logger = Poco::Logger::get("AttributeManager");
    if (logger.trace()) {
        std::ostringstream line;
        line << "TS : " << a << " | " << b << " | DIFF " << diff / 1000000;
        logger.trace(line.str());
    }
    std::int64_t secondsA, restA, secondsB, restB;
    splitSeconds(a, secondsA, restA);
    splitSeconds(b, secondsB, restB);
    return secondsA == secondsB && (restA == 0 || restB == 0);
}

} // namespace Sync
} // namespace Quillo
