/*
 * Caps how much of a reply is read. The buffer refills, at most 8192 bytes at a time, from the
 * source only while some of the limit is left, and then peeks once to learn whether more followed.
 * BoundedReplyStream reads through that buffer, and readBoundedReply drains it and throws
 * afterwards if more followed.
 */
#include "connector/BoundedReplyStream.h"

#include <Poco/Exception.h>
#include <Poco/NumberFormatter.h>

#include <algorithm>

namespace Quillo {

BoundedReplyStreamBuf::BoundedReplyStreamBuf(std::istream& source, Poco::Int64 limit)
    : m_source(source), m_left(limit), m_exceeded(false) {
    // Only badbit throws, so a failing source raises its error, while a reply that merely ends
    // just sets eof.
    m_source.exceptions(std::ios::badbit);
}

BoundedReplyStreamBuf::int_type BoundedReplyStreamBuf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (m_left <= 0) {
        // With limit 100 and a 100-byte body, peek sees eof and no flag is set; a 101-byte body
        // sets it.
        if (!m_exceeded && m_source.peek() != traits_type::eof())
            m_exceeded = true;
        return traits_type::eof();
    }
    const std::streamsize want = static_cast<std::streamsize>(
        std::min<Poco::Int64>(m_left, static_cast<Poco::Int64>(sizeof(m_buffer))));
    m_source.read(m_buffer, want);
    const std::streamsize got = m_source.gcount();
    if (got <= 0)
        return traits_type::eof();
    m_left -= got;
    setg(m_buffer, m_buffer, m_buffer + got);
    return traits_type::to_int_type(*gptr());
}

BoundedReplyStream::BoundedReplyStream(std::istream& source, Poco::Int64 limit)
    : std::istream(nullptr), m_buf(source, limit) {
    rdbuf(&m_buf);
    exceptions(std::ios::badbit);
}

std::string readBoundedReply(std::istream& source, Poco::Int64 limit) {
    BoundedReplyStream bounded(source, limit);
    std::string body;
    char block[8192];
    while (bounded.read(block, sizeof(block)) || bounded.gcount() > 0)
        body.append(block, static_cast<std::size_t>(bounded.gcount()));
    if (bounded.exceeded())
        throw Poco::DataException("reply body longer than " + Poco::NumberFormatter::format(limit) +
                                  " bytes");
    return body;
}

} // namespace Quillo
