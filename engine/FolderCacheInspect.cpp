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

bool FolderCacheActivity::permits(const struct stat& st, mode_t owner, mode_t group, mode_t other) const {
    if (m_euid == 0)
        return true;
    if (st.st_uid == m_euid)
        return (st.st_mode & owner) != 0;
    if (std::find(m_groups.begin(), m_groups.end(), st.st_gid) != m_groups.end())
        return (st.st_mode & group) != 0;
    return (st.st_mode & other) != 0;
}

void FolderCacheActivity::takeStatus(int dirFd, const std::string& name, FileFacts& facts) {
    facts.verdict = FileFacts::PassOver;
    facts.link = false;
    struct stat st;
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // vanished since the listing, or its folder with it
    // A link is judged as the link itself: where it points is never looked at.
    facts.link = S_ISLNK(st.st_mode);
    facts.take(st);
    facts.tooRecent = tooRecentToTrust(facts.modified, clock());
    facts.readSteady = std::chrono::steady_clock::now();
    facts.writable = permits(st, S_IWUSR, S_IWGRP, S_IWOTH);
    if (!permits(st, S_IRUSR, S_IRGRP, S_IROTH))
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

// The probe opens the name itself: a link put in the file's place since its status was read fails
// it (and is found as a link by the next scan), and a pipe or device put there is not waited for.
void FolderCacheActivity::takeProbe(int dirFd, const std::string& name, FileFacts& facts) {
    if (facts.verdict != FileFacts::Stated)
        return;
    if (dirFd < 0) {
        facts.verdict = FileFacts::PassOver; // its folder cannot be opened any more
        return;
    }
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        facts.verdict = FileFacts::LockedForWriting;
        return;
    }
    ::close(fd);
    facts.verdict = FileFacts::Examined;
}

namespace {

// Makes the entry writable by its owner through a descriptor of the entry itself, while it is
// still the file whose status was read: never through a link, never another file put in its place.
bool makeWritable(int dirFd, const std::string& name, bool folder, dev_t device, ino_t inode) {
    if (dirFd < 0)
        return false;
    const int fd =
        ::openat(dirFd, name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    struct stat st;
    const bool done = ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode &&
                      ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0;
    ::close(fd);
    return done;
}

} // namespace

// The rules up to the decision to record: true when the name is a file to record. Facts already
// taken (by the look-ahead) are used as they are; the folder is opened only when a step still
// needs it.
bool FolderCacheActivity::examine(ScanFolder& folder, const std::string& name,
                                  const std::string& relativePath, FileFacts& facts) {
    // Runs for every file the pass reaches: the logger, whose look-up takes a lock, is asked for
    // only when there is a line to write.
    if (facts.verdict == FileFacts::Unseen)
        takeStatus(folder.fd(), name, facts);
    if (facts.verdict == FileFacts::Stated)
        takeProbe(folder.fd(), name, facts);
    switch (facts.verdict) {
    case FileFacts::Examined:
        break;
    case FileFacts::NotARegularFile:
        scanLog().trace("FCA: Ignoring invalid file: " + relativePath);
        return false;
    case FileFacts::LockedForWriting:
        scanLog().trace("FCA: Ignore file holding exclusive write lock: " + relativePath);
        return false;
    default:
        return false;
    }
    const bool isFolder = S_ISDIR(facts.mode);
    // A link's permissions are not ours to change (the link is passed over below anyway).
    if (!facts.link && !facts.writable) {
        if (!makeWritable(folder.fd(), name, isFolder, facts.device, facts.inode)) {
            scanLog().trace("FCA: Ignore: " + relativePath);
            return false;
        }
        facts.mode |= S_IWUSR;
        facts.writable = true;
    }
    if (relativePath.size() + 1 > pathLimit(serverOs)) {
        scanLog().trace("FCA: Ignore Path Too Long for Server: " + relativePath);
        return false;
    }
    if (name[0] == '.' || facts.link || facts.size > kLargestFile) {
        scanLog().trace("FCA: Ignoring invalid file: " + relativePath);
        return false;
    }
    return !isFolder;
}

} // namespace Sync
} // namespace Quillo
