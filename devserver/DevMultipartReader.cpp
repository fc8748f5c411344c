/*
 * Splits a multipart body into parts by scanning a sliding buffer for the delimiter
 * "\r\n--boundary". fill compacts the unread window (m_begin to m_end) to the front and tops it up
 * from the stream, while find, consume and data work on that window. nextPart skips the preamble
 * or drains the rest of the current part, reads the part's header block and leaves the reader
 * inside the part. read then hands out part bytes until it meets the delimiter, consumes it and
 * returns 0. m_started, m_inPart and m_finished carry this state between calls.
 */
#include "devserver/DevMultipartReader.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace QuilloDev {

namespace {
// Longest part-header block accepted; the constructor sizes the buffer above it, so a full buffer
// trips this limit instead of looping without room to read.
const std::size_t HEADER_LIMIT = 64 * 1024;
}

DevMultipartReader::DevMultipartReader(std::istream& in, const std::string& boundary, std::size_t bufferSize)
    : m_in(in), m_delimiter("\r\n--" + boundary),
      m_buffer(std::max(bufferSize, HEADER_LIMIT + boundary.size() + 64)) {
    if (boundary.empty() || boundary.size() > 200)
        throw DevMultipartError("bad multipart boundary");
    // The first delimiter may stand at the very start, without the line break before it.
    m_buffer[0] = '\r';
    m_buffer[1] = '\n';
    // m_end starts past the two seeded bytes so they count as input already read.
    m_end = 2;
}

bool DevMultipartReader::fill() {
    if (m_eof)
        return false;
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, available());
        m_end -= m_begin;
        m_begin = 0;
    }
    // A full buffer returns true without reading; the caller must consume before more input can
    // arrive.
    if (m_end == m_buffer.size())
        return true;
    m_in.read(m_buffer.data() + m_end, static_cast<std::streamsize>(m_buffer.size() - m_end));
    const std::size_t got = static_cast<std::size_t>(m_in.gcount());
    m_end += got;
    // A read of nothing marks the end of input for good, and later calls return false at once.
    if (got == 0)
        m_eof = true;
    return got > 0;
}

std::size_t DevMultipartReader::find(const std::string& needle) const {
    const void* hit = memmem(data(), available(), needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data()) : std::string::npos;
}

bool DevMultipartReader::nextPart(Poco::Net::MessageHeader& headers) {
    if (m_finished)
        return false;
    // Skip the preamble, or the rest of the current part.
    if (!m_started || m_inPart) {
        char sink[65536];
        if (m_inPart) {
            while (read(sink, sizeof sink) > 0) {
            }
        } else {
            while (true) {
                const std::size_t at = find(m_delimiter);
                if (at != std::string::npos) {
                    consume(at + m_delimiter.size());
                    break;
                }
                // Keeps the last delimiter-length bytes, which could hold the start of a delimiter
                // split across two reads.
                if (available() > m_delimiter.size())
                    consume(available() - m_delimiter.size());
                if (!fill())
                    throw DevMultipartError("multipart body without a delimiter");
            }
        }
        m_started = true;
    }
    // After a delimiter: "--" ends the body, otherwise optional blanks and a line break.
    while (available() < 2)
        if (!fill())
            throw DevMultipartError("multipart body cut off after a delimiter");
    // "--" right after a delimiter is the closing one; no further parts are reported after it.
    if (data()[0] == '-' && data()[1] == '-') {
        m_finished = true;
        consume(2);
        return false;
    }
    while (true) {
        const std::size_t eol = find("\r\n");
        if (eol != std::string::npos) {
            consume(eol + 2);
            break;
        }
        if (available() > 1024)
            throw DevMultipartError("bad line after a multipart delimiter");
        if (!fill())
            throw DevMultipartError("multipart body cut off after a delimiter");
    }
    // Part headers up to the empty line.
    std::size_t headerEnd;
    while (true) {
        // A blank line right away is a part with no header fields; headerEnd 0 gives an empty
        // header block.
        if (available() >= 2 && data()[0] == '\r' && data()[1] == '\n') {
            headerEnd = 0;
            break;
        }
        headerEnd = find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
            // headerEnd keeps the last field's line break. For example, "Content-Type:
            // x\r\n\r\nDATA" is found at 15, so headerEnd is 17, and consume(19) below lands on
            // DATA.
            headerEnd += 2;
            break;
        }
        if (available() > HEADER_LIMIT)
            throw DevMultipartError("multipart part headers too long");
        if (!fill())
            throw DevMultipartError("multipart body cut off in the part headers");
    }
    headers.clear();
    // The added line break gives MessageHeader::read the empty line that ends its input.
    std::istringstream headerText(std::string(data(), headerEnd) + "\r\n");
    try {
        headers.read(headerText);
    } catch (const Poco::Exception&) {
        throw DevMultipartError("bad multipart part headers");
    }
    consume(headerEnd + 2);
    m_inPart = true;
    return true;
}

std::size_t DevMultipartReader::read(char* out, std::size_t max) {
    if (!m_inPart || max == 0)
        return 0;
    while (true) {
        const std::size_t at = find(m_delimiter);
        if (at != std::string::npos) {
            // A delimiter at the front ends the part: it is consumed and 0 is returned, so the
            // next nextPart starts right after it.
            if (at == 0) {
                consume(m_delimiter.size());
                m_inPart = false;
                return 0;
            }
            const std::size_t n = std::min(at, max);
            std::memcpy(out, data(), n);
            consume(n);
            return n;
        }
        // Keep a tail that could be the start of the delimiter.
        const std::size_t safe =
            available() >= m_delimiter.size() ? available() - (m_delimiter.size() - 1) : 0;
        // Holds back delimiter.size()-1 bytes that may begin a delimiter, and waits for min(max,
        // 64 KiB) safe bytes so reads stay large, unless input has ended. With a 44-byte delimiter
        // and 100 bytes available, 57 are safe.
        if (safe >= std::min<std::size_t>(max, 65536) || (safe > 0 && m_eof)) {
            const std::size_t n = std::min(safe, max);
            std::memcpy(out, data(), n);
            consume(n);
            return n;
        }
        // At end of input, the remaining safe bytes go out on the next pass, since m_eof is now
        // set; with none left, the part never got its delimiter.
        if (!fill()) {
            if (safe > 0)
                continue;
            throw DevMultipartError("multipart body cut off inside a part");
        }
    }
}

} // namespace QuilloDev
