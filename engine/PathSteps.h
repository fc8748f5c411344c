#pragma once

#include <string>
#include <vector>

namespace Quillo {
namespace Sync {

// The paths that lead to a relative path, outermost first, ending with the path itself: "a/b/c"
// gives "a", "a/b" and "a/b/c"; the empty path gives none.
inline std::vector<std::string> leadingPaths(const std::string& path) {
    std::vector<std::string> steps;
    for (std::string::size_type end = 0; !path.empty() && end != std::string::npos;) {
        end = path.find('/', end + 1);
        steps.push_back(path.substr(0, end));
    }
    return steps;
}

// The folder part of a relative path: "a/b/c" gives "a/b", a name alone the empty path.
inline std::string folderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace Sync
} // namespace Quillo
