/*
 * Works on files through descriptors of open folders (FolderHandle) rather than through full
 * paths, and throws Poco::FileException with the system's error text on failure. openFolder opens
 * a base folder. openBelow walks a relative path one name at a time, never following a link and
 * refusing "." and "..", and can create missing folders with tightened permissions. The other
 * functions act on a single name inside a held folder. lookInto records each entry's device, inode
 * and kind, and removeSeen and removeIfSame later delete only entries that still match that
 * record. moveAt renames, and copies through a hidden part file when the rename crosses file
 * systems.
 */
#include "engine/BeneathFolder.h"

#include "engine/AttributeManager.h"

#include <Poco/Exception.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Quillo {
namespace Sync {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name, int error) {
    throw Poco::FileException(what + " " + name, std::strerror(error));
}

int openFolderAt(int folder, const std::string& name) {
    // O_NOFOLLOW makes a link at the name fail instead of being opened, and O_DIRECTORY refuses
    // anything that is not a folder.
    return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The process's umask, read without changing it (umask() would change it for every thread for a
// moment); 022 where the kernel does not tell.
mode_t processUmask() {
    static const mode_t mask = [] {
        mode_t value = 022;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "Umask:") == 0) {
                // The field is read as octal, for example "Umask:\t0027" gives 027; the value is
                // computed once on first use and then kept.
                value = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
                break;
            }
        return value;
    }();
    return mask;
}

// The permission rule of the sync folder's contents, for a status.
mode_t tightened(const struct stat& st) {
    // Example: a folder at 0777 gains owner rights and loses group and other write, giving 0755; a
    // file at 0444 becomes 0644.
    mode_t mode = st.st_mode & 07777;
    mode |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode))
        mode |= S_IXUSR;
    return mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
}

void tightenOpen(int fd) {
    struct stat st;
    // fchmod runs only when the mode would actually change, and its result is ignored.
    if (::fstat(fd, &st) == 0 && tightened(st) != (st.st_mode & 07777))
        ::fchmod(fd, tightened(st)); // a mode we may not change leaves the contents as they are
}

void copyBytes(int from, int to, const std::string& name) {
    char buffer[65536];
    for (;;) {
        // A read interrupted by a signal is retried, and a short write is continued from where it
        // stopped, until the source reports end of file.
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read", name, errno);
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                fail("cannot write the copy of", name, errno);
            }
            done += put;
        }
    }
}

// A descriptor of a file, closed at the end of its scope.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // A value of -1 means there is nothing to close, which lets copyAcross close the target itself
    // and check the result.
    int fd;
};

// The copy of moveAt across file systems: the part file is made anew (never through a link left
// at its name), filled, given the source's permissions and time, and renamed onto the target.
void copyAcross(const FolderHandle& from, const std::string& fromName, const FolderHandle& to,
                const std::string& toName, const std::string& partSuffix) {
    // A link at the source name is refused rather than copied through.
    const OpenFile source(::openat(from.fd(), fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (source.fd < 0)
        fail("cannot open", fromName, errno);
    const std::string part = "." + toName + partSuffix;
    ::unlinkat(to.fd(), part.c_str(), 0); // a part file an earlier cut-off copy left
    OpenFile target(
        ::openat(to.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.fd < 0)
        fail("cannot create", part, errno);
    try {
        copyBytes(source.fd, target.fd, fromName);
        struct stat st;
        if (::fstat(source.fd, &st) != 0)
            fail("cannot read the status of", fromName, errno);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        // Mode and times are applied while the file is still open, before the rename makes it
        // visible under the target name.
        if (::fchmod(target.fd, st.st_mode & 07777) != 0 || ::futimens(target.fd, times) != 0)
            fail("cannot keep the status of", fromName, errno);
        const int closed = ::close(target.fd);
        target.fd = -1;
        // A failed close is treated as a failed write, because delayed write errors can surface
        // there.
        if (closed != 0)
            fail("cannot write the copy of", fromName, errno);
        // Both names are in the same folder, so the finished copy replaces the target in one step.
        if (::renameat(to.fd(), part.c_str(), to.fd(), toName.c_str()) != 0)
            fail("cannot move " + part + " to", toName, errno);
    } catch (...) {
        ::unlinkat(to.fd(), part.c_str(), 0);
        // Any failure removes the part file and rethrows, and the source stays in place.
        throw;
    }
    // The source is removed only after the copy is in place under its new name.
    if (::unlinkat(from.fd(), fromName.c_str(), 0) != 0)
        fail("cannot remove", fromName, errno);
}

} // namespace

FolderHandle::~FolderHandle() {
    if (m_fd >= 0)
        ::close(m_fd);
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : m_fd(other.m_fd) {
    other.m_fd = -1;
}

// The self-move check keeps a handle from closing its own descriptor.
FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FolderHandle openFolder(const std::string& path) {
    // Unlike every later step, this open has no O_NOFOLLOW, so the base path itself may pass
    // through links.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open the folder", path, errno);
    return FolderHandle(fd);
}

FolderHandle openBelow(const FolderHandle& base, const std::string& relative, bool create) {
    // The base is duplicated so the returned handle is independent of it; an empty relative path
    // returns just this duplicate.
    FolderHandle current(::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0));
    if (current.fd() < 0)
        fail("cannot open the folder", relative, errno);
    std::string::size_type begin = 0;
    while (begin < relative.size()) {
        std::string::size_type end = relative.find('/', begin);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(begin, end - begin);
        // Example: "a//b" and "/a" yield an empty name, and "a/../b" yields "..", so each is
        // refused with EINVAL; a trailing slash ends the loop without an empty name.
        if (name.empty() || name == "." || name == "..")
            fail("not a name below the folder:", relative, EINVAL);
        int next = openFolderAt(current.fd(), name);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means the folder appeared since the failed open, so it is opened again; if a
            // link or file appeared instead, that open fails and the walk throws.
            if (::mkdirat(current.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
                fail("cannot create the folder", relative.substr(0, end), errno);
            next = openFolderAt(current.fd(), name);
            if (next >= 0)
                tightenOpen(next);
        }
        if (next < 0)
            fail("cannot open the folder", relative.substr(0, end), errno);
        current = FolderHandle(next);
        begin = end + 1;
    }
    return current;
}

bool statAt(const FolderHandle& folder, const std::string& name, struct stat& st) {
    // Links are described as links, not followed; a missing name gives false, and any other error
    // throws.
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fail("cannot read the status of", name, errno);
}

std::vector<std::string> listAt(const FolderHandle& folder) {
    // A descriptor of its own, so that reading the entries moves no position of the folder's.
    const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot list the folder", ".", errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        fail("cannot list the folder", ".", error);
    }
    std::vector<std::string> names;
    // errno is reset before every readdir so that a null result can be told apart: end of the
    // listing or a read error.
    errno = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        fail("cannot list the folder", ".", error);
    return names;
}

void removeAt(const FolderHandle& folder, const std::string& name) {
    struct stat st;
    if (!statAt(folder, name, st))
        fail("cannot remove", name, ENOENT);
    // A link to a folder is not a folder here, so it is unlinked as a link and its target is left
    // alone; a real folder is emptied depth-first and then removed.
    if (S_ISDIR(st.st_mode)) {
        const int fd = openFolderAt(folder.fd(), name);
        if (fd < 0)
            fail("cannot open the folder", name, errno);
        const FolderHandle inner(fd);
        for (const std::string& entry : listAt(inner))
            removeAt(inner, entry);
        if (::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) != 0)
            fail("cannot remove the folder", name, errno);
        return;
    }
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0)
        fail("cannot remove", name, errno);
}

std::vector<SeenEntry> lookInto(const FolderHandle& folder) {
    std::vector<SeenEntry> seen;
    for (std::string& name : listAt(folder)) {
        struct stat st;
        // An entry that vanished between the listing and the status query is left out.
        if (statAt(folder, name, st))
            seen.push_back(SeenEntry{std::move(name), st.st_dev, st.st_ino, st.st_mode & S_IFMT});
    }
    return seen;
}

namespace {

bool sameFile(const struct stat& st, dev_t device, ino_t inode, mode_t kind) {
    return st.st_dev == device && st.st_ino == inode && (st.st_mode & S_IFMT) == kind;
}

} // namespace

bool removeIfSame(const FolderHandle& folder, const std::string& name, const struct stat& seen) {
    struct stat st;
    // Returns false without removing anything when the name is gone, now names another file, or is
    // a folder.
    if (!statAt(folder, name, st) || !sameFile(st, seen.st_dev, seen.st_ino, seen.st_mode & S_IFMT) ||
        S_ISDIR(st.st_mode))
        return false;
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0)
        fail("cannot remove", name, errno);
    return true;
}

bool removeSeen(const FolderHandle& parent, const std::string& name, const FolderHandle& folder,
                const std::vector<SeenEntry>& seen, std::string& keeper) {
    keeper.clear();
    for (const SeenEntry& entry : seen) {
        struct stat st;
        // Entries removed before a replaced entry is found stay removed, and the scan stops at
        // that entry, naming it in keeper.
        if (!statAt(folder, entry.name, st))
            continue; // gone by itself meanwhile
        if (!sameFile(st, entry.device, entry.inode, entry.kind)) {
            keeper = entry.name;
            return false;
        }
        removeAt(folder, entry.name);
    }
    struct stat self, there;
    if (::fstat(folder.fd(), &self) != 0)
        fail("cannot read the status of the folder", name, errno);
    // The parent's name is checked against the descriptor held for this folder, so a folder
    // swapped in at the name is not removed.
    if (!statAt(parent, name, there) || !sameFile(there, self.st_dev, self.st_ino, S_IFDIR)) {
        keeper = name; // another folder took its place: that one was never looked into
        return false;
    }
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        fail("cannot remove the folder", name, errno);
    const std::vector<std::string> left = listAt(folder);
    if (!left.empty())
        keeper = left.front();
    return false;
}

void moveAt(const FolderHandle& from, const std::string& fromName, const FolderHandle& to,
            const std::string& toName, const std::string& partSuffix) {
    if (::renameat(from.fd(), fromName.c_str(), to.fd(), toName.c_str()) == 0)
        return;
    // Only a move across file systems falls back to copying; any other failure throws.
    if (errno != EXDEV)
        fail("cannot move " + fromName + " to", toName, errno);
    copyAcross(from, fromName, to, toName, partSuffix);
}

void setModifiedTimeAt(const FolderHandle& folder, const std::string& name, std::int64_t modified) {
    struct timespec times[2];
    times[0] = AttributeManager::toTimespec(modified);
    times[1] = times[0];
    // With AT_SYMLINK_NOFOLLOW, a link at the name gets its own times set, not those of its
    // target.
    if (::utimensat(folder.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail("cannot set the time of", name, errno);
}

std::int64_t modifiedTimeAt(const FolderHandle& folder, const std::string& name) {
    struct stat st;
    if (!statAt(folder, name, st))
        fail("cannot read the time of", name, ENOENT);
    return AttributeManager::toRecordTime(st.st_mtim);
}

void setSyncFolderPermissionsAt(const FolderHandle& folder, const std::string& name) {
    struct stat st;
    if (!statAt(folder, name, st) || S_ISLNK(st.st_mode))
        return;
    const bool executable = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0;
    // Example with umask 002: a plain file gets 0664, and tightening then gives 0644; a folder
    // gets 0775 and then 0755.
    st.st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | ((executable ? 0777 : 0666) & ~processUmask());
    // Never through a link: a link put at the name since is refused, not followed.
    ::fchmodat(folder.fd(), name.c_str(), tightened(st), AT_SYMLINK_NOFOLLOW);
}

bool sameContentsAt(const FolderHandle& folderA, const std::string& nameA, const FolderHandle& folderB,
                    const std::string& nameB) {
    const int a = ::openat(folderA.fd(), nameA.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (a < 0)
        return false;
    const int b = ::openat(folderB.fd(), nameB.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (b < 0) {
        ::close(a);
        return false;
    }
    bool same = false;
    struct stat stA, stB;
    // Gives false when either side cannot be opened, is not a regular file, or differs in size,
    // and closes both descriptors on every path.
    if (::fstat(a, &stA) == 0 && ::fstat(b, &stB) == 0 && S_ISREG(stA.st_mode) && S_ISREG(stB.st_mode) &&
        stA.st_size == stB.st_size) {
        static const std::size_t kChunk = 65536;
        std::vector<char> bufferA(kChunk), bufferB(kChunk);
        for (;;) {
            // Regular files give whole reads until their end.
            const ssize_t gotA = ::read(a, bufferA.data(), kChunk);
            const ssize_t gotB = ::read(b, bufferB.data(), kChunk);
            // A read error, a length mismatch or differing bytes ends the loop with false, and
            // reaching end of file on both at once gives true.
            if (gotA < 0 || gotA != gotB ||
                std::memcmp(bufferA.data(), bufferB.data(), static_cast<std::size_t>(gotA)) != 0)
                break;
            if (gotA == 0) {
                same = true;
                break;
            }
        }
    }
    ::close(a);
    ::close(b);
    return same;
}

} // namespace Sync
} // namespace Quillo
