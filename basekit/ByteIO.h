#pragma once

// Little-endian writing and bounds-checked reading of the library's byte forms (rows, messages).
// Internal to basekit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

// Every read checks what is left; after the first failure all further reads fail.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_left(size) {}

    std::size_t left() const { return m_left; }
    const std::uint8_t* position() const { return m_data; }
    bool ok() const { return m_ok; }

    bool u8(std::uint8_t& v) {
        std::uint64_t x = 0;
        if (!get(x, 1))
            return false;
        v = static_cast<std::uint8_t>(x);
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::uint64_t x = 0;
        if (!get(x, 2))
            return false;
        v = static_cast<std::uint16_t>(x);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint64_t x = 0;
        if (!get(x, 4))
            return false;
        v = static_cast<std::uint32_t>(x);
        return true;
    }
    bool u64(std::uint64_t& v) { return get(v, 8); }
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

} // namespace Detail
} // namespace Quillo
