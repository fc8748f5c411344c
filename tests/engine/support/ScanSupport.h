#pragma once

#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ScanTest {

// Collects the lines written to a few loggers so that a test can wait for a line instead of
// sleeping, and look at what was logged.
class LogCapture : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(message.getText());
        m_changed.notify_all();
    }

    // Routes the loggers (at trace level) into this capture for the life of the returned pointer.
    static Poco::AutoPtr<LogCapture> attach(const std::vector<std::string>& loggers) {
        Poco::AutoPtr<LogCapture> capture(new LogCapture);
        for (const auto& name : loggers) {
            Poco::Logger& logger = Poco::Logger::get(name);
            logger.setChannel(capture);
            logger.setLevel(Poco::Message::PRIO_TRACE);
        }
        return capture;
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

    int count(const std::string& part) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        int n = 0;
        for (const auto& line : m_lines)
            if (line.find(part) != std::string::npos)
                ++n;
        return n;
    }

    bool contains(const std::string& part) const { return count(part) > 0; }

    // Waits until at least `times` lines contain `part`; false at the deadline.
    bool waitFor(const std::string& part, int times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, limit, [&] {
            int n = 0;
            for (const auto& line : m_lines)
                if (line.find(part) != std::string::npos)
                    ++n;
            return n >= times;
        });
    }

    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Waits for a condition with a deadline, polling it; for states no log line announces.
template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return TestSupport::waitUntil(condition, limit, std::chrono::milliseconds(2));
}

// A unique temporary folder, removed with everything in it at the end of the test.
class TempTree : public TestSupport::TempDir {
public:
    TempTree() : TestSupport::TempDir("scan") {}

    std::string at(const std::string& relative) const {
        return relative.empty() ? path() : path() + "/" + relative;
    }

    // Creates a folder and its missing parents.
    std::string mkdir(const std::string& relative) const {
        Poco::File(at(relative)).createDirectories();
        return at(relative);
    }
    // Writes a file (its folder made first) with the given content.
    std::string write(const std::string& relative, const std::string& content = "x") const {
        const std::string full = at(relative);
        Poco::File(Poco::Path(full).parent()).createDirectories();
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            throw std::runtime_error("cannot write " + full);
        const ssize_t n = ::write(fd, content.data(), content.size());
        ::close(fd);
        if (n != static_cast<ssize_t>(content.size()))
            throw std::runtime_error("short write " + full);
        return full;
    }
    // Appends with one write, so that a watched file yields exactly one change event.
    void append(const std::string& relative, const std::string& content = "y") const {
        const std::string full = at(relative);
        const int fd = ::open(full.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0)
            throw std::runtime_error("cannot open " + full);
        const ssize_t n = ::write(fd, content.data(), content.size());
        ::close(fd);
        if (n != static_cast<ssize_t>(content.size()))
            throw std::runtime_error("short write " + full);
    }
    // Removes a file, a link (not what it points to) or a whole folder.
    void remove(const std::string& relative) const {
        struct stat st;
        const std::string full = at(relative);
        if (::lstat(full.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode))
            Poco::File(full).remove(true);
        else if (::unlink(full.c_str()) != 0)
            throw std::runtime_error("cannot remove " + full);
    }
    void symlink(const std::string& target, const std::string& relative) const {
        if (::symlink(target.c_str(), at(relative).c_str()) != 0)
            throw std::runtime_error("symlink failed " + relative);
    }
};

} // namespace ScanTest
