#pragma once

// What the steps of the folder scan share: its limits and name rules, the facts it keeps of each
// folder and name, and the folder descriptors it works through. Only the scan's own sources
// include this.

#include "engine/AttributeManager.h"
#include "engine/FolderCacheActivity.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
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
    enum Verdict : unsigned char {
        Unseen,          // not looked at yet
        PassOver,        // gone, a dangling link or not readable: passed over without a word
        NotARegularFile, // a pipe, socket or device
        Stated,          // the status is taken, the write probe not yet
        LockedForWriting,
        Examined // the facts below are taken; the remaining rules decide
    };
    // Whether the name passes the rules that come before any status query (mayBeRecorded), once
    // a step has asked: the look-ahead and the pass all need the answer, and its string searches
    // cost more than the rest of an unchanged file's work outside the kernel.
    enum NameRule : unsigned char { NotAsked, Passes, Fails };
    // Kept for every name of the folders the look-ahead has reached, a hundred thousand at a time
    // in a large tree: the fields are ordered to leave no gaps.
    // What the rules and the record need of the status query, of the entry itself.
    std::int64_t size = 0;
    std::int64_t modified = 0; // as a record's time
    dev_t device = 0;          // which file the status was read of
    ino_t inode = 0;
    // When the status was read, by the steady clock, for the wait of a second look.
    std::chrono::steady_clock::time_point readSteady;
    // Once the look-ahead has looked the name's object id up (`lookedUp`): the loaded row of
    // that id, null when there is none. The index does not change while the scan uses it, so
    // the pass need not look the id up again.
    const ObjectIndex::Entry* row = nullptr;
    mode_t mode = 0;
    bool writable = false; // the running user may write it, by its permission bits
    bool lookedUp = false;
    bool mayRecord = false; // the look-ahead counts it as a file the pass may record
    bool link = false;      // the name is a symbolic link
    // The time was, when the status was read, too close to the scan's clock to be trusted.
    bool tooRecent = false;
    NameRule nameRule = NotAsked;
    Verdict verdict = Unseen;

    void take(const struct stat& st) {
        mode = st.st_mode;
        size = st.st_size;
        modified = AttributeManager::toRecordTime(st.st_mtim);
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
    std::vector<ListedName> names;
    std::vector<FileFacts> facts; // one per name; empty until the folder's files are looked at
    // The names that are real folders (position in names, and the folder's device and inode),
    // found with the listing through the same descriptor; the walk takes them from here.
    std::vector<std::pair<std::size_t, FolderId>> subfolders;
};

} // namespace Sync
} // namespace Quillo
