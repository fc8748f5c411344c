#pragma once

#include "basekit/RawData.h"

#include <cstdint>
#include <string>

namespace Quillo {

// One typed value of a row: a 32- or 64-bit integer, a text or raw bytes.
// Reading a field as another type converts where that makes sense (integers to and from decimal
// text); an empty field reads as 0, the empty text or an empty buffer.
class VariantField {
public:
    enum Type : std::uint8_t { EMPTY = 0, INT32 = 1, INT64 = 2, STRING = 3, RAW = 4 };

    VariantField() = default;
    explicit VariantField(std::int32_t value);
    explicit VariantField(std::int64_t value);
    explicit VariantField(const std::string& value);
    explicit VariantField(const char* value);
    explicit VariantField(const RawDataPtr& value);
    explicit VariantField(const RawData& value);

    Type getType() const { return m_type; }
    bool isEmpty() const { return m_type == EMPTY; }

    std::int32_t getInt32() const;
    std::int64_t getInt64() const;
    std::string getString() const;
    // The bytes of a RAW field (for a STRING field, its bytes); never a null pointer.
    RawDataPtr getRawData() const;
    // The stored text or raw bytes without a copy (empty for the other types).
    const std::string& getBytes() const { return m_bytes; }

    bool operator==(const VariantField& other) const;

private:
    friend class VariantRow; // fills fields from bytes without an extra copy

    Type m_type = EMPTY;
    std::int64_t m_int = 0;
    std::string m_bytes; // text, or the raw bytes of a RAW field
};

} // namespace Quillo
