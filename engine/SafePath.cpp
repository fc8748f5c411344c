#include "engine/SafePath.h"

#include "store/FSSyncRecord.h"

#include <sys/stat.h>

#include <cerrno>

namespace Quillo {
namespace Sync {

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
    if (candidate.back() != '/')
        candidate += "/";
    // Every folder on the way that exists must be a real folder: a link there would carry the path
    // elsewhere, and the folder scan does not follow links either, so what the client writes and
    // what it reads stay the same tree. Missing folders will be made inside base. The last
    // component itself may be a link, which a move replaces and a deletion removes as itself.
    for (std::string::size_type slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        struct stat st;
        if (::lstat((candidate + relative.substr(0, slash)).c_str(), &st) != 0) {
            if (errno == ENOENT)
                break;
            return false;
        }
        if (S_ISLNK(st.st_mode))
            return false;
        if (!S_ISDIR(st.st_mode))
            break; // nothing can be made below a file; that fails on its own
    }
    joined = candidate + relative;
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
    if (!isSafeRelativePath(fullPath))
        return false;
    // Parent and name must say what the full path says: the local paths are built from the full
    // path alone, and a parent that names another folder would list the record there, where the
    // next scan misses it and deletes it on the server.
    const std::string::size_type slash = fullPath.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : fullPath.substr(0, slash);
    const std::string name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    if (record.getParent() != parent || (!record.getName().empty() && record.getName() != name))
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
