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

#include <sys/stat.h>
#include <time.h>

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

// A folder of the scan, opened on first use through the sync folder's descriptor without
// following a link on any step of its path, so that a folder swapped for a link after the walk
// found it leads nowhere; the sync folder itself is that descriptor (not owned).
class ScanFolder {
public:
    ScanFolder(int rootFd, const std::string& fullPath) : m_rootFd(rootFd), m_fullPath(fullPath) {}
    ~ScanFolder();
    ScanFolder(const ScanFolder&) = delete;
    ScanFolder& operator=(const ScanFolder&) = delete;

    // -1 when the folder cannot be opened (or there is no descriptor of the sync folder).
    int fd();

private:
    static const int kUnopened = -2;
    int m_rootFd;
    std::string m_fullPath;
    int m_fd = kUnopened;
};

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
    // What the rules and the record need of the status query, of the entry itself.
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::int64_t size = 0;
    struct timespec modified = {0, 0};
    dev_t device = 0; // which file the status was read of
    ino_t inode = 0;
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
        device = st.st_dev;
        inode = st.st_ino;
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
