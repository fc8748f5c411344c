#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace Quillo {
namespace Sync {

// File access below a folder through descriptors. The base folder is opened once; every folder
// below it is opened from its parent's descriptor one name at a time without following a link, and
// every write, rename and removal names its entry relative to the descriptor of its folder. A
// folder swapped for a link between a check and a write therefore cannot carry the write out of
// the base: the swap makes the open fail, or the write lands in the folder that was checked.
// Failures throw Poco::FileException.

// An open folder; closes itself.
class FolderHandle {
public:
    FolderHandle() = default;
    explicit FolderHandle(int fd) : m_fd(fd) {}
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The folder at `path` itself, wherever the user placed it (links leading to it are followed).
FolderHandle openFolder(const std::string& path);

// The folder `relative` ("a/b", "" for `base` itself) below `base`, every name on the way a real
// folder. With `create`, missing folders are made on the way, readable and writable by the owner
// and by nobody else writable.
FolderHandle openBelow(const FolderHandle& base, const std::string& relative, bool create);

// The status of the entry `name` of the folder itself (a link as a link); false when nothing is
// there.
bool statAt(const FolderHandle& folder, const std::string& name, struct stat& st);

// The names in the folder, without "." and "..".
std::vector<std::string> listAt(const FolderHandle& folder);

// Removes the entry: a file or a link as itself, a folder with everything below it (links in it
// are removed, never followed). Nothing there is an error.
void removeAt(const FolderHandle& folder, const std::string& name);

// Removes the entry, not a folder, while its name still holds the file whose status `seen` is
// (taken when it was judged): false, leaving what is there, when the name holds another file now,
// as after an editor saved over it, or nothing.
bool removeIfSame(const FolderHandle& folder, const std::string& name, const struct stat& seen);

// One entry of a folder as a look into it found it: its name and which file it was.
struct SeenEntry {
    std::string name;
    dev_t device;
    ino_t inode;
    mode_t kind; // S_IFDIR, S_IFREG, S_IFLNK, ...
};

// The entries of the folder, each with its own status (a link as a link). An entry that goes
// between the listing and its status was not seen.
std::vector<SeenEntry> lookInto(const FolderHandle& folder);

// Removes the folder `name` of `parent`, open as `folder`, with exactly the entries a look into it
// saw: each only while its name still holds the same file (a folder seen there goes with
// everything below it), then the folder itself while `name` is still that folder. An entry that
// appeared since the look, or took a seen name's place, is left alone and keeps the folder: then
// false, with `keeper` the name of such an entry. Throws when an entry or the folder cannot be
// removed for another reason.
bool removeSeen(const FolderHandle& parent, const std::string& name, const FolderHandle& folder,
                const std::vector<SeenEntry>& seen, std::string& keeper);

// Renames an entry to another folder's entry, replacing a file there. Across file systems the
// bytes are copied to a part file beside the target ("." + target name + `partSuffix`), which then
// takes the target's place; a copy cut short leaves no part file. The entry's permissions and
// time go with it either way.
void moveAt(const FolderHandle& from, const std::string& fromName, const FolderHandle& to,
            const std::string& toName, const std::string& partSuffix);

// Sets the entry's modification (and access) time, in record units, on the entry itself.
void setModifiedTimeAt(const FolderHandle& folder, const std::string& name, std::int64_t modified);

// The entry's modification time in record units, of the entry itself.
std::int64_t modifiedTimeAt(const FolderHandle& folder, const std::string& name);

// Gives an entry of the owner-only cache the permissions it is to have in the sync folder: those
// the process's umask leaves of 0666 (of 0777 for a folder, or a file its owner may execute),
// then, as the sync folder's contents are kept, readable and writable by its owner (a folder
// also searchable) and writable by nobody else.
void setSyncFolderPermissionsAt(const FolderHandle& folder, const std::string& name);

// Whether the two regular files hold the same bytes. False when either cannot be read.
bool sameContentsAt(const FolderHandle& folderA, const std::string& nameA, const FolderHandle& folderB,
                    const std::string& nameB);

} // namespace Sync
} // namespace Quillo
