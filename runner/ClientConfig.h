#pragma once

#include "basekit/VariantRow.h"

#include <string>

namespace Quillo {
namespace Sync {

// The client configuration file "syncclientconfig.xml" in the home folder: a row of text fields
// naming the data folder ("syncclientlocation") and the sync folder ("syncfolderlocation").
// An empty value or exactly "DEFAULT" selects the built-in folder; any other value is used as
// it is (a relative path resolves against the working folder).
extern const char* const CLIENT_CONFIG_FILE;      // "syncclientconfig.xml"
extern const char* const CONFIG_DATA_LOCATION;    // "syncclientlocation"
extern const char* const CONFIG_SYNC_LOCATION;    // "syncfolderlocation"
extern const char* const CONFIG_DEFAULT_LOCATION; // "DEFAULT"

// Home folder (with its trailing "/") + "syncclientconfig.xml".
std::string clientConfigPath();
// Home + "QuilloSyncData/client" and home + "QuilloSync".
std::string defaultDataFolder();
std::string defaultSyncFolder();

// False, with an empty row, when the file is missing, unreadable or malformed; never throws.
bool readClientConfig(const std::string& path, Quillo::VariantRow& row);
// The folder a configuration value selects, by the value rule above.
std::string folderFromConfigValue(const std::string& value, const std::string& defaultFolder);

// The data folder as start-up finds it: the configuration file's "syncclientlocation", which
// is set to "DEFAULT" (and the file written) when the file cannot be read or lacks the key.
std::string resolveDataFolder();
// Creates the data folder with its missing parents, each made one readable by the user alone
// (0700); true when it exists afterwards.
bool createDataFolder(const std::string& path);

} // namespace Sync
} // namespace Quillo
