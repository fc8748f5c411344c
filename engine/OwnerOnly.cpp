#include "engine/OwnerOnly.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quillo {
namespace Sync {

bool makeOwnerOnlyFolder(const std::string& path) {
    if (path.empty())
        return false;
    // Each component in turn, so that every folder made here gets 0700 (the umask can only take
    // more away).
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            break;
    }
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

void restrictOpen(int fd) {
    struct stat info;
    if (::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) &&
        (info.st_mode & 077) != 0) {
        if (::fchmod(fd, info.st_mode & 07700) != 0) {
            // Not the owner: nothing this process may change.
        }
    }
}

} // namespace

void restrictToOwner(const std::string& path) {
    // Opened without following a link, and changed through the descriptor: a link put in the
    // file's place never passes the change on to what it points to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    restrictOpen(fd);
    ::close(fd);
}

void restrictFolderToOwner(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    restrictOpen(fd);
    ::close(fd);
}

int openOwnerOnlyFile(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0)
        restrictOpen(fd);
    return fd;
}

} // namespace Sync
} // namespace Quillo
