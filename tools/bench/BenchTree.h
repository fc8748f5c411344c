#pragma once

// The tree the folder benchmarks work on: files of 0 to 8 KiB spread over folders two levels deep.

#include <Poco/File.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace QuilloBench {

inline void buildTree(const std::string& root, int files, int folders) {
    // Folders two levels deep: a first level of about sqrt(folders), the rest spread below it.
    int top = 1;
    while (top * top < folders)
        ++top;
    std::vector<std::string> paths;
    for (int t = 0; t < top && static_cast<int>(paths.size()) < folders; ++t) {
        const std::string first = root + "/top" + std::to_string(t);
        paths.push_back(first);
        for (int s = 0; s < top - 1 && static_cast<int>(paths.size()) < folders; ++s)
            paths.push_back(first + "/sub" + std::to_string(s));
    }
    for (const auto& path : paths)
        Poco::File(path).createDirectories();

    std::vector<char> bytes(8192, 'q');
    unsigned seed = 12345;
    for (int i = 0; i < files; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t size = (seed >> 8) % 8193;
        const std::string path =
            paths[static_cast<std::size_t>(i) % paths.size()] + "/file" + std::to_string(i) + ".dat";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size))
            throw std::runtime_error("cannot write " + path);
        ::close(fd);
    }
}

} // namespace QuilloBench
