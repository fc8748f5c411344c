#pragma once

#include "tests/support/TempDir.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

#include <algorithm>
#include <string>
#include <vector>

namespace StoreTest {

using TestSupport::TempDir;

// Keeps the texts logged on one logger, so a test can look for a line.
class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_lines.push_back(std::string(1, "?FCEWNIDT"[msg.getPriority()]) + ":" + msg.getText());
    }
    std::vector<std::string> lines() const {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_lines;
    }
    bool contains(const std::string& line) const {
        const std::vector<std::string> all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    mutable Poco::FastMutex m_mutex;
    std::vector<std::string> m_lines;
};

// Captures a logger for the lifetime of the object.
class LogCapture {
public:
    explicit LogCapture(const std::string& logger) : m_logger(logger), m_channel(new CaptureChannel) {
        Poco::Logger& log = Poco::Logger::get(m_logger);
        log.setChannel(m_channel);
        log.setLevel(Poco::Message::PRIO_TRACE);
    }
    ~LogCapture() { Poco::Logger::get(m_logger).setChannel(nullptr); }
    const CaptureChannel& channel() const { return *m_channel; }
    // Priority letter, ":" and the text, e.g. "I:FSSyncDB::DB Version is at 1".
    bool contains(const std::string& line) const { return m_channel->contains(line); }

private:
    std::string m_logger;
    Poco::AutoPtr<CaptureChannel> m_channel;
};

} // namespace StoreTest
