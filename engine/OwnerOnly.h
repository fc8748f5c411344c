#pragma once

#include <string>

namespace Quillo {
namespace Sync {

// The data folder holds every synced file's name, the server's address and the account name, so
// it and its files are the user's alone: the folder 0700, its files 0600.

// Creates the folder and each missing parent with mode 0700 (parents that exist are left as they
// are); true when the path is a folder afterwards.
bool makeOwnerOnlyFolder(const std::string& path);

// Takes the group's and others' permissions off an existing file or folder (a link is not
// followed and not changed). Nothing happens when the path does not exist.
void restrictToOwner(const std::string& path);

// The same for a folder the user named, reached through the links on its way, its own name
// included: the folder is made owner-only where it really is.
void restrictFolderToOwner(const std::string& path);

// Opens a file for appending, made with mode 0600 when it is new and made owner-only when it is
// not (a link is not followed); the descriptor, or -1 with errno set.
int openOwnerOnlyFile(const std::string& path);

} // namespace Sync
} // namespace Quillo
