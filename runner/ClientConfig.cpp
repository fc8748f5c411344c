/*
 * Works out where the client keeps its data from a configuration file in the home folder, and
 * creates that folder when it is missing. resolveDataFolder reads the file through
 * readClientConfig, which swallows every exception and leaves an empty row on failure. It then
 * adds the "DEFAULT" data-folder value where none was read, and maps the value to a folder with
 * folderFromConfigValue.
 */
#include "runner/ClientConfig.h"

#include "basekit/Util.h"
#include "basekit/VariantField.h"
#include "engine/OwnerOnly.h"

#include <Poco/File.h>

namespace Quillo {
namespace Sync {

const char* const CLIENT_CONFIG_FILE = "syncclientconfig.xml";
const char* const CONFIG_DATA_LOCATION = "syncclientlocation";
const char* const CONFIG_SYNC_LOCATION = "syncfolderlocation";
const char* const CONFIG_DEFAULT_LOCATION = "DEFAULT";

std::string clientConfigPath() {
    return Quillo::Util::addEndingSeparator(Quillo::Util::getUserHomePath()) + CLIENT_CONFIG_FILE;
}

std::string defaultDataFolder() {
    return Quillo::Util::addEndingSeparator(Quillo::Util::getUserHomePath()) + "QuilloSyncData" + "/" +
           "client";
}

std::string defaultSyncFolder() {
    return Quillo::Util::addEndingSeparator(Quillo::Util::getUserHomePath()) + "QuilloSync";
}

bool readClientConfig(const std::string& path, Quillo::VariantRow& row) {
    // A damaged file is treated like a missing one, so start-up recreates it instead of failing.
    try {
        if (row.read(path))
            return true;
    } catch (...) {
    }
    row.clear();
    return false;
}

std::string folderFromConfigValue(const std::string& value, const std::string& defaultFolder) {
    // Only an exact match picks the default: "default" or " DEFAULT" is used as a folder name as
    // it stands.
    if (value.empty() || value == CONFIG_DEFAULT_LOCATION)
        return defaultFolder;
    return value;
}

std::string resolveDataFolder() {
    const std::string configPath = clientConfigPath();
    Quillo::VariantRow row;
    if (!readClientConfig(configPath, row)) {
        // After a failed read the row is empty, so the file is rewritten holding this one field
        // alone.
        row[CONFIG_DATA_LOCATION] = Quillo::VariantField(CONFIG_DEFAULT_LOCATION);
        row.write(configPath);
    }
    // A readable file without the key keeps its other fields; the key is added and the whole row
    // written back.
    if (!row.hasField(CONFIG_DATA_LOCATION)) {
        row[CONFIG_DATA_LOCATION] = Quillo::VariantField(CONFIG_DEFAULT_LOCATION);
        row.write(configPath);
    }
    return folderFromConfigValue(row[CONFIG_DATA_LOCATION].getString(), defaultDataFolder());
}

bool createDataFolder(const std::string& path) {
    try {
        // Anything already at the path counts as success, and its permissions are left as they
        // are.
        if (Poco::File(path).exists())
            return true;
    } catch (...) {
        return false;
    }
    return makeOwnerOnlyFolder(path);
}

} // namespace Sync
} // namespace Quillo
