/*
 * Turns a message (application, command, named rows and an optional payload) into one byte block
 * and parses it back. The layout in order is 'Q', 'M', a format byte, the application and command
 * each with a u16 length, a u32 row count, and each row as a u16-length name plus u32-length row
 * bytes. A payload flag byte follows, and for flag 1 a u32 length and the payload bytes; integers
 * are little-endian. readHead is a template, so the same header logic serves the in-memory
 * ByteReader used by parse and the streaming SourceReader. flatten sizes the whole block first,
 * then writes it in one pass.
 */
#include "basekit/Message.h"

#include "basekit/ByteIO.h"

#include <limits>

namespace Quillo {

namespace {

const std::uint8_t MSG_MAGIC0 = 'Q';
const std::uint8_t MSG_MAGIC1 = 'M';
const std::uint8_t MSG_FORMAT = 1;
// u16 name length + u32 row length + the smallest row (magic, format, u32 count).
const std::size_t MIN_ROW_ENTRY_SIZE = 2 + 4 + 7;

bool fitsU16(const std::string& s) {
    return s.size() <= std::numeric_limits<std::uint16_t>::max();
}

} // namespace

Message::Message(const std::string& application, const std::string& command)
    : m_application(application), m_command(command) {}

Message::Message(const std::uint8_t* data, std::size_t size) {
    m_valid = parse(data, size);
    // A failed parse clears whatever was read so far, so an invalid message carries no partial
    // fields.
    if (!m_valid) {
        m_application.clear();
        m_command.clear();
        m_rows.clear();
        m_payload.reset();
    }
}

Message::Message(const char* data, std::size_t size)
    : Message(reinterpret_cast<const std::uint8_t*>(data), size) {}

bool Message::parse(const std::uint8_t* data, std::size_t size) {
    if (!data)
        return false;
    Detail::ByteReader in(data, size);
    bool hasPayload = false;
    std::uint32_t payloadLength = 0;
    if (!readHead(in, hasPayload, payloadLength))
        return false;
    if (hasPayload) {
        // The payload length is checked against what is left before RawData is built from the
        // reader's current position; the reader then moves past it.
        if (payloadLength > in.left())
            return false;
        m_payload.reset(new RawData(in.position(), payloadLength));
        in.skip(payloadLength);
    }
    // Trailing bytes after the payload, or after the flag when there is none, make the message
    // invalid.
    return in.left() == 0;
}

bool Message::readHead(Detail::SourceReader& in, bool& hasPayload, std::uint32_t& payloadLength) {
    return readHead<Detail::SourceReader>(in, hasPayload, payloadLength);
}

template <class Reader> bool Message::readHead(Reader& in, bool& hasPayload, std::uint32_t& payloadLength) {
    std::uint8_t m0 = 0, m1 = 0, format = 0;
    if (!in.u8(m0) || !in.u8(m1) || !in.u8(format) || m0 != MSG_MAGIC0 || m1 != MSG_MAGIC1 ||
        format != MSG_FORMAT)
        return false;
    std::uint16_t length16 = 0;
    if (!in.u16(length16) || !in.string(m_application, length16))
        return false;
    if (!in.u16(length16) || !in.string(m_command, length16))
        return false;
    std::uint32_t rowCount = 0;
    // Each row entry takes at least 13 bytes, so a count above left()/13 cannot fit and is refused
    // before any row is read; with 130 bytes left, at most 10 rows pass. For a SourceReader with
    // no region set, left() is the largest size_t, so the bound is far above any real count.
    if (!in.u32(rowCount) || rowCount > in.left() / MIN_ROW_ENTRY_SIZE)
        return false;
    std::string name, bytes;
    for (std::uint32_t i = 0; i < rowCount; ++i) {
        std::uint32_t rowLength = 0;
        if (!in.u16(length16) || !in.string(name, length16) || !in.u32(rowLength) || !in.string(bytes, rowLength))
            return false;
        VariantRow row;
        std::size_t used = 0;
        // The row bytes must hold exactly one row: a row that uses fewer bytes than its declared
        // length is refused.
        if (!row.read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), used) ||
            used != bytes.size())
            return false;
        // Two rows with the same name make the message invalid.
        if (!m_rows.emplace(name, std::move(row)).second)
            return false;
    }
    std::uint8_t flag = 0;
    // The flag byte must be 0 or 1.
    if (!in.u8(flag) || flag > 1)
        return false;
    hasPayload = flag == 1;
    return !hasPayload || in.u32(payloadLength);
}

RawDataPtr Message::flatten() const {
    if (!fitsU16(m_application) || !fitsU16(m_command) ||
        m_rows.size() > std::numeric_limits<std::uint32_t>::max())
        return RawDataPtr();
    // The fixed part is 3 (magic and format) + 2 + 2 (name lengths) + 4 (row count) + 1 (flag). An
    // application "ab" and a command "x" with no rows and no payload give 15 bytes.
    std::size_t size = 3 + 2 + m_application.size() + 2 + m_command.size() + 4 + 1;
    for (const auto& entry : m_rows) {
        const std::size_t rowSize = entry.second.getSize();
        if (!fitsU16(entry.first) || rowSize > std::numeric_limits<std::uint32_t>::max())
            return RawDataPtr();
        size += 2 + entry.first.size() + 4 + rowSize;
    }
    if (m_payload) {
        if (m_payload->getSize() > std::numeric_limits<std::uint32_t>::max())
            return RawDataPtr();
        size += 4 + m_payload->getSize();
    }

    RawDataPtr bytes(new RawData(size));
    Detail::ByteWriter out(bytes->getData());
    out.u8(MSG_MAGIC0);
    out.u8(MSG_MAGIC1);
    out.u8(MSG_FORMAT);
    out.u16(static_cast<std::uint16_t>(m_application.size()));
    out.bytes(m_application.data(), m_application.size());
    out.u16(static_cast<std::uint16_t>(m_command.size()));
    out.bytes(m_command.data(), m_command.size());
    out.u32(static_cast<std::uint32_t>(m_rows.size()));
    for (const auto& entry : m_rows) {
        const std::size_t rowSize = entry.second.getSize();
        out.u16(static_cast<std::uint16_t>(entry.first.size()));
        out.bytes(entry.first.data(), entry.first.size());
        out.u32(static_cast<std::uint32_t>(rowSize));
        // The row writes itself into exactly the rowSize bytes reserved for it; a failed write
        // discards the whole block.
        if (!entry.second.write(out.position(), rowSize))
            return RawDataPtr();
        out.skip(rowSize);
    }
    out.u8(m_payload ? 1 : 0);
    if (m_payload) {
        out.u32(static_cast<std::uint32_t>(m_payload->getSize()));
        out.bytes(m_payload->getData(), m_payload->getSize());
    }
    return bytes;
}

MessagePtr MessageUtil::createNewMessage(const std::string& application, const std::string& command) {
    // An empty application or command gives a null pointer instead of a message.
    if (application.empty() || command.empty())
        return MessagePtr();
    return MessagePtr(new Message(application, command));
}

} // namespace Quillo
