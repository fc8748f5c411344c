#pragma once

// Little-endian writing and bounds-checked reading of the library's byte forms (rows, messages).
// Internal to basekit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace Quillo {
namespace Detail {

class ByteWriter {
public:
    explicit ByteWriter(std::uint8_t* out) : m_out(out) {}

    void u8(std::uint8_t v) { *m_out++ = v; }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void bytes(const void* data, std::size_t size) {
        if (size > 0)
            std::memcpy(m_out, data, size);
        m_out += size;
    }
    std::uint8_t* position() const { return m_out; }
    void skip(std::size_t size) { m_out += size; }

private:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            *m_out++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint8_t* m_out;
};

// The little-endian integers of a reader whose get(value, byteCount) reads one.
template <class Reader> class IntegerReads {
public:
    bool u8(std::uint8_t& v) { return read(v, 1); }
    bool u16(std::uint16_t& v) { return read(v, 2); }
    bool u32(std::uint32_t& v) { return read(v, 4); }
    bool u64(std::uint64_t& v) { return read(v, 8); }

private:
    template <class T> bool read(T& v, int n) {
        std::uint64_t x = 0;
        if (!static_cast<Reader*>(this)->get(x, n))
            return false;
        v = static_cast<T>(x);
        return true;
    }
};

// Every read checks what is left; after the first failure all further reads fail.
class ByteReader : public IntegerReads<ByteReader> {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_left(size) {}

    std::size_t left() const { return m_left; }
    const std::uint8_t* position() const { return m_data; }
    bool ok() const { return m_ok; }

    bool string(std::string& s, std::size_t size) {
        if (!m_ok || size > m_left)
            return fail();
        s.assign(reinterpret_cast<const char*>(m_data), size);
        skip(size);
        return true;
    }
    bool skip(std::size_t size) {
        if (!m_ok || size > m_left)
            return fail();
        m_data += size;
        m_left -= size;
        return true;
    }

private:
    friend class IntegerReads<ByteReader>;
    bool fail() {
        m_ok = false;
        return false;
    }
    bool get(std::uint64_t& v, int n) {
        if (!m_ok || m_left < static_cast<std::size_t>(n))
            return fail();
        v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(m_data[i]) << (8 * i);
        m_data += n;
        m_left -= n;
        return true;
    }

    const std::uint8_t* m_data;
    std::size_t m_left;
    bool m_ok = true;
};

// The same forms read from bytes as they arrive (a reply being received), through a buffer of its
// own, so that input too large to hold whole is read piece by piece. A region, once set, bounds the
// reads like ByteReader's size (a length the input declared for what follows); without one, the
// reads go on as long as the source has bytes. After the first failure all further reads fail.
class SourceReader : public IntegerReads<SourceReader> {
public:
    // Fills up to `size` bytes at `into`; returns the count, 0 at the end of the input.
    typedef std::function<std::size_t(std::uint8_t* into, std::size_t size)> Source;

    explicit SourceReader(Source source) : m_source(std::move(source)), m_buffer(kBufferSize) {}

    bool ok() const { return m_ok; }
    // Takes up reading after a failure that was not the end of the input: a read that asked for
    // more than the region holds consumed nothing.
    void resume() { m_ok = !m_ended; }
    // What is left of the region; the largest size_t when none is set.
    std::size_t left() const { return m_region; }
    void setRegion(std::size_t size) { m_region = size; }
    void clearRegion() { m_region = static_cast<std::size_t>(-1); }

    // The string grows only as its bytes arrive, so a false length costs no more than the input.
    bool string(std::string& s, std::size_t size) {
        s.clear();
        return take(size, [&](const std::uint8_t* data, std::size_t n) {
            s.append(reinterpret_cast<const char*>(data), n);
        });
    }
    bool skip(std::size_t size) {
        return take(size, [](const std::uint8_t*, std::size_t) {});
    }
    // True when the input has ended; false (and a failure) when bytes follow.
    bool atEnd() {
        if (!m_ok)
            return false;
        if (m_at < m_end || fill())
            return fail();
        return true;
    }

private:
    friend class IntegerReads<SourceReader>;
    static const std::size_t kBufferSize = 65536;

    bool fail() {
        m_ok = false;
        return false;
    }
    bool fill() {
        m_at = 0;
        m_end = m_source ? m_source(m_buffer.data(), m_buffer.size()) : 0;
        return m_end > 0;
    }
    template <class Sink> bool take(std::size_t size, Sink&& sink) {
        if (!m_ok || size > m_region)
            return fail();
        m_region -= m_region == static_cast<std::size_t>(-1) ? 0 : size;
        while (size > 0) {
            if (m_at == m_end && !fill()) {
                m_ended = true;
                return fail();
            }
            const std::size_t n = std::min(size, m_end - m_at);
            sink(m_buffer.data() + m_at, n);
            m_at += n;
            size -= n;
        }
        return true;
    }
    bool get(std::uint64_t& v, int n) {
        std::uint8_t bytes[8];
        std::size_t got = 0;
        if (!take(static_cast<std::size_t>(n), [&](const std::uint8_t* data, std::size_t k) {
                std::memcpy(bytes + got, data, k);
                got += k;
            }))
            return false;
        v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        return true;
    }

    Source m_source;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    std::size_t m_region = static_cast<std::size_t>(-1);
    bool m_ok = true;
    bool m_ended = false;
};

} // namespace Detail
} // namespace Quillo
