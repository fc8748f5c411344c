/*
 * Serves a file to a multipart form from wherever the file stands. The part's stream reads through
 * BoundedBuf, which pulls at most 64 KiB at a time from the file. It stops once the limit is used
 * up, when one is set, and counts every byte it hands out.
 */
#include "connector/OffsetFilePartSource.h"

#include <Poco/Path.h>

#include <algorithm>

namespace Quillo {

namespace {

const std::size_t kReadBlock = 64 * 1024;

} // namespace

OffsetFilePartSource::BoundedBuf::BoundedBuf(std::istream& source, Poco::Int64 limit)
    : m_source(source), m_left(limit), m_buffer(kReadBlock) {}

OffsetFilePartSource::BoundedBuf::int_type OffsetFilePartSource::BoundedBuf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    std::size_t want = m_buffer.size();
    // A negative m_left means no limit: the read stays the buffer size and m_left is never
    // lowered.
    if (m_left >= 0)
        want = static_cast<std::size_t>(std::min<Poco::Int64>(m_left, static_cast<Poco::Int64>(want)));
    // A source already at its end, or failed, is not read again.
    if (want == 0 || !m_source.good())
        return traits_type::eof();
    m_source.read(m_buffer.data(), static_cast<std::streamsize>(want));
    const std::streamsize got = m_source.gcount();
    if (got <= 0)
        return traits_type::eof();
    if (m_left >= 0)
        m_left -= got;
    m_delivered += got;
    setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + got);
    return traits_type::to_int_type(*gptr());
}

OffsetFilePartSource::OffsetFilePartSource(const std::string& path, Poco::Int64 limit)
    : m_filename(Poco::Path(path).getFileName()), m_file(path, std::ios::in | std::ios::binary),
      m_buf(m_file, limit), m_stream(&m_buf) {}

OffsetFilePartSource::~OffsetFilePartSource() {
    m_file.close();
}

std::istream& OffsetFilePartSource::stream() {
    return m_stream;
}

const std::string& OffsetFilePartSource::filename() const {
    return m_filename;
}

} // namespace Quillo
