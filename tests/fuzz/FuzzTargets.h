#pragma once

// The parsers of outside bytes, each driven the same way by the libFuzzer targets and by the
// corpus replay test: parse, and when the input was accepted, check that its byte form survives
// a second round trip unchanged.

#include "basekit/DataSyncStatusSet.h"
#include "basekit/Message.h"
#include "basekit/MessageReader.h"
#include "basekit/VariantRow.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace QuilloFuzz {

inline void check(bool condition) {
    if (!condition)
        std::abort();
}

inline void rowBytes(const std::uint8_t* data, std::size_t size) {
    Quillo::VariantRow row;
    std::size_t used = 0;
    if (!row.read(data, size, used)) {
        check(row.getNumFields() == 0);
        return;
    }
    check(used <= size && used == row.getSize());
    Quillo::RawData again(row.getSize());
    check(row.write(again));
    Quillo::VariantRow back;
    check(back.read(again));
    check(back == row);
    for (const auto& field : row.getFields()) {
        (void)field.second.getString();
        (void)field.second.getInt64();
        check(field.second.getRawData() != nullptr);
    }
}

typedef std::vector<std::pair<std::string, Quillo::VariantField>> FieldList;

// The same bytes read as they arrive, in pieces of a size the input chooses: the reader must agree
// with the byte constructor on whether they are a message, on its rows and on its payload's fields.
inline void streamedMessageBytes(const std::uint8_t* data, std::size_t size, const Quillo::Message& msg) {
    const std::size_t piece = size > 0 ? 1 + data[size / 2] % 64 : 1;
    std::size_t at = 0;
    Quillo::MessageReader reader([&](std::uint8_t* into, std::size_t room) {
        const std::size_t n = std::min(room, std::min(piece, size - at));
        if (n > 0)
            std::memcpy(into, data + at, n);
        at += n;
        return n;
    });
    Quillo::Message head("", "");
    FieldList streamed;
    const bool headRead = reader.readHead(head);
    const Quillo::MessageReader::Outcome outcome =
        headRead ? reader.readPayload([&](const std::string& name, const Quillo::VariantField& field) {
            streamed.emplace_back(name, field);
        })
                 : Quillo::MessageReader::Malformed;
    check((outcome != Quillo::MessageReader::Malformed) == msg.isValid());
    if (!msg.isValid())
        return;
    check(head.getRows() == msg.getRows() && head.getCommand() == msg.getCommand() &&
          head.getApplication() == msg.getApplication() && !head.getRawData());
    FieldList whole;
    bool isRow = true;
    if (msg.getRawData() && msg.getRawData()->getSize() > 0)
        isRow = Quillo::VariantRow::forEachField(*msg.getRawData(),
                                                 [&](const std::string& name, const Quillo::VariantField& field) {
                                                     whole.emplace_back(name, field);
                                                 });
    check(isRow == (outcome == Quillo::MessageReader::Whole));
    check(streamed == whole);
}

inline void messageBytes(const std::uint8_t* data, std::size_t size) {
    const Quillo::Message msg(data, size);
    streamedMessageBytes(data, size, msg);
    if (!msg.isValid()) {
        check(msg.getRows().empty() && !msg.getRawData() && msg.getCommand().empty());
        return;
    }
    const Quillo::RawDataPtr again = msg.flatten();
    check(again && again->getSize() == size);
    const Quillo::Message back(again->getData(), again->getSize());
    check(back.isValid() && back.getRows() == msg.getRows() && back.getCommand() == msg.getCommand() &&
          back.getApplication() == msg.getApplication());
    if (msg.getRawData()) {
        check(back.getRawData() && *back.getRawData() == *msg.getRawData());
        Quillo::VariantRow payload; // the payload is itself a row in sync messages
        payload.read(*msg.getRawData());
    }
}

inline void statusSetText(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Quillo::DataSyncStatusSet set(text);
    if (!set.isValid()) {
        check(set.getVersions().empty());
        return;
    }
    const Quillo::DataSyncStatusSet back(set.toString());
    check(back.isValid() && back == set);
}

} // namespace QuilloFuzz
