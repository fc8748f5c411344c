/*
 * Converts a VariantRow to and from two forms. The byte form is 'Q', 'R', a format byte and a u32
 * field count, then each field as a u16 name length, the name, a u8 type and its value. The value
 * is a u32 or u64 for integers, or a u32 length and bytes for text and raw data. getSize predicts
 * exactly what write emits, and the read and forEachField paths parse the same layout through
 * readField. The file form is an XML document written by renderXml and read back by parseRowXml,
 * with hex encoding wherever a name or value cannot appear in XML. The read methods clear the row
 * first and fill a separate map, so a failure leaves the row empty.
 */
#include "basekit/VariantRow.h"

#include "basekit/ByteIO.h"
#include "basekit/Util.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/SAX/XMLReader.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Quillo {

namespace {

const std::uint8_t ROW_MAGIC0 = 'Q';
const std::uint8_t ROW_MAGIC1 = 'R';
const std::uint8_t ROW_FORMAT = 1;
// Two magic bytes and the format byte, then the u32 field count.
const std::size_t ROW_HEADER_SIZE = 3 + 4;
// u16 name length + u8 type: an EMPTY field with an empty name.
const std::size_t MIN_FIELD_SIZE = 2 + 1;
// The configuration file is a few hundred bytes; anything this large is not one.
const std::size_t MAX_ROW_FILE_SIZE = 16u * 1024 * 1024;

// Bytes after the type byte; for example, STRING "abc" takes 4 + 3 = 7 and EMPTY takes none.
std::size_t valueSize(const VariantField& field) {
    switch (field.getType()) {
    case VariantField::INT32:
        return 4;
    case VariantField::INT64:
        return 8;
    case VariantField::STRING:
    case VariantField::RAW:
        return 4 + field.getBytes().size();
    default:
        return 0;
    }
}

// ---- file form helpers ----

bool isXmlSafe(const std::string& s) {
    // Valid UTF-8 of characters XML 1.0 allows; control characters other than tab, line feed and
    // carriage return cannot appear in a document even as references.
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        // The lead byte gives the number of continuation bytes and their payload bits; a stray
        // continuation byte or a 0xF8-and-above byte fails.
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Fails when the sequence would run past the end; a two-byte lead as the last byte gives i
        // + 1 == n.
        if (i + extra >= n)
            return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF,
        // surrogates and U+FFFE/U+FFFF.
        static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
            cp == 0xFFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

// Two lowercase digits per byte, high nibble first; byte 0x0A becomes "0a".
std::string toHex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Odd lengths fail; on failure `out` may hold a partial result, which callers discard.
bool fromHex(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = Util::hexValue(hex[i]);
        const int lo = Util::hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>((hi << 4) | lo);
    }
    return true;
}

// Accepts only an optional "-" followed by digits; leading zeros and "-0" pass, while "+", blanks
// and an empty number fail.
bool parseStrictInt64(const std::string& text, std::int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    // At most 19 digits, so magnitude * 10 + 9 cannot overflow uint64; "00000000000000000001" (20
    // characters) fails.
    if (i == text.size() || text.size() - i > 19)
        return false;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // A negative number may reach 9223372036854775808, which is INT64_MIN.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    if (magnitude > limit)
        return false;
    // The negation is done in unsigned arithmetic, so magnitude 2^63 maps to INT64_MIN without a
    // signed overflow.
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// These names are the ones fieldFromText accepts; any other type is written as "empty".
const char* typeName(VariantField::Type type) {
    switch (type) {
    case VariantField::INT32:
        return "int32";
    case VariantField::INT64:
        return "int64";
    case VariantField::STRING:
        return "string";
    case VariantField::RAW:
        return "raw";
    default:
        return "empty";
    }
}

// Undoes the value rendering of renderXml: "empty" must have no text, raw is hex, and integers
// must be strict decimals.
bool fieldFromText(const std::string& type, const std::string& text, VariantField& field) {
    if (type == "empty") {
        if (!text.empty())
            return false;
        field = VariantField();
        return true;
    }
    if (type == "string") {
        field = VariantField(text);
        return true;
    }
    if (type == "raw") {
        std::string bytes;
        if (!fromHex(text, bytes))
            return false;
        field = VariantField(RawData(bytes.data(), bytes.size()));
        return true;
    }
    // Only "int32", "int64" and unknown type names get here; an unknown name fails at the end even
    // when its text parses.
    std::int64_t v = 0;
    if (!parseStrictInt64(text, v))
        return false;
    if (type == "int64") {
        field = VariantField(v);
        return true;
    }
    // An int32 outside its range fails rather than wrapping; for example, "2147483648" is
    // rejected.
    if (type == "int32" && v >= INT32_MIN && v <= INT32_MAX) {
        field = VariantField(static_cast<std::int32_t>(v));
        return true;
    }
    return false;
}

// Fields are written in map order, which sorts them by name.
std::string renderXml(const VariantRow::FieldMap& fields) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<row>\n";
    for (const auto& entry : fields) {
        const VariantField& field = entry.second;
        std::string value;
        if (field.getType() == VariantField::RAW)
            value = toHex(field.getBytes());
        else if (field.getType() != VariantField::EMPTY)
            value = field.getString();
        // If either the name or the value cannot be placed in XML, both are hex-encoded and marked
        // encoding="hex". A RAW value is already hex text, so it is encoded twice only when its
        // name forces it, and parseRowXml undoes the two layers in reverse order.
        const bool hex = !isXmlSafe(entry.first) || !isXmlSafe(value);
        xml += "  <field name=\"";
        xml += hex ? toHex(entry.first) : Util::xmlEscape(entry.first);
        xml += "\" type=\"";
        xml += typeName(field.getType());
        xml += hex ? "\" encoding=\"hex\">" : "\">";
        xml += hex ? toHex(value) : Util::xmlEscape(value);
        xml += "</field>\n";
    }
    xml += "</row>\n";
    return xml;
}

// Loops over short writes and retries calls interrupted by a signal (EINTR).
bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Fails for directories, FIFOs and other non-regular files, and for files larger than
// MAX_ROW_FILE_SIZE.
bool readWholeFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > MAX_ROW_FILE_SIZE) {
        ::close(fd);
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, because the file can grow after fstat.
        if (content.size() > MAX_ROW_FILE_SIZE) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool parseRowXml(const std::string& content, VariantRow::FieldMap& fields) {
    Poco::XML::DOMParser parser;
    // External entities are switched off, so the document cannot pull in other files or URLs.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    Poco::AutoPtr<Poco::XML::Document> doc = parser.parseString(content);
    Poco::XML::Element* root = doc ? doc->documentElement() : nullptr;
    if (!root || root->nodeName() != "row")
        return false;
    for (Poco::XML::Node* node = root->firstChild(); node; node = node->nextSibling()) {
        // Whitespace between elements (the indentation renderXml writes) is allowed; any other
        // loose text makes the file malformed.
        if (node->nodeType() == Poco::XML::Node::TEXT_NODE) {
            if (node->nodeValue().find_first_not_of(" \t\r\n") != std::string::npos)
                return false;
            continue;
        }
        if (node->nodeType() != Poco::XML::Node::ELEMENT_NODE)
            continue; // comments, processing instructions
        Poco::XML::Element* element = static_cast<Poco::XML::Element*>(node);
        if (element->nodeName() != "field" || !element->hasAttribute("name") ||
            !element->hasAttribute("type"))
            return false;
        // A field holds only text; a nested element fails the whole file.
        for (Poco::XML::Node* child = element->firstChild(); child; child = child->nextSibling()) {
            if (child->nodeType() == Poco::XML::Node::ELEMENT_NODE)
                return false;
        }
        std::string name = element->getAttribute("name");
        std::string text = element->innerText();
        const std::string encoding = element->getAttribute("encoding");
        // Under hex encoding both the name and the text are decoded before the type is applied.
        if (encoding == "hex") {
            std::string decodedName, decodedText;
            if (!fromHex(name, decodedName) || !fromHex(text, decodedText))
                return false;
            name.swap(decodedName);
            text.swap(decodedText);
        } else if (!encoding.empty()) {
            return false;
        }
        VariantField field;
        if (!fieldFromText(element->getAttribute("type"), text, field))
            return false;
        // A name that appears twice fails the whole file.
        if (!fields.emplace(name, field).second)
            return false;
    }
    return true;
}

} // namespace

// Reads the name length, the name and the type byte, then the value that the type byte calls for;
// an unknown type byte fails.
template <class Reader> bool VariantRow::readField(Reader& in, std::string& name, VariantField& field) {
    std::uint16_t nameLength = 0;
    std::uint8_t type = 0;
    if (!in.u16(nameLength) || !in.string(name, nameLength) || !in.u8(type))
        return false;
    switch (type) {
    case VariantField::EMPTY:
        field = VariantField();
        return true;
    case VariantField::INT32: {
        std::uint32_t v = 0;
        if (!in.u32(v))
            return false;
        // The u32 is reinterpreted as signed, which is the reverse of the cast in write.
        field = VariantField(static_cast<std::int32_t>(v));
        return true;
    }
    case VariantField::INT64: {
        std::uint64_t v = 0;
        if (!in.u64(v))
            return false;
        field = VariantField(static_cast<std::int64_t>(v));
        return true;
    }
    case VariantField::STRING:
    case VariantField::RAW: {
        std::uint32_t length = 0;
        // Reset and then filled in place through friend access: the text goes straight into
        // m_bytes without a second copy.
        field = VariantField();
        field.m_type = static_cast<VariantField::Type>(type);
        return in.u32(length) && in.string(field.m_bytes, length);
    }
    default:
        return false;
    }
}

const VariantField& VariantRow::getField(const std::string& name) const {
    // A static object, so the returned reference stays valid after the call.
    static const VariantField empty;
    FieldMap::const_iterator it = m_fields.find(name);
    return it == m_fields.end() ? empty : it->second;
}

// Mirrors write byte for byte; for example, one INT32 field named "id" gives 7 + (2 + 2 + 1 + 4) =
// 16.
std::size_t VariantRow::getSize() const {
    std::size_t size = ROW_HEADER_SIZE;
    for (const auto& entry : m_fields)
        size += 2 + entry.first.size() + 1 + valueSize(entry.second);
    return size;
}

bool VariantRow::write(RawData& buffer) const {
    return write(buffer.getData(), buffer.getSize());
}

bool VariantRow::write(std::uint8_t* target, std::size_t size) const {
    // All limits are checked before the first byte is written, so a failed write leaves the target
    // untouched.
    if (!target || size < getSize() || m_fields.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    for (const auto& entry : m_fields) {
        // These limits keep the u16 and u32 length casts below from truncating.
        if (entry.first.size() > std::numeric_limits<std::uint16_t>::max() ||
            entry.second.getBytes().size() > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    // The writer is given no size; the size check above keeps every write inside the target.
    Detail::ByteWriter out(target);
    out.u8(ROW_MAGIC0);
    out.u8(ROW_MAGIC1);
    out.u8(ROW_FORMAT);
    out.u32(static_cast<std::uint32_t>(m_fields.size()));
    for (const auto& entry : m_fields) {
        const VariantField& field = entry.second;
        out.u16(static_cast<std::uint16_t>(entry.first.size()));
        out.bytes(entry.first.data(), entry.first.size());
        // The type byte is the enum value, which readField switches on.
        out.u8(field.getType());
        switch (field.getType()) {
        case VariantField::INT32:
            out.u32(static_cast<std::uint32_t>(field.getInt32()));
            break;
        case VariantField::INT64:
            out.u64(static_cast<std::uint64_t>(field.getInt64()));
            break;
        case VariantField::STRING:
        case VariantField::RAW:
            out.u32(static_cast<std::uint32_t>(field.getBytes().size()));
            out.bytes(field.getBytes().data(), field.getBytes().size());
            break;
        default:
            break;
        }
    }
    return true;
}

bool VariantRow::read(const RawData& buffer) {
    return read(buffer.getData(), buffer.getSize());
}

bool VariantRow::read(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    return read(data, size, used);
}

bool VariantRow::read(const std::uint8_t* data, std::size_t size, std::size_t& used) {
    m_fields.clear();
    used = 0;
    // A null pointer with size 0 is let through and then fails on the header read.
    if (!data && size > 0)
        return false;
    Detail::ByteReader in(data, size);
    std::uint8_t m0 = 0, m1 = 0, format = 0;
    std::uint32_t count = 0;
    if (!in.u8(m0) || !in.u8(m1) || !in.u8(format) || !in.u32(count))
        return false;
    if (m0 != ROW_MAGIC0 || m1 != ROW_MAGIC1 || format != ROW_FORMAT)
        return false;
    // Each field needs at least 3 bytes, so with 10 bytes left any count above 3 is rejected
    // before the loop starts.
    if (count > in.left() / MIN_FIELD_SIZE)
        return false;
    FieldMap fields;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        VariantField field;
        if (!readField(in, name, field))
            return false;
        // An error here (or any failure) returns before the swap, so m_fields stays empty.
        if (!fields.emplace(std::move(name), std::move(field)).second)
            return false; // a name twice: not something write() produces
    }
    m_fields.swap(fields);
    // Bytes consumed: header plus fields, with any trailing bytes excluded.
    used = size - in.left();
    return true;
}

bool VariantRow::forEachField(const RawData& buffer,
                              const std::function<void(const std::string& name, const VariantField& field)>& take) {
    Detail::ByteReader in(buffer.getData(), buffer.getSize());
    return forEachFieldIn(in, take);
}

bool VariantRow::forEachField(Detail::SourceReader& in,
                              const std::function<void(const std::string& name, const VariantField& field)>& take) {
    return forEachFieldIn(in, take);
}

template <class Reader>
bool VariantRow::forEachFieldIn(Reader& in,
                                const std::function<void(const std::string& name, const VariantField& field)>& take) {
    // Performs the same header checks as read. Unlike read, repeated names are not rejected; each
    // occurrence is handed on.
    std::uint8_t m0 = 0, m1 = 0, format = 0;
    std::uint32_t count = 0;
    if (!in.u8(m0) || !in.u8(m1) || !in.u8(format) || !in.u32(count))
        return false;
    if (m0 != ROW_MAGIC0 || m1 != ROW_MAGIC1 || format != ROW_FORMAT || count > in.left() / MIN_FIELD_SIZE)
        return false;
    // The name and field are reused for every field, so the references given to `take` are valid
    // only during that call.
    std::string name;
    VariantField field;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!readField(in, name, field))
            return false;
        take(name, field);
    }
    return true;
}

bool VariantRow::write(const std::string& path) const {
    // An embedded NUL would cut the path short once passed as a C string.
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    static std::atomic<unsigned> counter{0};
    // The process id plus a counter keeps temporary names distinct across processes and threads;
    // O_EXCL refuses an existing file.
    const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // fsync runs before rename, so the file under `path` never has missing content after a crash.
    const bool written = writeAll(fd, renderXml(m_fields)) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    // rename replaces `path` in one step; on any failure the temporary file is removed and the old
    // file is kept.
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool VariantRow::read(const std::string& path) {
    m_fields.clear();
    std::string content;
    if (!readWholeFile(path, content))
        return false;
    FieldMap fields;
    // The DOM parser throws on malformed XML; that case is treated like any other malformed file.
    try {
        if (!parseRowXml(content, fields))
            return false;
    } catch (...) {
        return false;
    }
    m_fields.swap(fields);
    return true;
}

} // namespace Quillo
