#pragma once

#include <Poco/Net/MessageHeader.h>

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuilloDev {

// A multipart body that ends before its closing delimiter, or whose framing is broken.
class DevMultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Streams the parts of a multipart/form-data body with large reads, so that a part of any size
// passes through a fixed buffer. Unlike a reader that takes the end of the input for the end of a
// part, it reports a body cut off before its closing delimiter as an error.
class DevMultipartReader {
public:
    DevMultipartReader(std::istream& in, const std::string& boundary, std::size_t bufferSize = 1 << 20);

    // Moves to the next part and reads its headers; false after the closing delimiter.
    bool nextPart(Poco::Net::MessageHeader& headers);
    // Up to `max` bytes of the current part; 0 at its end.
    std::size_t read(char* out, std::size_t max);

private:
    bool fill(); // false at the end of the input
    std::size_t available() const { return m_end - m_begin; }
    void consume(std::size_t n) { m_begin += n; }
    const char* data() const { return m_buffer.data() + m_begin; }
    std::size_t find(const std::string& needle) const;

    std::istream& m_in;
    std::string m_delimiter; // "\r\n--" + boundary
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    bool m_started = false;
    bool m_inPart = false;
    bool m_finished = false;
};

} // namespace QuilloDev
