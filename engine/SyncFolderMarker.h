#pragma once

#include <string>

namespace Quillo {
namespace Sync {

class FSSyncDB;

// A hidden file of the client's own in the sync folder. It tells the folder the database describes
// from an empty folder standing in its place (a file system that is not mounted, a folder moved
// away): without it, every file the database knows would look deleted, and the deletions would
// reach the server and every other client. Hidden names are never synced, so it stays local.
class SyncFolderMarker {
public:
    static const char* const kName; // ".quillosync"

    // Whether the marker is a file of the sync folder; a link at its name is not the marker, and
    // is never followed.
    static bool isPresent(const std::string& syncFolder);
    // Makes the marker when none is there, making the sync folder first when it is missing; true
    // when the marker is there afterwards. A link or anything else at its name is left as it is,
    // never written through: false, with the line that says what stands there.
    static bool write(const std::string& syncFolder);
    // Whether the database remembers a synced state (its status set is not empty): a sync folder
    // without the marker is then a folder that is not there, not a first start.
    static bool holdsSyncedState(FSSyncDB& db);
    // At the start of syncing: marks the folder when the database has nothing synced yet (a first
    // start, or one after the sync data was reset), and the folder of a database that an earlier
    // version of the client synced without a marker when that folder holds anything. Otherwise
    // leaves a missing folder and a missing marker as they are, so that nothing is deleted.
    static void prepare(const std::string& syncFolder, FSSyncDB& db);
    // The line that tells the user why nothing is synced and how to go on: the folder is not there,
    // it is there without its marker (then an empty marker resumes, when it is the right folder),
    // or a link or something else than a file stands at the marker's name.
    static std::string missingMessage(const std::string& syncFolder);
};

} // namespace Sync
} // namespace Quillo
