#include "devserver/DevApp.h"

#include <vector>

namespace QuilloDev {

// Virtual paths come from clients; a lexical check is enough because the storage folder holds no
// links that a client could have placed there.
bool resolveVirtualPath(const std::string& accountRoot, const std::string& virtualPath,
                        std::string& localPath) {
    if (accountRoot.empty() || virtualPath.empty())
        return false;
    if (virtualPath.find('\0') != std::string::npos)
        return false;
    std::string path = virtualPath;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path[0] != '/')
        return false;

    std::vector<std::string> parts;
    std::size_t pos = 1;
    while (true) {
        const std::size_t end = path.find('/', pos);
        const std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.push_back(part);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    if (parts[0] != "files" && parts[0] != "uploads")
        return false;

    std::string result = accountRoot;
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    for (const auto& part : parts)
        result += "/" + part;
    localPath = result;
    return true;
}

} // namespace QuilloDev
