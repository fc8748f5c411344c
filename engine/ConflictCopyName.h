#pragma once

#include <cstddef>
#include <string>

namespace Quillo {
namespace Sync {

// Names of conflict copies: the server's version of a file that was also changed locally lands
// beside it as stem, "(Conflict_", the peer's friendly name, "_", the local time
// "YYYY-MM-DD-hh-mm-ss", ")" and the file's extension. Both the worker, which makes and replaces
// copies, and the folder scan, which holds back a file while a copy of it lies beside it, must
// tell a copy of this very file from any other name.

// The name of a copy of `fileName` made for the peer `friendly` at `when`, no longer than
// `maxBytes`: the longer of stem and friendly name gives way (at a character boundary), the
// extension only when both are gone; the marker and the time always stay. A name whose stem or
// extension had to give way keeps "~" and the first 8 hex digits of the SHA-1 of the whole file
// name after what is left of the stem, so that it stays the copy of this file alone.
std::string conflictCopyName(const std::string& fileName, const std::string& friendly,
                             const std::string& when, std::size_t maxBytes);

// True when `name` is a copy of `fileName` that conflictCopyName made for `friendly` (at any
// time) with the same limit.
bool isConflictCopyFrom(const std::string& name, const std::string& fileName, const std::string& friendly,
                        std::size_t maxBytes);

// True when `name` looks like a copy of `fileName` from any peer: it begins with the file's stem
// (or, for a copy whose name was shortened, a part of it and the digest of this file's name)
// followed by the marker, and ends with ")" and the file's extension (or what was left of it).
bool isConflictCopyOf(const std::string& name, const std::string& fileName);

// The longest file name the folder's file system takes; 255 when it cannot say.
std::size_t nameLimitOf(const std::string& folder);

} // namespace Sync
} // namespace Quillo
