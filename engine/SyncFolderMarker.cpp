#include "engine/SyncFolderMarker.h"

#include "store/FSSyncDB.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace Quillo {
namespace Sync {

namespace {

// Settings row that says a marker was written for this database's sync folder.
const char* const kSettingKey = "FSSYNC";
const char* const kSettingName = "FOLDERMARKED";

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

// Anything in the folder but the marker.
bool holdsEntries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (const struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
            std::strcmp(name, SyncFolderMarker::kName) != 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

const char* const SyncFolderMarker::kName = ".quillosync";

bool SyncFolderMarker::isPresent(const std::string& syncFolder) {
    struct stat st;
    return ::stat((syncFolder + "/" + kName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SyncFolderMarker::write(const std::string& syncFolder) {
    try {
        Poco::File folder(syncFolder);
        if (!folder.exists())
            folder.createDirectories();
        std::ofstream out(syncFolder + "/" + kName, std::ios::binary | std::ios::trunc);
        out << "QuilloSync keeps this folder in step with the server. Removing this file stops syncing.\n";
        out.close();
        if (out && isPresent(syncFolder))
            return true;
    } catch (...) {
        // Reported below.
    }
    syncLog().error("Cannot mark the sync folder: " + syncFolder);
    return false;
}

bool SyncFolderMarker::holdsSyncedState(FSSyncDB& db) {
    std::string statusSet;
    db.loadStatusSet(statusSet);
    return !statusSet.empty();
}

void SyncFolderMarker::prepare(const std::string& syncFolder, FSSyncDB& db) {
    const bool marked = db.getConfig(kSettingKey, kSettingName, "") == "1";
    if (isPresent(syncFolder)) {
        if (!marked)
            db.setConfig(kSettingKey, kSettingName, "1");
        return;
    }
    if (!holdsSyncedState(db)) {
        syncLog().trace("Marking the sync folder: " + syncFolder);
    } else if (!marked && holdsEntries(syncFolder)) {
        syncLog().trace("Marking the sync folder of an earlier version: " + syncFolder);
    } else {
        syncLog().error(missingMessage(syncFolder));
        return;
    }
    if (write(syncFolder))
        db.setConfig(kSettingKey, kSettingName, "1");
}

std::string SyncFolderMarker::missingMessage(const std::string& syncFolder) {
    struct stat st;
    if (::stat(syncFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "Sync folder not there: " + syncFolder +
               "; nothing is synced or deleted until it is back or the sync data is reset";
    return "Sync folder " + syncFolder + " is there, but its marker file " + std::string(kName) +
           " is missing, so nothing is synced or deleted: if this is the right folder, make an empty file " +
           kName + " in it to resume syncing, or reset the sync data";
}

} // namespace Sync
} // namespace Quillo
