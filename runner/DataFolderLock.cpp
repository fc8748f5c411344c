#include "runner/DataFolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quillo {
namespace Sync {

const char* const DataFolderLock::FILE_NAME = "syncclient.lock";

DataFolderInUse::DataFolderInUse(const std::string& dataFolder)
    : std::runtime_error("Another Quillo Sync client is already running with the data folder " + dataFolder +
                         ". Only one client can use a data folder at a time: stop the other one first."),
      m_dataFolder(dataFolder) {}

DataFolderLock::DataFolderLock(const std::string& dataFolder) {
    const std::string path = dataFolder + "/" + FILE_NAME;
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return;
    // A lock file from before keeps the mode it was made with; it is the user's alone like the
    // rest of the data folder.
    struct stat info;
    if (::fstat(m_fd, &info) == 0 && (info.st_mode & 077) != 0 && ::fchmod(m_fd, info.st_mode & 07700) != 0) {
        // Not the owner's file: the lock works all the same.
    }
    int rc;
    do {
        rc = ::flock(m_fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool held = errno == EWOULDBLOCK;
        ::close(m_fd);
        m_fd = -1;
        if (held)
            throw DataFolderInUse(dataFolder);
    }
}

DataFolderLock::~DataFolderLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace Sync
} // namespace Quillo
