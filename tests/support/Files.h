#pragma once

#include <Poco/File.h>
#include <Poco/Path.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace TestSupport {

// Writes the whole file, making missing parent folders first. Throws when the bytes do not all
// reach the file, so a test stops at its set-up instead of at a later, puzzling assertion.
inline void writeFile(const std::string& path, const std::string& content) {
    Poco::Path parent(path);
    parent.makeFile();
    Poco::File(parent.parent()).createDirectories();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The whole file; throws when it cannot be opened.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The whole file, or "" where there is none to read: for conditions polled while a file is still
// to come, and for checks that a file holds nothing of something.
inline std::string readFileOrEmpty(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in)
        content << in.rdbuf();
    return content.str();
}

// True when something is at the path, links followed (a dangling link counts as nothing).
inline bool fileExists(const std::string& path) {
    try {
        return Poco::File(path).exists();
    } catch (...) {
        return false;
    }
}

} // namespace TestSupport
