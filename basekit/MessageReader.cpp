#include "basekit/MessageReader.h"

#include "basekit/ByteIO.h"
#include "basekit/VariantRow.h"

namespace Quillo {

namespace {

const std::uint8_t MSG_MAGIC0 = 'Q';
const std::uint8_t MSG_MAGIC1 = 'M';
const std::uint8_t MSG_FORMAT = 1;

} // namespace

MessageReader::MessageReader(Source source) : m_in(new Detail::SourceReader(std::move(source))) {}

MessageReader::~MessageReader() = default;

bool MessageReader::readHead(Message& head) {
    Detail::SourceReader& in = *m_in;
    std::uint8_t m0 = 0, m1 = 0, format = 0;
    if (!in.u8(m0) || !in.u8(m1) || !in.u8(format) || m0 != MSG_MAGIC0 || m1 != MSG_MAGIC1 ||
        format != MSG_FORMAT)
        return false;
    std::uint16_t length16 = 0;
    std::string application, command;
    if (!in.u16(length16) || !in.string(application, length16) || !in.u16(length16) ||
        !in.string(command, length16))
        return false;
    head = Message(application, command);
    std::uint32_t rowCount = 0;
    if (!in.u32(rowCount))
        return false;
    std::string name, bytes;
    for (std::uint32_t i = 0; i < rowCount; ++i) {
        std::uint32_t rowLength = 0;
        if (!in.u16(length16) || !in.string(name, length16) || !in.u32(rowLength) || !in.string(bytes, rowLength))
            return false;
        VariantRow row;
        std::size_t used = 0;
        if (!row.read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), used) ||
            used != bytes.size() || head.hasRow(name))
            return false;
        head.getRow(name) = std::move(row);
    }
    std::uint8_t hasPayload = 0;
    if (!in.u8(hasPayload) || hasPayload > 1)
        return false;
    m_hasPayload = hasPayload == 1;
    return !m_hasPayload || in.u32(m_payloadLength);
}

MessageReader::Outcome MessageReader::readPayload(const FieldTaker& take) {
    Detail::SourceReader& in = *m_in;
    if (!in.ok())
        return Malformed;
    bool isRow = true;
    if (m_hasPayload && m_payloadLength > 0) {
        in.setRegion(m_payloadLength);
        isRow = VariantRow::forEachField(in, take);
        if (!isRow)
            in.resume();
        // Bytes of the payload after its row (or after the point where it stopped being one).
        in.skip(in.left());
        in.clearRegion();
    }
    if (!in.atEnd())
        return Malformed;
    return isRow ? Whole : PayloadNotARow;
}

} // namespace Quillo
