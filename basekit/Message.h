#pragma once

#include "basekit/RawData.h"
#include "basekit/VariantRow.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <map>
#include <string>

namespace Quillo {

namespace Detail {
class SourceReader;
} // namespace Detail

// A sync message: an application name, a command name, rows by name and an optional payload.
// flatten() gives the bytes that travel as a request or reply body; the byte constructor rebuilds
// a message from them. The layout is described in docs/sync-model.md.
class Message {
public:
    Message(const std::string& application, const std::string& command);
    // Rebuilds a message from received bytes. Malformed bytes give a message that isValid() says
    // false of, with empty names, no rows and no payload.
    Message(const std::uint8_t* data, std::size_t size);
    Message(const char* data, std::size_t size);

    bool isValid() const { return m_valid; }
    const std::string& getApplication() const { return m_application; }
    const std::string& getCommand() const { return m_command; }
    void setCommand(const std::string& command) { m_command = command; }

    // The row of that name; added empty when missing.
    VariantRow& getRow(const std::string& name) { return m_rows[name]; }
    bool hasRow(const std::string& name) const { return m_rows.count(name) != 0; }
    const std::map<std::string, VariantRow>& getRows() const { return m_rows; }

    // Payload: null when the message carries none.
    void setRawData(const RawDataPtr& payload) { m_payload = payload; }
    RawDataPtr getRawData() const { return m_payload; }

    // The whole message as bytes.
    RawDataPtr flatten() const;

private:
    friend class MessageReader;

    bool parse(const std::uint8_t* data, std::size_t size);
    // Everything before the payload: the names and rows, whether a payload follows and its length.
    template <class Reader> bool readHead(Reader& in, bool& hasPayload, std::uint32_t& payloadLength);
    bool readHead(Detail::SourceReader& in, bool& hasPayload, std::uint32_t& payloadLength);

    bool m_valid = true;
    std::string m_application;
    std::string m_command;
    std::map<std::string, VariantRow> m_rows;
    RawDataPtr m_payload;
};

typedef boost::shared_ptr<Message> MessagePtr;

class MessageUtil {
public:
    // A new message for the application and command; null when either name is empty.
    static MessagePtr createNewMessage(const std::string& application, const std::string& command);
};

} // namespace Quillo
