#pragma once

#include "basekit/VariantField.h"
#include "basekit/VariantRow.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace RunnerTest {

using TestSupport::TempDir;
using TestSupport::writeFile;

// The permission bits of the entry itself (a link as a link); -1 when nothing is there.
inline int permissionsOf(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The process's file-creation mask for the length of a test.
class UseUmask {
public:
    explicit UseUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~UseUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// A file not there yet reads as "": waits poll for files that the runner writes later.
inline std::string readFile(const std::string& path) {
    return TestSupport::readFileOrEmpty(path);
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline bool isFolder(const std::string& path) {
    try {
        Poco::File f(path);
        return f.exists() && f.isDirectory();
    } catch (...) {
        return false;
    }
}

inline bool isFile(const std::string& path) {
    try {
        Poco::File f(path);
        return f.exists() && f.isFile();
    } catch (...) {
        return false;
    }
}

// The text fields of a configuration file; empty when it cannot be read.
inline std::map<std::string, std::string> configFields(const std::string& path) {
    std::map<std::string, std::string> fields;
    Quillo::VariantRow row;
    if (row.read(path))
        for (const auto& field : row.getFields())
            fields[field.first] = field.second.getString();
    return fields;
}

inline void writeConfig(const std::string& path, const std::map<std::string, std::string>& fields) {
    Quillo::VariantRow row;
    for (const auto& field : fields)
        row[field.first] = Quillo::VariantField(field.second);
    ASSERT_TRUE(row.write(path));
}

// Each test gets an empty home folder and a logging library without loggers, as a new process
// has; the working folder and $HOME are put back afterwards.
class RunnerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Poco::Logger::shutdown();
        const char* home = std::getenv("HOME");
        m_hadHome = home != nullptr;
        if (home)
            m_oldHome = home;
        m_oldCwd = Poco::Path::current();
        useHome(m_home.path());
    }
    void TearDown() override {
        Poco::Logger::shutdown();
        if (m_hadHome)
            setenv("HOME", m_oldHome.c_str(), 1);
        else
            unsetenv("HOME");
        if (chdir(m_oldCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << m_oldCwd;
    }

    void useHome(const std::string& home) { setenv("HOME", home.c_str(), 1); }
    std::string home() const { return m_home.path(); }
    std::string inHome(const std::string& name) const { return m_home.path() + "/" + name; }
    std::string configPath() const { return inHome("syncclientconfig.xml"); }

private:
    TempDir m_home;
    bool m_hadHome = false;
    std::string m_oldHome;
    std::string m_oldCwd;
};

} // namespace RunnerTest
