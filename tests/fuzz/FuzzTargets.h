#pragma once

// The parsers of outside bytes, each driven the same way by the libFuzzer targets and by the
// corpus replay test: parse, and when the input was accepted, check that its byte form survives
// a second round trip unchanged.

#include "basekit/DataSyncStatusSet.h"
#include "basekit/Message.h"
#include "basekit/VariantRow.h"

#include <cstdint>
#include <cstdlib>
#include <string>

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

inline void messageBytes(const std::uint8_t* data, std::size_t size) {
    const Quillo::Message msg(data, size);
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
