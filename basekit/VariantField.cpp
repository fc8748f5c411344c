/*
 * Holds one typed value: integers live in m_int, while text and raw bytes share m_bytes, and
 * m_type says which of them is meaningful. The getters convert on demand. getInt64 parses STRING
 * text through parseInteger, getString formats integers as decimal, and getInt32 narrows getInt64.
 * Unused members keep their defaults (0 or empty), so operator== can compare all three members
 * directly.
 */
#include "basekit/VariantField.h"

#include <Poco/NumberParser.h>

namespace Quillo {

namespace {

// A plain decimal: an optional "-" and digits, nothing else. The number parser of the library
// would also take blanks, a "+" and thousands separators ("1,000"), which a peer reading the same
// row would not.
std::int64_t parseInteger(const std::string& text) {
    // Index of the first digit: 1 after a leading "-", else 0; "-12" gives 1.
    const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    // Rejects "", a lone "-" and any non-digit, so "1,000" or " 7" read as 0.
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return 0;
    Poco::Int64 value = 0;
    // Fails for digit strings beyond the 64-bit range, such as "9223372036854775808".
    if (Poco::NumberParser::tryParse64(text, value))
        return value;
    return 0; // out of range
}

} // namespace

VariantField::VariantField(std::int32_t value) : m_type(INT32), m_int(value) {}

VariantField::VariantField(std::int64_t value) : m_type(INT64), m_int(value) {}

VariantField::VariantField(const std::string& value) : m_type(STRING), m_bytes(value) {}

VariantField::VariantField(const char* value) : m_type(STRING), m_bytes(value ? value : "") {}

// A null pointer or an empty buffer still gives a RAW field, with empty bytes.
VariantField::VariantField(const RawDataPtr& value) : m_type(RAW) {
    if (value && value->getSize() > 0)
        m_bytes.assign(reinterpret_cast<const char*>(value->getData()), value->getSize());
}

VariantField::VariantField(const RawData& value) : m_type(RAW) {
    if (value.getSize() > 0)
        m_bytes.assign(reinterpret_cast<const char*>(value.getData()), value.getSize());
}

std::int32_t VariantField::getInt32() const {
    return static_cast<std::int32_t>(getInt64());
}

std::int64_t VariantField::getInt64() const {
    switch (m_type) {
    case INT32:
    case INT64:
        return m_int;
    case STRING:
        return parseInteger(m_bytes);
    default:
        return 0;
    }
}

std::string VariantField::getString() const {
    switch (m_type) {
    case INT32:
    case INT64:
        return std::to_string(m_int);
    case STRING:
    case RAW:
        return m_bytes;
    default:
        return std::string();
    }
}

RawDataPtr VariantField::getRawData() const {
    // STRING and RAW are copied into a fresh buffer; every other type gets an empty one rather
    // than null.
    if (m_type == STRING || m_type == RAW)
        return RawDataPtr(new RawData(m_bytes.data(), m_bytes.size()));
    return RawDataPtr(new RawData());
}

bool VariantField::operator==(const VariantField& other) const {
    return m_type == other.m_type && m_int == other.m_int && m_bytes == other.m_bytes;
}

} // namespace Quillo
