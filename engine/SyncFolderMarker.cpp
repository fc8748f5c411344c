/*
 * Keeps a marker file in the sync folder so that a folder the client has synced can be told apart
 * from an empty or swapped one. prepare decides at start-up, using the database's status set and a
 * settings flag. A marker that is already there sets the flag. Otherwise the marker is written
 * when there is no synced state yet, or when there is state but no flag and the folder holds
 * entries. In every other case prepare only logs why. The marker is only ever made new and looked
 * at through the folder's descriptor without following links.
 */
#include "engine/SyncFolderMarker.h"

#include "store/FSSyncDB.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    // A folder that cannot be opened counts as holding nothing.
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

const char* const kContent =
    "QuilloSync keeps this folder in step with the server. Removing this file stops syncing.\n";

// What stands at the marker's name, looked at through the sync folder's descriptor without
// following a link: a link there is reported, never taken for the marker or written through.
enum class MarkerState { Present, Missing, Link, NotAFile, NoFolder };

MarkerState markerState(const std::string& syncFolder) {
    // O_PATH opens the folder only as a reference for fstatat.
    const int folder = ::open(syncFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return MarkerState::NoFolder;
    struct stat st;
    const int got = ::fstatat(folder, SyncFolderMarker::kName, &st, AT_SYMLINK_NOFOLLOW);
    ::close(folder);
    // Any failure here is reported as Missing, not only a name that is absent.
    if (got != 0)
        return MarkerState::Missing;
    if (S_ISLNK(st.st_mode))
        return MarkerState::Link;
    return S_ISREG(st.st_mode) ? MarkerState::Present : MarkerState::NotAFile;
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR)
            continue;
        // A write of zero bytes ends as a failure, so the loop cannot spin forever.
        if (put <= 0)
            return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// Makes the marker anew in the open sync folder. Only a new file is written: whatever stands at
// the name already (a link included) is left as it is.
bool createMarker(int folder) {
    // O_EXCL fails when anything, a link included, already stands at the name, so an existing
    // entry is never overwritten.
    const int fd =
        ::openat(folder, SyncFolderMarker::kName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, kContent, std::strlen(kContent));
    // A failing close is also a failure, even when every byte went out.
    return ::close(fd) == 0 && written;
}

} // namespace

const char* const SyncFolderMarker::kName = ".quillosync";

bool SyncFolderMarker::isPresent(const std::string& syncFolder) {
    return markerState(syncFolder) == MarkerState::Present;
}

bool SyncFolderMarker::write(const std::string& syncFolder) {
    try {
        Poco::File folder(syncFolder);
        if (!folder.exists())
            folder.createDirectories();
        const int fd = ::open(syncFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            const bool created = createMarker(fd);
            ::close(fd);
            // When createMarker failed because a marker already exists, a regular file there still
            // counts as success.
            if (created || isPresent(syncFolder))
                return true;
        }
    } catch (...) {
        // Reported below.
    }
    // The name is looked at again so that a link or non-file there gets the detailed message.
    const MarkerState state = markerState(syncFolder);
    if (state == MarkerState::Link || state == MarkerState::NotAFile)
        syncLog().error(missingMessage(syncFolder));
    else
        syncLog().error("Cannot mark the sync folder: " + syncFolder);
    return false;
}

bool SyncFolderMarker::holdsSyncedState(FSSyncDB& db) {
    std::string statusSet;
    db.loadStatusSet(statusSet);
    // Any non-empty status set counts as synced state.
    return !statusSet.empty();
}

void SyncFolderMarker::prepare(const std::string& syncFolder, FSSyncDB& db) {
    // The flag is set only after a marker was seen or written, so "1" with no marker means a
    // marker was there before.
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
        // This covers state with the flag set, or state with an empty or unreadable folder.
        // Nothing is written, so the folder stays unmarked.
        syncLog().error(missingMessage(syncFolder));
        return;
    }
    // On failure the flag stays unset, and the next prepare tries again.
    if (write(syncFolder))
        db.setConfig(kSettingKey, kSettingName, "1");
}

std::string SyncFolderMarker::missingMessage(const std::string& syncFolder) {
    const MarkerState state = markerState(syncFolder);
    // The text follows what stands at the marker's name at this moment, so it can differ from the
    // state write saw.
    if (state == MarkerState::NoFolder)
        return "Sync folder not there: " + syncFolder +
               "; nothing is synced or deleted until it is back or the sync data is reset";
    const std::string there = "Sync folder " + syncFolder + " is there, but its marker file " + kName;
    const std::string resume = " to resume syncing, or reset the sync data";
    if (state == MarkerState::Link)
        return there +
               " is a link, which is never followed, so nothing is synced or deleted: replace it by an " +
               "empty file " + kName + resume;
    if (state == MarkerState::NotAFile)
        return there + " is not a file, so nothing is synced or deleted: replace it by an empty file " +
               kName + resume;
    return there +
           " is missing, so nothing is synced or deleted: if this is the right folder, make an empty " +
           "file " + kName + " in it" + resume;
}

} // namespace Sync
} // namespace Quillo
