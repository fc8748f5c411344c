#include "engine/FolderCacheActivity.h"

#include "engine/FolderCacheShared.h"

#include <Poco/Logger.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace Quillo {
namespace Sync {

using namespace FolderCache;

bool FolderCacheActivity::permits(const FileFacts& facts, mode_t owner, mode_t group, mode_t other) const {
    if (m_euid == 0)
        return true;
    if (facts.uid == m_euid)
        return (facts.mode & owner) != 0;
    if (std::find(m_groups.begin(), m_groups.end(), facts.gid) != m_groups.end())
        return (facts.mode & group) != 0;
    return (facts.mode & other) != 0;
}

// The status query and the write probe of one name: everything up to the first rule that may
// change the file. Only reads; the verdict says where it stopped.
void FolderCacheActivity::inspect(int dirFd, const std::string& name, const std::string& localPath,
                                  FileFacts& facts) {
    takeStatus(dirFd, name, localPath, facts);
    takeProbe(dirFd, name, localPath, facts);
}

void FolderCacheActivity::takeStatus(int dirFd, const std::string& name, const std::string& localPath,
                                     FileFacts& facts) {
    const int base = dirFd >= 0 ? dirFd : AT_FDCWD;
    const char* at = dirFd >= 0 ? name.c_str() : localPath.c_str();

    facts.verdict = FileFacts::PassOver;
    facts.link = false;
    struct stat st;
    if (::fstatat(base, at, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // vanished since the listing
    if (S_ISLNK(st.st_mode)) {
        facts.link = true;
        if (::fstatat(base, at, &st, 0) != 0)
            return; // a dangling link: nothing exists there
    }
    facts.take(st);
    facts.readAt = clock();
    facts.readSteady = std::chrono::steady_clock::now();
    if (!permits(facts, S_IRUSR, S_IRGRP, S_IROTH))
        return;
    if (!S_ISDIR(facts.mode) && !facts.link) {
        // A pipe, socket or device has no contents to sync, and opening one for the probe could block.
        if (!S_ISREG(facts.mode)) {
            facts.verdict = FileFacts::NotARegularFile;
            return;
        }
        if (!isOfficeDocument(name)) {
            facts.verdict = FileFacts::Stated;
            return;
        }
    }
    facts.verdict = FileFacts::Examined;
}

void FolderCacheActivity::takeProbe(int dirFd, const std::string& name, const std::string& localPath,
                                    FileFacts& facts) {
    if (facts.verdict != FileFacts::Stated)
        return;
    const int base = dirFd >= 0 ? dirFd : AT_FDCWD;
    const char* at = dirFd >= 0 ? name.c_str() : localPath.c_str();
    const int fd = ::openat(base, at, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        facts.verdict = FileFacts::LockedForWriting;
        return;
    }
    ::close(fd);
    facts.verdict = FileFacts::Examined;
}

// The rules up to the decision to record: true when the name is a file to record. Facts already
// taken (by the look-ahead) are used as they are.
bool FolderCacheActivity::examine(int dirFd, const std::string& name, const std::string& relativePath,
                                  const std::string& localPath, FileFacts& facts) {
    Poco::Logger& log = scanLog();
    if (facts.verdict == FileFacts::Unseen)
        inspect(dirFd, name, localPath, facts);
    else if (facts.verdict == FileFacts::Stated)
        takeProbe(dirFd, name, localPath, facts);
    switch (facts.verdict) {
    case FileFacts::Examined:
        break;
    case FileFacts::NotARegularFile:
        log.trace("FCA: Ignoring invalid file: " + relativePath);
        return false;
    case FileFacts::LockedForWriting:
        log.trace("FCA: Ignore file holding exclusive write lock: " + relativePath);
        return false;
    default:
        return false;
    }
    const int base = dirFd >= 0 ? dirFd : AT_FDCWD;
    const char* at = dirFd >= 0 ? name.c_str() : localPath.c_str();
    const bool folder = S_ISDIR(facts.mode);
    // A link's target lies anywhere: its permissions are not ours to change (the link is passed
    // over below anyway).
    if (!facts.link && !permits(facts, S_IWUSR, S_IWGRP, S_IWOTH)) {
        if (::fchmodat(base, at, (facts.mode & 07777) | S_IWUSR, 0) != 0) {
            log.trace("FCA: Ignore: " + relativePath);
            return false;
        }
        facts.mode |= S_IWUSR;
    }
    if (relativePath.size() + 1 > pathLimit(serverOs)) {
        log.trace("FCA: Ignore Path Too Long for Server: " + relativePath);
        return false;
    }
    if (name[0] == '.' || facts.link || facts.size > kLargestFile) {
        log.trace("FCA: Ignoring invalid file: " + relativePath);
        return false;
    }
    return !folder;
}

} // namespace Sync
} // namespace Quillo
