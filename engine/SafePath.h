#pragma once

#include <string>

namespace Quillo {
namespace Sync {

// Paths and names that arrive from the server decide where the client writes, moves and deletes.
// These checks keep every such path inside the folder it belongs to.

// True for a relative path with "/" between its components, none of them empty, "." or "..", and
// no NUL byte anywhere. The empty path is not safe: it would name the base folder itself.
bool isSafeRelativePath(const std::string& path);

// True for one path component: not empty, not "." or "..", without "/" or NUL.
bool isSafeName(const std::string& name);

// Joins base, "/" and a relative path into `joined` when the relative path is safe and no folder on
// the way below base is a symbolic link (wherever it points). False, `joined` untouched, otherwise.
bool resolveInside(const std::string& base, const std::string& relative, std::string& joined);

// A text with "/" and NUL replaced by "_", for use inside a single file name.
std::string toNameComponent(const std::string& text);

class FSSyncRecord;

// Whether a record that came from the server may touch the local side: its full path is safe, its
// parent is the full path's folder, its name empty or the full path's last component, and both its
// local path in the sync folder and its cached copy in the cache folder stay inside those folders.
bool isSafeServerRecord(const FSSyncRecord& record, const std::string& syncFolder,
                        const std::string& cacheFolder);

// A path for a log line: NUL bytes shown as "\0", so that the line names the whole path.
std::string printablePath(const std::string& path);

} // namespace Sync
} // namespace Quillo
