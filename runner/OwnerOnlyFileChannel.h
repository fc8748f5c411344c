#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/FileChannel.h>
#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <string>

namespace Quillo {
namespace Sync {

// The logging library's rotating file channel with every file it makes the owner's alone. The
// library makes its files with the process's default mode (0644 as a rule), at start-up and at
// each rotation; this channel makes the file itself first, with mode 0600, and rotates just
// before the library would: the full file becomes the one archived file (path + ".0", the one
// archive the purge count keeps) and a new owner-only file takes its place. Properties and
// messages go to the library's channel.
class OwnerOnlyFileChannel : public Poco::Channel {
public:
    // `rotateBytes`: the size the library's channel rotates at, as its rotation property says.
    OwnerOnlyFileChannel(Poco::AutoPtr<Poco::FileChannel> file, Poco::UInt64 rotateBytes);

    void open() override;
    void close() override;
    void log(const Poco::Message& msg) override;
    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;

protected:
    ~OwnerOnlyFileChannel() override = default;

private:
    // Throws Poco::FileException when the file cannot be made.
    void makeFile() const;
    void rotate();

    Poco::AutoPtr<Poco::FileChannel> m_file;
    const Poco::UInt64 m_rotateBytes;
    Poco::FastMutex m_mutex;
};

} // namespace Sync
} // namespace Quillo
