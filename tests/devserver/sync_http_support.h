/*
 * Drives the sync routes over real HTTP instead of in process. HttpClient sends GET and POST
 * requests carrying the session cookie and a query with a fixed friendly name and the client id.
 * The free functions build the client's store records and ENDTRANSACTION messages and read
 * replies, reusing the harness's XML and payload helpers.
 */
#pragma once

// A sync client over real HTTP for the tests of the sync application behind the server: requests
// with the client's query, encoding and body type, and the records it sends.

#include "core_TestSupport.h"
#include "sync_harness.h"

#include <Poco/URI.h>

namespace SyncHttpSupport {

// The listed characters are encoded in addition to those Poco always encodes, so slashes,
// apostrophes and the other listed signs in names travel encoded.
inline std::string encode(const std::string& value) {
    std::string out;
    Poco::URI::encode(value, "#:?/\\$@!^&*()-;'><=+", out);
    return out;
}

class HttpClient {
public:
    HttpClient(unsigned short port, const std::string& cookie, const std::string& id)
        : m_port(port), m_cookie(cookie), m_id(id) {}

    // extra is appended after the standard query, so it must begin with "&".
    CoreTest::Reply get(const std::string& route, const std::string& extra = "") const {
        return CoreTest::exchange(m_port, "GET", target(route) + extra, "", m_cookie);
    }
    // The body is the flattened message, sent with the form-urlencoded content type.
    CoreTest::Reply post(const std::string& route, const Quillo::Message& message) const {
        return CoreTest::exchange(m_port, "POST", target(route), SyncTest::bodyOf(message), m_cookie,
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
    }

private:
    std::string target(const std::string& route) const {
        // friendly is always "Ann's PC" and name is the client id, both encoded.
        return "/app/sync/" + route + "?friendly=" + encode("Ann's PC") + "&name=" + encode(m_id);
    }
    unsigned short m_port;
    std::string m_cookie;
    std::string m_id;
};

inline SyncTest::XmlRecord first(const CoreTest::Reply& reply, const std::string& element) {
    SyncTest::XmlRecords records = SyncTest::parseRecords(reply.body, element);
    return records.empty() ? SyncTest::XmlRecord() : records.front();
}

inline Quillo::Message message(const CoreTest::Reply& reply) {
    return Quillo::Message(reply.body.data(), reply.body.size());
}

// A new file's record in the client's store.
inline SyncTest::SyncStoreRecordPtr fileRecord(Quillo::DataSyncStore& store, const std::string& fullPath,
                                               std::int64_t size) {
    // The same fields as the harness's makeRecord except friendly, with a fixed modification time;
    // adding it to the store is expected to succeed.
    SyncTest::SyncStoreRecordPtr record(new SyncTest::SyncStoreRecord);
    record->objId = Quillo::Util::createUUIDFromString(fullPath);
    record->type = SyncTest::SyncStoreRecord::TYPE_FILE;
    Quillo::Util::splitFolder(fullPath, record->name, record->parent);
    record->fullPath = fullPath;
    record->size = size;
    record->modified = SyncTest::recordTime(1700000000);
    EXPECT_TRUE(store.addNewRecord(record));
    return record;
}

// Carries only the payload, RemoteStatus and RemotePeer, fewer fields than the harness's
// endMessage.
inline Quillo::Message endMessage(const Quillo::DataSyncStore& store,
                                  const std::vector<Quillo::DataSyncRecordPtr>& records) {
    Quillo::Message end("sync", "ENDTRANSACTION");
    end.setRawData(SyncTest::payloadOf(records));
    end.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField(store.getSyncStatusSet().toString());
    end.getRow("DataSync")["RemotePeer"] = Quillo::VariantField(store.getPeer());
    return end;
}

} // namespace SyncHttpSupport
