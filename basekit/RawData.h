/*
 * Wraps a std::vector of bytes, handed around through the shared pointer type below; the pointer
 * constructor copies `size` bytes from `data`, the sized one fills with zeros, and equality
 * compares the contents byte for byte.
 */
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quillo {

// A buffer of bytes: the serialised form of rows and records, and a message's payload.
class RawData {
public:
    RawData() = default;
    explicit RawData(std::size_t size) : m_bytes(size, 0) {}
    RawData(const void* data, std::size_t size)
        : m_bytes(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size) {}

    std::uint8_t* getData() { return m_bytes.data(); }
    const std::uint8_t* getData() const { return m_bytes.data(); }
    std::size_t getSize() const { return m_bytes.size(); }
    void resize(std::size_t size) { m_bytes.resize(size); }
    // The bytes go into the string unchanged, NUL bytes included.
    std::string toString() const { return std::string(m_bytes.begin(), m_bytes.end()); }

    bool operator==(const RawData& other) const { return m_bytes == other.m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

typedef boost::shared_ptr<RawData> RawDataPtr;

} // namespace Quillo
