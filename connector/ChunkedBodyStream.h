#pragma once

#include <Poco/Net/StreamSocket.h>

#include <ostream>
#include <streambuf>
#include <vector>

namespace Quillo {

class RequestGuard;

// Writes a request body as HTTP chunks of up to 256 KiB straight to the session's socket. The
// network library's own chunked stream frames every 4 KiB, which caps a large upload well below
// what the link carries. The closing zero-length chunk is left to the library's request stream,
// which writes it when the reply is received.
class ChunkedBodyStreamBuf : public std::streambuf {
public:
    // With a guard, every byte sent counts as progress of the transfer.
    explicit ChunkedBodyStreamBuf(Poco::Net::StreamSocket& socket, RequestGuard* guard = nullptr);

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void sendChunk();
    void sendAll(const char* data, std::size_t length);

    Poco::Net::StreamSocket& m_socket;
    RequestGuard* m_guard;
    std::vector<char> m_buffer;
};

class ChunkedBodyStream : public std::ostream {
public:
    explicit ChunkedBodyStream(Poco::Net::StreamSocket& socket, RequestGuard* guard = nullptr);

private:
    ChunkedBodyStreamBuf m_buf;
};

} // namespace Quillo
