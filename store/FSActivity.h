#pragma once

#include <Poco/DateTime.h>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Quillo {
namespace Sync {

// One entry of the activity log: something the sync engine did to one file or folder.
// Types: 1 received, 2 sent, 3 conflict copy, 4 deleted locally, 5 an error (a folder that could
// not be made, a record the server refused).
class FSActivity {
public:
    FSActivity();
    // A new entry, dated now (UTC), not yet stored (itemId 0).
    FSActivity(std::int32_t level, std::int32_t type, const std::string& message, const std::string& fullPath,
               const std::string& friendlyName);
    // An entry read back from the database; dateText is UTC in the sortable form
    // "YYYY-MM-DD HH:MM:SS". Throws Poco::SyntaxException for a text that does not parse.
    FSActivity(std::int32_t itemId, std::int32_t level, std::int32_t type, const std::string& message,
               const std::string& fullPath, const std::string& dateText, const std::string& friendlyName);

    Poco::DateTime date; // UTC
    std::int32_t level = 0;
    std::int32_t type = 0;
    std::string message;
    std::string fullPath;
    std::int32_t itemId = 0;
    std::string friendlyName;
};

typedef boost::shared_ptr<FSActivity> FSActivityPtr;
typedef std::vector<FSActivityPtr> FSActivityList;

// The label the activity viewer and the report give a type; unknown types read as "Download".
const char* activityTypeLabel(std::int32_t type);

} // namespace Sync
} // namespace Quillo
