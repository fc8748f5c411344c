/*
 * Log files are created through openOwnerOnlyFile before the library's file channel opens them,
 * both at open and at each rotation, so the library only ever opens a file that already exists.
 * The mutex serialises open, close, logging and property changes, and logging checks the file's
 * size before each write.
 */
#include "runner/OwnerOnlyFileChannel.h"

#include "engine/OwnerOnly.h"

#include <Poco/Exception.h>

#include <cstdio>

#include <unistd.h>

namespace Quillo {
namespace Sync {

OwnerOnlyFileChannel::OwnerOnlyFileChannel(Poco::AutoPtr<Poco::FileChannel> file, Poco::UInt64 rotateBytes)
    : m_file(file), m_rotateBytes(rotateBytes) {}

// The descriptor is closed at once: only the file's creation matters here, and the library's
// channel opens it again afterwards.
void OwnerOnlyFileChannel::makeFile() const {
    const std::string& path = m_file->path();
    const int fd = openOwnerOnlyFile(path);
    if (fd < 0)
        throw Poco::FileException("cannot create the log file", path);
    ::close(fd);
}

void OwnerOnlyFileChannel::open() {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    makeFile();
    m_file->open();
}

void OwnerOnlyFileChannel::close() {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_file->close();
}

// Takes no lock itself: its only caller, log, already holds the non-recursive FastMutex.
void OwnerOnlyFileChannel::rotate() {
    const std::string& path = m_file->path();
    m_file->close();
    // Replacing the earlier archive is the library's purge of all but one.
    if (std::rename(path.c_str(), (path + ".0").c_str()) != 0) {
        // The library's own rotation has the same fall-back: the file goes on growing.
    }
    makeFile();
    m_file->open();
}

void OwnerOnlyFileChannel::log(const Poco::Message& msg) {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    // Rotation comes before the write. With a limit of 1048576 bytes, a file of exactly 1048576
    // bytes is archived first and the message starts the new file.
    if (m_file->size() >= m_rotateBytes)
        rotate();
    m_file->log(msg);
}

void OwnerOnlyFileChannel::setProperty(const std::string& name, const std::string& value) {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_file->setProperty(name, value);
}

std::string OwnerOnlyFileChannel::getProperty(const std::string& name) const {
    return m_file->getProperty(name);
}

} // namespace Sync
} // namespace Quillo
