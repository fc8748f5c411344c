#pragma once

#include <string>

namespace Quillo {
namespace Sync {

class FSSyncDB;

// A folder the server deleted that stays on disk because it still holds something of the user's
// that never reached the server (a conflict copy, a hidden entry). Its record is a tombstone, and
// it stays deleted while that very folder is there: only something recorded in it brings it back.
// A folder made at its path later is another folder, the user's new one, and is synced as such.
// The database remembers which folder was kept (its device, inode and birth time) by its path.
class KeptFolder {
public:
    // Remembers the folder `name` of the open folder `parentFd` as the one kept at `fullPath`.
    static void remember(FSSyncDB& db, const std::string& fullPath, int parentFd, const std::string& name);
    // Whether the folder `name` of `parentFd` is the one kept at `fullPath`; true also when a folder
    // was kept there and the one there cannot be looked at.
    static bool isKept(FSSyncDB& db, const std::string& fullPath, int parentFd, const std::string& name);
};

} // namespace Sync
} // namespace Quillo
