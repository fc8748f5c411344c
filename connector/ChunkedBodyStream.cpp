/*
 * Frames written bytes as HTTP chunks in one buffer. Data collects between a reserved head and
 * tail. When the buffer fills (overflow) or the stream is flushed (sync), sendChunk writes the
 * hexadecimal size and CRLF in front of the data and CRLF after it. It then sends the frame with
 * as many socket writes as it takes, reporting each write to the guard if there is one.
 */
#include "connector/ChunkedBodyStream.h"

#include "connector/RequestGuard.h"

#include <Poco/Net/NetException.h>

#include <cstdio>

namespace Quillo {

namespace {

const std::size_t kChunk = 256 * 1024;
const std::size_t kHead = 16; // room for the hexadecimal size and CRLF in front of the data
const std::size_t kTail = 2;

} // namespace

ChunkedBodyStreamBuf::ChunkedBodyStreamBuf(Poco::Net::StreamSocket& socket, RequestGuard* guard)
    : m_socket(socket), m_guard(guard), m_buffer(kHead + kChunk + kTail) {
    // The put area leaves kHead bytes before it and kTail after it, so the frame is built in place
    // around the data without copying it.
    setp(m_buffer.data() + kHead, m_buffer.data() + kHead + kChunk);
}

ChunkedBodyStreamBuf::int_type ChunkedBodyStreamBuf::overflow(int_type c) {
    sendChunk();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int ChunkedBodyStreamBuf::sync() {
    sendChunk();
    return 0;
}

void ChunkedBodyStreamBuf::sendChunk() {
    const std::size_t length = static_cast<std::size_t>(pptr() - pbase());
    if (length == 0)
        return;
    char head[kHead];
    // A full 262144-byte chunk gives "40000\r\n", seven characters; the head is copied so that it
    // ends right where the data begins.
    const int headLength = std::snprintf(head, sizeof(head), "%zx\r\n", length);
    char* start = pbase() - headLength;
    std::copy(head, head + headLength, start);
    pptr()[0] = '\r';
    pptr()[1] = '\n';
    sendAll(start, static_cast<std::size_t>(headLength) + length + kTail);
    setp(m_buffer.data() + kHead, m_buffer.data() + kHead + kChunk);
}

void ChunkedBodyStreamBuf::sendAll(const char* data, std::size_t length) {
    while (length > 0) {
        const int sent = m_socket.sendBytes(data, static_cast<int>(length));
        if (sent <= 0)
            throw Poco::Net::NetException("connection closed while sending the request body");
        if (m_guard)
            m_guard->moved(sent);
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

ChunkedBodyStream::ChunkedBodyStream(Poco::Net::StreamSocket& socket, RequestGuard* guard)
    : std::ostream(nullptr), m_buf(socket, guard) {
    rdbuf(&m_buf);
    // Network failures must reach the caller as the library's exceptions, not as a quiet bad stream.
    exceptions(std::ios::badbit);
}

} // namespace Quillo
