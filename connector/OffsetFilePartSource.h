#pragma once

#include <Poco/FileStream.h>
#include <Poco/Net/PartSource.h>
#include <Poco/Types.h>

#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace Quillo {

// Multipart part that sends a local file from a byte offset, to its end or for at most a given
// number of bytes. The upload positions the file (file()) before the part is handed to the form, so
// a resumed upload's content starts exactly at the offset it announces; with a limit, a file that
// grows while it is read is sent as long as it was meant to be.
class OffsetFilePartSource : public Poco::Net::PartSource {
public:
    // Opens the file for reading; the file name sent with the part is its last path element.
    // limit -1: up to the end of the file.
    explicit OffsetFilePartSource(const std::string& path, Poco::Int64 limit = -1);
    ~OffsetFilePartSource() override;

    // What the form reads: the file from its position, bounded by the limit.
    std::istream& stream() override;
    const std::string& filename() const override;
    // The file itself, to position it before the part is read.
    std::istream& file() { return m_file; }
    // Bytes handed out so far.
    Poco::Int64 delivered() const { return m_buf.delivered(); }

private:
    class BoundedBuf : public std::streambuf {
    public:
        BoundedBuf(std::istream& source, Poco::Int64 limit);
        Poco::Int64 delivered() const { return m_delivered; }

    protected:
        int_type underflow() override;

    private:
        std::istream& m_source;
        Poco::Int64 m_left; // -1: no limit
        Poco::Int64 m_delivered = 0;
        std::vector<char> m_buffer;
    };

    std::string m_filename;
    Poco::FileInputStream m_file;
    BoundedBuf m_buf;
    std::istream m_stream;
};

} // namespace Quillo
