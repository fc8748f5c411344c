#include "engine/FolderCacheActivity.h"

#include "engine/FolderCacheShared.h"

#include <Poco/Logger.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace Quillo {
namespace Sync {

namespace FolderCache {

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder at `fullPath` below `rootFd` with no link on the way: one openat2 call where the
// kernel has it, else one name at a time.
int openFolderBeneath(int rootFd, const std::string& fullPath) {
    static std::atomic<bool> withoutOpenat2{false};
    if (!withoutOpenat2.load(std::memory_order_relaxed)) {
        struct open_how how;
        std::memset(&how, 0, sizeof how);
        how.flags = kFolderFlags;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long fd = ::syscall(SYS_openat2, rootFd, fullPath.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return static_cast<int>(fd);
        withoutOpenat2.store(true, std::memory_order_relaxed); // an older kernel, or a filter refuses it
    }
    int current = rootFd;
    std::string::size_type begin = 0;
    while (begin <= fullPath.size()) {
        std::string::size_type end = fullPath.find('/', begin);
        if (end == std::string::npos)
            end = fullPath.size();
        const int next = ::openat(current, fullPath.substr(begin, end - begin).c_str(), kFolderFlags);
        const int error = errno;
        if (current != rootFd)
            ::close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
        begin = end + 1;
    }
    return current;
}

} // namespace

ScanFolder::~ScanFolder() {
    if (m_fd >= 0 && m_fd != m_rootFd)
        ::close(m_fd);
}

int ScanFolder::fd() {
    if (m_fd == kUnopened) {
        if (m_rootFd < 0)
            m_fd = -1;
        else if (m_fullPath.empty())
            m_fd = m_rootFd;
        else
            m_fd = openFolderBeneath(m_rootFd, m_fullPath);
    }
    return m_fd;
}

} // namespace FolderCache

using namespace FolderCache;

namespace {

// The names of an open folder, as listFolder gives them, read straight from the descriptor.
bool listDescriptor(int fd, std::vector<ListedName>& names) {
    struct Record {
        ino64_t ino;
        off64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    names.clear();
    alignas(8) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const Record* record = reinterpret_cast<const Record*>(buffer + at);
            at += record->length;
            const char* name = record->name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            names.push_back(ListedName{name, record->type});
        }
    }
}

} // namespace

bool FolderCacheActivity::listFolder(const std::string& localPath, std::vector<ListedName>& names) {
    names.clear();
    DIR* dir = ::opendir(localPath.c_str());
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        names.push_back(ListedName{name, entry->d_type});
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

void FolderCacheActivity::loadFolderList(const std::string& name, const std::string& parent,
                                         const std::string& fullPath, const std::string& localPath) {
    startWalk(name, parent, fullPath, localPath);
    while (walkStep()) {
    }
}

void FolderCacheActivity::startWalk(const std::string& name, const std::string& parent,
                                    const std::string& fullPath, const std::string& localPath) {
    m_stack.clear();
    m_walked.clear();
    m_walkEnded = true;
    if (m_activity.isStopped())
        return;
    // With the default listing and the sync folder's descriptor at hand, each folder is opened
    // once, by its path below that descriptor, and listed and looked into through its own.
    typedef bool (*ListFunction)(const std::string&, std::vector<ListedName>&);
    const ListFunction* current = lister.target<ListFunction>();
    m_byDescriptor =
        m_rootFd >= 0 && localPath == rootPath && current && *current == &FolderCacheActivity::listFolder;

    // Links to folders are not followed: the client never writes through a link either, and one
    // that leads to a folder holding the sync folder (or the home folder) would publish all of it.
    // Each real folder is walked once, so that a mount that shows a folder inside itself ends too.
    struct stat st;
    if (::stat(localPath.c_str(), &st) == 0)
        m_walked.insert(FolderId(st.st_dev, st.st_ino));
    folderList.push_back(FolderEntry{name, parent, fullPath, localPath});
    m_listings.resize(folderList.size());
    m_stack.push_back(folderList.size() - 1); // positions in folderList
    m_walkEnded = false;
}

void FolderCacheActivity::endWalk() {
    if (m_walkEnded)
        return;
    m_walkEnded = true;
    m_stack.clear();
    scanLog().trace("FCA: Folder List Loaded ");
}

void FolderCacheActivity::takeListing(std::size_t at, ScanFolder& folder) {
    FolderFacts& listing = m_listings[at];
    if (listing.attempted)
        return;
    listing.attempted = true;
    if (m_byDescriptor)
        listing.listed = folder.fd() >= 0 && listDescriptor(folder.fd(), listing.names);
    else
        listing.listed = lister(folderList[at].localPath, listing.names);
    if (!listing.listed)
        return;
    // The real folders among the names, for the walk: a link to a folder is not one. The entry
    // type comes first, the rules of the name only for a folder.
    const FolderEntry& entry = folderList[at];
    for (std::size_t k = 0; k < listing.names.size() && !m_activity.isStopped(); ++k) {
        const ListedName& listed = listing.names[k];
        if ((listed.type != DT_DIR && listed.type != DT_UNKNOWN) || contains(listed.name, ".quillocache") ||
            !isSafeRecordName(listed.name))
            continue;
        struct stat own;
        if (folder.fd() < 0 || ::fstatat(folder.fd(), listed.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            scanLog().trace("FCA: exception processing : " + childPath(entry.fullPath, listed.name));
        else if (S_ISDIR(own.st_mode))
            listing.subfolders.emplace_back(k, FolderId(own.st_dev, own.st_ino));
    }
}

void FolderCacheActivity::ensureListed(std::size_t at) {
    if (m_listings[at].attempted)
        return;
    ScanFolder folder(m_rootFd, folderList[at].fullPath);
    takeListing(at, folder);
}

void FolderCacheActivity::releaseListing(FolderFacts& listing) {
    if (!listing.passed)
        return;
    std::vector<FileFacts>().swap(listing.facts);
    if (listing.walked)
        std::vector<ListedName>().swap(listing.names);
}

bool FolderCacheActivity::reach(std::size_t position) {
    while (folderList.size() <= position)
        if (!walkStep())
            return folderList.size() > position;
    return true;
}

bool FolderCacheActivity::walkStep() {
    if (m_walkEnded)
        return false;
    if (m_stack.empty() || m_activity.isStopped()) {
        endWalk();
        return false;
    }
    Poco::Logger& log = scanLog();
    const std::size_t at = m_stack.back();
    m_stack.pop_back();
    const FolderEntry entry = folderList[at];
    ++dirCount;
    if (dirCount % 100 == 0)
        log.trace("... FCA Processed: " + std::to_string(dirCount) + " Added: " +
                  std::to_string(folderList.size()) + " folders, entering " + entry.localPath + "  done");

    // One folder that cannot be listed does not end the walk: the folders after it would
    // otherwise never be scanned while it stays unreadable. The listing is kept for the
    // per-folder pass (or is the one the pass or the look-ahead already took, with the real
    // folders among its names).
    FolderFacts& listing = m_listings[at];
    ScanFolder folder(m_rootFd, entry.fullPath);
    takeListing(at, folder);
    struct Done {
        FolderCacheActivity& scan;
        FolderFacts& listing;
        ~Done() {
            listing.walked = true;
            std::vector<std::pair<std::size_t, FolderId>>().swap(listing.subfolders);
            scan.releaseListing(listing);
        }
    } done{*this, listing};
    if (!listing.listed) {
        log.trace("Error listing children for Path : " + entry.localPath);
        return true;
    }
    if (listing.names.empty())
        return true;
    if (m_activity.isStopped()) {
        endWalk();
        return false;
    }

    std::vector<FolderEntry> found;
    for (const auto& subfolder : listing.subfolders) {
        const std::string& name = listing.names[subfolder.first].name;
        if (m_walked.insert(subfolder.second).second)
            found.push_back(FolderEntry{name, entry.fullPath, childPath(entry.fullPath, name),
                                        entry.localPath + "/" + name});
    }
    for (auto& child : found) {
        folderList.push_back(std::move(child));
        m_stack.push_back(folderList.size() - 1);
    }
    m_listings.resize(folderList.size());
    if (m_activity.isStopped()) {
        endWalk();
        return false;
    }
    return true;
}

} // namespace Sync
} // namespace Quillo
