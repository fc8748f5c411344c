/*
 * FSActivity holds one activity-log entry, built either new or from a stored row, and
 * activityTypeLabel turns its type number into a report label.
 */
#include "store/FSActivity.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>

namespace Quillo {
namespace Sync {

FSActivity::FSActivity() = default;

FSActivity::FSActivity(std::int32_t level_, std::int32_t type_, const std::string& message_,
                       const std::string& fullPath_, const std::string& friendlyName_)
    : level(level_), type(type_), message(message_), fullPath(fullPath_), friendlyName(friendlyName_) {}

FSActivity::FSActivity(std::int32_t itemId_, std::int32_t level_, std::int32_t type_,
                       const std::string& message_, const std::string& fullPath_, const std::string& dateText,
                       const std::string& friendlyName_)
    : level(level_), type(type_), message(message_), fullPath(fullPath_), itemId(itemId_),
      friendlyName(friendlyName_) {
    // The stored text is UTC already, so the zone difference the parser reports is ignored.
    int tzd = 0;
    // The date member is first set to the current time by default construction and is then
    // overwritten here with the stored time.
    Poco::DateTimeParser::parse(Poco::DateTimeFormat::SORTABLE_FORMAT, dateText, date, tzd);
}

const char* activityTypeLabel(std::int32_t type) {
    switch (type) {
    case 2:
        return "Upload";
    case 3:
        return "Conflict";
    case 4:
        return "Delete";
    case 5:
        return "Error";
    // Type 1 has no case of its own and lands here, as do numbers outside 2–5 such as 0 or 7.
    default:
        return "Download";
    }
}

} // namespace Sync
} // namespace Quillo
