#include "engine/FolderCacheActivity.h"

#include "engine/FolderCacheShared.h"

#include <Poco/Logger.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Quillo {
namespace Sync {

namespace FolderCache {

// A folder below the sync folder, opened through the sync folder's descriptor (-1 when it cannot
// be); for the sync folder itself, that descriptor, not owned.
ScanFolderFd openScanFolder(int rootFd, const std::string& fullPath) {
    if (fullPath.empty())
        return ScanFolderFd(rootFd, false);
    return ScanFolderFd(::openat(rootFd, fullPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                        true);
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

void FolderCacheActivity::takeListing(std::size_t at, int fd) {
    FolderFacts& listing = m_listings[at];
    if (listing.attempted)
        return;
    listing.attempted = true;
    if (m_byDescriptor)
        listing.listed = fd >= 0 && listDescriptor(fd, listing.names);
    else
        listing.listed = lister(folderList[at].localPath, listing.names);
}

void FolderCacheActivity::ensureListed(std::size_t at) {
    if (m_listings[at].attempted)
        return;
    ScanFolderFd fd =
        m_byDescriptor ? openScanFolder(m_rootFd, folderList[at].fullPath) : ScanFolderFd(-1, false);
    takeListing(at, fd.get());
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
    // per-folder pass (or is the one the pass already took).
    FolderFacts& listing = m_listings[at];
    ScanFolderFd folderFd =
        m_byDescriptor ? openScanFolder(m_rootFd, entry.fullPath) : ScanFolderFd(-1, false);
    takeListing(at, folderFd.get());
    struct Done {
        FolderCacheActivity& scan;
        FolderFacts& listing;
        ~Done() {
            listing.walked = true;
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
    for (std::size_t k = 0; k < listing.names.size(); ++k) {
        const ListedName& listed = listing.names[k];
        if (!contains(listed.name, ".quillocache") && isSafeRecordName(listed.name)) {
            bool folder = false;
            FolderId id;
            if (listed.type == DT_DIR || listed.type == DT_UNKNOWN) {
                struct stat own;
                const int got =
                    folderFd.get() >= 0
                        ? ::fstatat(folderFd.get(), listed.name.c_str(), &own, AT_SYMLINK_NOFOLLOW)
                        : ::lstat((entry.localPath + "/" + listed.name).c_str(), &own);
                if (got != 0) {
                    log.trace("FCA: exception processing : " + childPath(entry.fullPath, listed.name));
                } else {
                    folder = S_ISDIR(own.st_mode);
                    id = FolderId(own.st_dev, own.st_ino);
                }
            }
            if (folder && m_walked.insert(id).second)
                found.push_back(FolderEntry{listed.name, entry.fullPath,
                                            childPath(entry.fullPath, listed.name),
                                            entry.localPath + "/" + listed.name});
        }
        if (m_activity.isStopped())
            break;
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
