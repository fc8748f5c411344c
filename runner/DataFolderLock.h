#pragma once

#include <stdexcept>
#include <string>

namespace Quillo {
namespace Sync {

// Thrown when another client process already works on the data folder. what() is a complete
// sentence meant for the user (it names the folder).
class DataFolderInUse : public std::runtime_error {
public:
    explicit DataFolderInUse(const std::string& dataFolder);
    const std::string& dataFolder() const { return m_dataFolder; }

private:
    std::string m_dataFolder;
};

// One client per data folder: two processes on one database and sync folder would share one
// client id, so both would take the server's lock as if they were one. The advisory lock on
// "syncclient.lock" in the data folder belongs to this object's open file; the system drops it
// when the process ends in any way, so a crash never leaves the folder locked.
class DataFolderLock {
public:
    static const char* const FILE_NAME; // "syncclient.lock"

    // Throws DataFolderInUse when another process holds the lock. A lock file that cannot be
    // opened at all (a folder without write access) does not stop the start: the database then
    // reports the folder's trouble itself.
    explicit DataFolderLock(const std::string& dataFolder);
    ~DataFolderLock();

    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace Sync
} // namespace Quillo
