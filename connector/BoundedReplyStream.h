#pragma once

#include <Poco/Types.h>

#include <istream>
#include <streambuf>
#include <string>

namespace Quillo {

// Reads at most a given number of bytes from a reply stream and remembers whether the reply had
// more. Errors of the underlying stream (a broken connection, a stall) propagate as the network
// library's exceptions instead of looking like the end of the reply.
class BoundedReplyStreamBuf : public std::streambuf {
public:
    BoundedReplyStreamBuf(std::istream& source, Poco::Int64 limit);
    bool exceeded() const { return m_exceeded; }

protected:
    int_type underflow() override;

private:
    std::istream& m_source;
    Poco::Int64 m_left;
    bool m_exceeded;
    char m_buffer[8192];
};

class BoundedReplyStream : public std::istream {
public:
    BoundedReplyStream(std::istream& source, Poco::Int64 limit);
    bool exceeded() const { return m_buf.exceeded(); }

private:
    BoundedReplyStreamBuf m_buf;
};

// The whole reply body, copied in blocks of 8192 bytes; throws Poco::DataException when the body
// is longer than the limit.
std::string readBoundedReply(std::istream& source, Poco::Int64 limit);

} // namespace Quillo
