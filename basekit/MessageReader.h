#pragma once

#include "basekit/Message.h"
#include "basekit/VariantField.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Quillo {

namespace Detail {
class SourceReader;
} // namespace Detail

// Reads a flattened message from bytes as they arrive, for a reply whose payload row is too large
// to hold whole (a list of every file an account holds): the names and rows as the byte
// constructor of Message reads them, then the payload row one field at a time, so that only the
// field being read is held. The checks are the byte constructor's.
class MessageReader {
public:
    // Fills up to `size` bytes at `into`; returns the count, 0 at the end of the message's bytes.
    typedef std::function<std::size_t(std::uint8_t* into, std::size_t size)> Source;
    typedef std::function<void(const std::string& name, const VariantField& field)> FieldTaker;

    enum Outcome {
        Whole,          // the message and its payload row were sound
        PayloadNotARow, // the message was sound but its payload bytes are no row
        Malformed       // the bytes are no message
    };

    explicit MessageReader(Source source);
    ~MessageReader();
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // Reads everything before the payload: `head` gets the application, the command and the rows,
    // and no payload. False when the bytes are no message.
    bool readHead(Message& head);
    // After readHead: hands each field of the payload row to `take` in the order the fields stand,
    // then checks that the message ends with the payload. A message without a payload, or with an
    // empty one, hands nothing on. On PayloadNotARow or Malformed the fields handed on before the
    // fault came from bytes that turned out unsound.
    Outcome readPayload(const FieldTaker& take);

private:
    std::unique_ptr<Detail::SourceReader> m_in;
    bool m_hasPayload = false;
    std::uint32_t m_payloadLength = 0;
};

} // namespace Quillo
