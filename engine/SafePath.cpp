#include "engine/SafePath.h"

#include "store/FSSyncRecord.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Quillo {
namespace Sync {

namespace {

// The canonical form of the deepest existing folder on the way to `path` (the path itself when
// it exists), or false when not even the first one can be resolved.
bool resolveExistingPrefix(std::string path, std::string& resolved) {
    for (;;) {
        char buffer[PATH_MAX];
        if (::realpath(path.c_str(), buffer)) {
            resolved = buffer;
            return true;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || path == "." || path == "/")
            return false;
        const std::string::size_type slash = path.rfind('/');
        if (slash == std::string::npos)
            path = ".";
        else
            path.erase(slash == 0 ? 1 : slash);
    }
}

bool isWithin(const std::string& folder, const std::string& path) {
    if (path == folder)
        return true;
    if (folder == "/")
        return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

} // namespace

bool isSafeName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type end = path.find('/', begin);
        const std::string component =
            path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!isSafeName(component))
            return false;
        if (end == std::string::npos)
            return true;
        begin = end + 1;
    }
}

bool resolveInside(const std::string& base, const std::string& relative, std::string& joined) {
    if (base.empty() || !isSafeRelativePath(relative))
        return false;
    std::string candidate = base;
    while (candidate.size() > 1 && candidate.back() == '/')
        candidate.pop_back();
    candidate += "/" + relative;

    std::string realBase;
    if (!resolveExistingPrefix(base, realBase))
        return false;
    // Only the folders on the way are resolved: the last component itself may be a link, which a
    // move replaces and a deletion removes without following it.
    const std::string parent = candidate.substr(0, candidate.rfind('/'));
    std::string realParent;
    if (!resolveExistingPrefix(parent, realParent))
        return false;
    // Every folder on the way that exists must lie inside base; missing ones will be made there.
    if (!isWithin(realBase, realParent))
        return false;
    joined = candidate;
    return true;
}

std::string toNameComponent(const std::string& text) {
    std::string result = text;
    for (char& c : result) {
        if (c == '/' || c == '\0')
            c = '_';
    }
    return result;
}

bool isSafeServerRecord(const FSSyncRecord& record, const std::string& syncFolder,
                        const std::string& cacheFolder) {
    const std::string& fullPath = record.getFullPath();
    const std::string& parent = record.getParent();
    const std::string& name = record.getName();
    if (!isSafeRelativePath(fullPath) || (!parent.empty() && !isSafeRelativePath(parent)) ||
        (!name.empty() && !isSafeName(name)))
        return false;
    std::string joined;
    return resolveInside(syncFolder, fullPath, joined) && resolveInside(cacheFolder, fullPath, joined);
}

std::string printablePath(const std::string& path) {
    std::string result;
    for (char c : path) {
        if (c == '\0')
            result += "\\0";
        else
            result += c;
    }
    return result;
}

} // namespace Sync
} // namespace Quillo
