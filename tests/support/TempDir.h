#pragma once

#include <Poco/File.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

// A folder of its own under the system's temp folder ($TMPDIR when set), removed with everything in
// it when the object goes. mkdtemp picks the name and makes the folder in one step, so test
// binaries running side by side never end up in the same one.
class TempDir {
public:
    // `tag` only makes a leftover folder easy to trace back to its tests; `under` puts the folder
    // somewhere else than the temp folder (another file system, for example).
    explicit TempDir(const std::string& tag = "test", const std::string& under = std::string()) {
        const char* base = std::getenv("TMPDIR");
        const std::string parent = !under.empty() ? under : base && *base ? base : "/tmp";
        const std::string pattern = parent + "/quillo-" + tag + "-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw std::runtime_error("cannot make a temp folder like " + pattern);
        m_path = buffer.data();
    }
    ~TempDir() {
        try {
            Poco::File(m_path).remove(true);
        } catch (...) {
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace TestSupport
