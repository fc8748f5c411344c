#pragma once

// What the steps of the folder scan share: its limits and name rules, the facts it keeps of each
// folder and name, and the folder descriptors it works through. Only the scan's own sources
// include this.

#include "engine/FolderCacheActivity.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace Quillo {
namespace Sync {
namespace FolderCache {

const std::uint64_t kBatchBytes = 104857600;
const std::uint64_t kBatchFiles = 1000;
const std::int64_t kLargestFile = 2097151999;
// A time this close to the moment it is read may still be shared by a further edit: two seconds
// cover file systems that keep whole seconds and the coarse clock the kernel stamps files with.
const std::int64_t kTrustedAgeSeconds = 2;

Poco::Logger& scanLog();

// Names that belong to the client itself, to other sync tools or to the desktop's scratch files.
bool isOwnOrScratchName(const std::string& name);

// Documents that their editors keep open for writing: they are recorded without the write probe.
bool isOfficeDocument(const std::string& name);

inline bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

inline std::string childPath(const std::string& parentFullPath, const std::string& name) {
    return parentFullPath.empty() ? name : parentFullPath + "/" + name;
}

// Runs the work on this thread and on a helper beside it, and waits for both; without a second
// thread this one does all of it. What the work throws ends only its own thread's part.
void onTwoThreads(const std::function<void()>& work);

// An open folder descriptor of the scan, closed at the end when owned.
class ScanFolderFd {
public:
    ScanFolderFd(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    ~ScanFolderFd() { reset(); }
    ScanFolderFd(const ScanFolderFd&) = delete;
    ScanFolderFd& operator=(const ScanFolderFd&) = delete;
    ScanFolderFd& operator=(ScanFolderFd&& other) {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            m_owned = other.m_owned;
            other.m_fd = -1;
        }
        return *this;
    }
    ScanFolderFd(ScanFolderFd&& other) : m_fd(other.m_fd), m_owned(other.m_owned) { other.m_fd = -1; }
    int get() const { return m_fd; }

private:
    void reset() {
        if (m_owned && m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd;
    bool m_owned;
};

// A folder below the sync folder, opened through the sync folder's descriptor (-1 when it cannot
// be); for the sync folder itself, that descriptor, not owned.
ScanFolderFd openScanFolder(int rootFd, const std::string& fullPath);

} // namespace FolderCache

struct FolderCacheActivity::FileFacts {
    // How far the status query and the write probe got with the name.
    enum Verdict {
        Unseen,          // not looked at yet
        PassOver,        // gone, a dangling link or not readable: passed over without a word
        NotARegularFile, // a pipe, socket or device
        Stated,          // the status is taken, the write probe not yet
        LockedForWriting,
        Examined // the facts below are taken; the remaining rules decide
    };
    // What the rules and the record need of the status query: of the entry itself, or of a
    // link's target.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t size = 0;
    struct timespec modified = {0, 0};
    // When the status was read: by the scan's clock, and by the steady clock for the wait of a
    // second look.
    struct timespec readAt = {0, 0};
    std::chrono::steady_clock::time_point readSteady;
    Poco::UUID id; // the record's object id, once the look-ahead made it
    bool hasId = false;
    bool mayRecord = false; // the look-ahead counts it as a file the pass may record
    bool link = false;      // the name is a symbolic link
    Verdict verdict = Unseen;

    void take(const struct stat& st) {
        mode = st.st_mode;
        uid = st.st_uid;
        gid = st.st_gid;
        size = st.st_size;
        modified = st.st_mtim;
    }
};

struct FolderCacheActivity::PutOff {
    FolderEntry entry;
    std::string name;
    std::string relativePath;
    std::string localPath;
    std::vector<ListedName> copies; // the conflict copies of the file that lay beside it
    std::chrono::steady_clock::time_point readSteady;
};

struct FolderCacheActivity::FolderFacts {
    bool attempted = false; // listed (or tried), by the walk or by whoever needed it first
    bool listed = false;    // the listing succeeded in full
    bool walked = false;    // the walk has taken its subfolders from it
    bool passed = false;    // the per-folder pass is done with it
    bool stated = false;    // the statuses of its names were read while the database loaded
    std::vector<ListedName> names;
    std::vector<FileFacts> facts; // one per name; empty until the folder's files are looked at
};

} // namespace Sync
} // namespace Quillo
