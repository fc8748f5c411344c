/*
 * Streams a message through one Detail::SourceReader: readHead clears the caller's message and
 * lets Message read its head from that reader, keeping the payload flag and length in this object,
 * so readPayload works only after readHead has read the same bytes.
 */
#include "basekit/MessageReader.h"

#include "basekit/ByteIO.h"
#include "basekit/VariantRow.h"

namespace Quillo {

MessageReader::MessageReader(Source source) : m_in(new Detail::SourceReader(std::move(source))) {}

MessageReader::~MessageReader() = default;

bool MessageReader::readHead(Message& head) {
    head = Message(std::string(), std::string());
    return head.readHead(*m_in, m_hasPayload, m_payloadLength);
}

MessageReader::Outcome MessageReader::readPayload(const FieldTaker& take) {
    Detail::SourceReader& in = *m_in;
    if (!in.ok())
        return Malformed;
    bool isRow = true;
    // A missing or zero-length payload hands on no fields and leaves isRow true, so the outcome is
    // Whole when the bytes end there.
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
