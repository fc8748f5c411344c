#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace QuilloDev {

// What the devserver knows of the room on its disk, shared by the upload route and the sync
// application: an optional byte budget for the synced and staged files of all accounts (a test
// control that makes writes beyond it fail as on a full disk), and, per staged file, whether its
// last write ran out of space, so that the end of a transaction can give that as the reason.
class DevDiskSpace {
public:
    // `limitBytes` -1: no budget, only the disk's own limits.
    explicit DevDiskSpace(std::string storage = std::string(), std::int64_t limitBytes = -1);

    // Bytes that may still be written under the budget (never below 0); -1 without a budget.
    std::int64_t room() const;
    // Whether an upload of this many bytes cannot fit whatever it replaces: more than the budget's
    // room or the storage's free space, even with every staged upload given back.
    bool cannotFit(std::int64_t bytes) const;
    // The errors of a file system without room for more: no space left, or over the disk quota.
    static bool isLackOfSpace(int error);

    // A staged file (by its local path) whose last write failed for lack of space, or that was
    // written whole since.
    void setFull(const std::string& stagedPath, bool full);
    bool wasFull(const std::string& stagedPath) const;

private:
    std::int64_t bytesOf(const char* folder) const; // the regular files below every account's folder

    std::string m_storage;
    std::int64_t m_limit;
    mutable std::mutex m_mutex;
    std::set<std::string> m_full;
};

} // namespace QuilloDev
