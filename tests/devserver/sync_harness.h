/*
 * Runs the sync application in process. Server builds one DevRequest per call, with the fixed
 * "alice" profile and an account root inside a temporary directory, and hands it to the
 * application's handle. Client holds a basekit record store and a map of local file bytes, and
 * performs the client's protocol steps against the server. A cycle runs lock, getDelta and
 * applyDelta, then begin, stageSendList and end only when the send list is not empty, and finally
 * unlock. getDelta and begin each replace serverStatus and then recompute the send list against
 * it. Replies are read either as XML records through a SAX handler, or as binary Messages whose
 * raw data holds a row of serialized records keyed by index.
 */
#pragma once

// In-process harness for the sync application: a server over a temporary account root, called
// through DevApp::handle as the HTTP server would, and simulated clients built from basekit that
// run the client's side of the protocol (status sets, delta, send list, staged uploads).

#include "devserver/DevApp.h"
#include "devserver/SyncStoreRecord.h"

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Message.h"
#include "basekit/Util.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace SyncTest {

using QuilloDev::DevFault;
using QuilloDev::DevReply;
using QuilloDev::DevRequest;
using QuilloDev::DevServerOptions;
using QuilloDev::SyncStoreRecord;
using QuilloDev::SyncStoreRecordPtr;

// One record element: each child element's name maps to its text, and a child that appears twice
// keeps only its last text.
typedef std::map<std::string, std::string> XmlRecord;
typedef std::vector<XmlRecord> XmlRecords;
// Request query parameters, name to value, so a name can appear only once.
typedef std::map<std::string, std::string> Query;

// Reads records the way the client's reply reader does: one map per record element, child
// element names to their text.
class RecordHandler : public Poco::XML::ContentHandler {
public:
    // The element that bounds a record is compared with the local name, so a namespace prefix on
    // it does not matter.
    explicit RecordHandler(const std::string& element) : m_element(element) {}
    XmlRecords records;

    void setDocumentLocator(const Poco::XML::Locator*) override {}
    void startDocument() override {}
    void endDocument() override {}
    // A record element starts a fresh map; any other element becomes the current field and clears
    // the text, so a field keeps only the text after its own start tag.
    void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString&, const Poco::XML::Attributes&) override {
        if (localName == m_element) {
            m_current.clear();
            m_inRecord = true;
        } else {
            m_field = localName;
            m_text.clear();
        }
    }
    // Closing the record element appends its map even when it has no fields; closing another
    // element inside a record stores the collected text under the most recently started field
    // name.
    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString&) override {
        if (localName == m_element) {
            m_inRecord = false;
            records.push_back(m_current);
        } else if (m_inRecord) {
            m_current[m_field] = m_text;
        }
    }
    // The parser may deliver one text node in several chunks, so text is appended rather than
    // assigned.
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override { m_text.append(ch + start, length); }
    void ignorableWhitespace(const Poco::XML::XMLChar[], int, int) override {}
    void processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {}
    void startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) override {}
    void endPrefixMapping(const Poco::XML::XMLString&) override {}
    void skippedEntity(const Poco::XML::XMLString&) override {}

private:
    std::string m_element;
    XmlRecord m_current;
    // True between the start and end of a record element; fields outside any record are dropped.
    bool m_inRecord = false;
    std::string m_field;
    std::string m_text;
};

inline XmlRecords parseRecords(const std::string& body, const std::string& element) {
    RecordHandler handler(element);
    Poco::XML::SAXParser parser;
    // Namespace processing is on so that the handler receives local names without prefixes.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&handler);
    std::istringstream stream(body);
    Poco::XML::InputSource source(stream);
    parser.parse(&source);
    // Records come back in document order, one per closed record element.
    return handler.records;
}

// First record of that element; an empty map when there is none.
inline XmlRecord firstRecord(const DevReply& reply, const std::string& element) {
    XmlRecords records = parseRecords(reply.body, element);
    return records.empty() ? XmlRecord() : records.front();
}

using TestSupport::fileExists;
using TestSupport::TempDir;
using TestSupport::writeFile;

// A file the server should hold but does not reads as "", so that the comparison names the file.
inline std::string readFile(const std::string& path) {
    return TestSupport::readFileOrEmpty(path);
}

// Flattens the message to its wire bytes and copies them into a string used as an HTTP body.
inline std::string bodyOf(const Quillo::Message& message) {
    Quillo::RawDataPtr flat = message.flatten();
    return std::string(reinterpret_cast<const char*>(flat->getData()), flat->getSize());
}

// Reads the reply bytes back as a Message; callers check isValid themselves.
inline Quillo::Message messageOf(const DevReply& reply) {
    return Quillo::Message(reply.body.data(), reply.body.size());
}

// Fields of every sync message live in its "DataSync" row.
inline std::string field(Quillo::Message& message, const std::string& name) {
    return message.getRow("DataSync").getField(name).getString();
}

// The raw data holds one row whose fields are named "0", "1", … and each field's bytes decode into
// one record. An absent or empty payload leaves the row empty and yields no records.
inline std::vector<SyncStoreRecordPtr> payloadRecords(const Quillo::Message& message) {
    std::vector<SyncStoreRecordPtr> records;
    Quillo::RawDataPtr payload = message.getRawData();
    Quillo::VariantRow row;
    if (payload && payload->getSize() > 0) {
        EXPECT_TRUE(row.read(*payload));
    }
    for (std::size_t i = 0; i < row.getNumFields(); ++i) {
        Quillo::RawDataPtr bytes = row.getField(std::to_string(i)).getRawData();
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->fromRawData(bytes);
        records.push_back(record);
    }
    return records;
}

// The inverse of payloadRecords: each record is serialized under its index as the field name, and
// the row is written into a buffer of exactly the row's size.
inline Quillo::RawDataPtr payloadOf(const std::vector<Quillo::DataSyncRecordPtr>& records) {
    Quillo::VariantRow row;
    for (std::size_t i = 0; i < records.size(); ++i)
        row[std::to_string(i)] = Quillo::VariantField(records[i]->toRawData());
    Quillo::RawDataPtr data(new Quillo::RawData(row.getSize()));
    row.write(*data);
    return data;
}

// A modification time in record units, a whole number of seconds so the file system keeps it.
inline std::int64_t recordTime(std::int64_t unixSeconds) {
    // Seconds become microseconds for the Timestamp, and utcTime counts in 100-nanosecond units,
    // so 10000000 of these units is one second.
    return Poco::Timestamp(unixSeconds * 1000000).utcTime();
}

// The sync application over one account root.
class Server {
public:
    // The root is the "alice" folder in the temporary directory; restart creates the first
    // application over it.
    explicit Server(DevServerOptions options = DevServerOptions()) : m_options(options) {
        m_root = m_dir.path() + "/alice";
        restart();
    }

    // A new application over the same storage, as after a server restart.
    void restart() {
        // The old application is destroyed before the new one is created, so two applications
        // never run over the same storage at once.
        m_app.reset();
        m_app = QuilloDev::createSyncApp(m_options);
    }

    // The operation is appended to "/app/sync/". A null fault means normal handling, and any other
    // fault is passed on to handle unchanged.
    DevReply call(const std::string& method, const std::string& operation, const Query& query,
                  const std::string& body = std::string(), const DevFault* fault = nullptr) {
        DevRequest request;
        request.method = method;
        request.route = "/app/sync/" + operation;
        request.query = query;
        request.body = body;
        request.profile = "alice";
        request.accountRoot = m_root;
        return m_app->handle(request, fault);
    }

    const std::string& root() const { return m_root; }
    // stored is where the server keeps a synced file; staged is where an upload from that client
    // waits before the end of the transaction.
    std::string stored(const std::string& fullPath) const { return m_root + "/files/" + fullPath; }
    std::string staged(const std::string& clientId, const std::string& fullPath) const {
        return m_root + "/uploads/" + clientId + "/" + fullPath;
    }
    QuilloDev::DevApp& app() { return *m_app; }

private:
    // Declared first, so the directory exists before the constructor uses its path and is removed
    // only after the application is destroyed.
    TempDir m_dir;
    DevServerOptions m_options;
    std::string m_root;
    std::unique_ptr<QuilloDev::DevApp> m_app;
};

// One client of the account: its record store and the protocol steps of a cycle.
class Client {
public:
    // The store's peer is the client id, and its store name is what endMessage sends as StoreName.
    Client(Server& server, const std::string& id) : m_server(server), id(id) {
        store.setPeer(id);
        store.setStoreName("FSDATASTORE");
    }

    Server& m_server;
    std::string id;
    Quillo::DataSyncStore store;
    std::map<std::string, std::string> contents; // full path -> bytes of the local file
    // serverStatus is the status set from the latest delta or begin reply; localStatus, remotePeer
    // and downloadBase come only from the delta.
    std::string serverStatus, localStatus, remotePeer, downloadBase;
    // downloads holds the latest delta's records until applyDelta consumes them; serverFiles holds
    // the records returned by begintransaction.
    std::vector<SyncStoreRecordPtr> downloads, serverFiles;
    // Records the store holds beyond serverStatus, in the manager's order.
    std::vector<Quillo::DataSyncRecordPtr> sendList;

    // Every request carries friendly and name; entries in extra with those keys are ignored
    // because insert does not overwrite.
    Query query(const Query& extra = Query()) const {
        Query q{{"friendly", "PC of " + id}, {"name", id}};
        q.insert(extra.begin(), extra.end());
        return q;
    }

    XmlRecord lock() { return firstRecord(m_server.call("GET", "lock", query()), "lock"); }
    XmlRecord unlock() { return firstRecord(m_server.call("GET", "unlock", query()), "unlock"); }
    // refreshlock is sent with the name only, and its result is read from a "lock" element.
    XmlRecord refresh() { return firstRecord(m_server.call("GET", "refreshlock", {{"name", id}}), "lock"); }

    // The delta request; on a usable reply the fields and the lists are taken as the client does.
    Quillo::Message getDelta(const DevFault* fault = nullptr) {
        Quillo::Message request("sync", "GETSYNCDELTA");
        // RemoteStatus carries the client store's own status set.
        request.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField(store.getSyncStatusSet().toString());
        DevReply reply = m_server.call("POST", "getsyncdelta", query(), bodyOf(request), fault);
        EXPECT_EQ(200, reply.status);
        Quillo::Message message = messageOf(reply);
        EXPECT_TRUE(message.isValid());
        // On GETDELTAFAIL the statuses, downloads and send list keep their earlier values.
        if (message.getCommand() == "GETDELTAFAIL")
            return message;
        localStatus = field(message, "LocalStatus");
        serverStatus = field(message, "RemoteStatus");
        remotePeer = field(message, "RemotePeer");
        downloadBase = field(message, "DOWNLOADBASEPATH");
        downloads = payloadRecords(message);
        computeSendList();
        return message;
    }

    // Takes the downloaded records into the store, the server winning, as the client's apply does.
    void applyDelta() {
        std::vector<Quillo::DataSyncRecordPtr> records(downloads.begin(), downloads.end());
        Quillo::DataSyncStats stats;
        Quillo::DataSyncManager manager;
        // ASSERT in a void function returns on failure, leaving downloads and contents untouched.
        ASSERT_TRUE(manager.applyDeltaRecordSet(store, Quillo::DataSyncStatusSet(localStatus),
                                                Quillo::DataSyncStatusSet(serverStatus), remotePeer,
                                                Quillo::DataSyncStrategyPtr(new Quillo::RemoteWinsSyncStrategy),
                                                records, stats));
        // Local contents follow the server: deleted records leave the map, file records take the
        // server's stored bytes ("" when that file is missing), and folders are not tracked.
        for (const SyncStoreRecordPtr& record : downloads) {
            if (record->isDeleted())
                contents.erase(record->fullPath);
            else if (record->type == SyncStoreRecord::TYPE_FILE)
                contents[record->fullPath] = readFile(m_server.stored(record->fullPath));
        }
        // Cleared so that a second applyDelta without a new delta applies nothing.
        downloads.clear();
    }

    // A non-200 reply returns false and leaves all state as it was.
    bool begin() {
        DevReply reply = m_server.call("GET", "begintransaction", query());
        if (reply.status != 200)
            return false;
        Quillo::Message message = messageOf(reply);
        EXPECT_TRUE(message.isValid());
        serverStatus = field(message, "RemoteStatus");
        serverFiles = payloadRecords(message);
        computeSendList();
        return true;
    }

    // What the upload route leaves behind: the file's bytes under the client's upload folder.
    void stage(const std::string& fullPath, const std::string& bytes) {
        // Writes straight to the staged path, standing where the upload route would have put the
        // file.
        writeFile(m_server.staged(id, fullPath), bytes);
    }
    // Stages every non-deleted file of the send list with its local bytes; a path missing from
    // contents is inserted by operator[] and staged empty.
    void stageSendList() {
        for (const auto& record : sendList) {
            SyncStoreRecordPtr file = boost::dynamic_pointer_cast<SyncStoreRecord>(record);
            if (!file->isDeleted() && file->type == SyncStoreRecord::TYPE_FILE)
                stage(file->fullPath, contents[file->fullPath]);
        }
    }

    Quillo::Message endMessage() const {
        Quillo::Message message("sync", "ENDTRANSACTION");
        // The payload is the send list; LocalStatus echoes the server status last seen, and the
        // peers name this client and "SYNCSERVER".
        message.setRawData(payloadOf(sendList));
        Quillo::VariantRow& row = message.getRow("DataSync");
        row["Operation"] = Quillo::VariantField("DeltaList");
        row["StoreName"] = Quillo::VariantField(store.getStoreName());
        row["RemoteStatus"] = Quillo::VariantField(store.getSyncStatusSet().toString());
        row["LocalStatus"] = Quillo::VariantField(serverStatus);
        row["RemotePeer"] = Quillo::VariantField(id);
        row["LocalPeer"] = Quillo::VariantField("SYNCSERVER");
        return message;
    }

    XmlRecords end() {
        DevReply reply = m_server.call("POST", "endtransaction", query(), bodyOf(endMessage()));
        EXPECT_EQ(200, reply.status);
        // One "command" record per result, in reply order.
        return parseRecords(reply.body, "command");
    }

    // A whole cycle: lock, delta and apply, then send everything the server lacks. The result of
    // the end of the transaction (the first "command" record), or an empty map when nothing was sent.
    XmlRecord cycle() {
        EXPECT_EQ("true", lock()["success"]);
        getDelta();
        applyDelta();
        XmlRecord result;
        // With nothing to send, begin, staging and end are skipped and the result stays an empty
        // map.
        if (!sendList.empty()) {
            EXPECT_TRUE(begin());
            stageSendList();
            XmlRecords records = end();
            EXPECT_FALSE(records.empty());
            if (!records.empty())
                result = records.front();
        }
        EXPECT_EQ("true", unlock()["success"]);
        return result;
    }

    // Local changes, each taking the client's next version.
    SyncStoreRecordPtr addFile(const std::string& fullPath, const std::string& bytes, std::int64_t unixSeconds = 1700000000) {
        // The object id is derived from the path, so the same path always gives the same id;
        // modified defaults to 1700000000 seconds.
        SyncStoreRecordPtr record = makeRecord(fullPath, SyncStoreRecord::TYPE_FILE);
        record->size = static_cast<std::int64_t>(bytes.size());
        record->modified = recordTime(unixSeconds);
        EXPECT_TRUE(store.addNewRecord(record));
        contents[fullPath] = bytes;
        return record;
    }
    SyncStoreRecordPtr addFolder(const std::string& fullPath) {
        SyncStoreRecordPtr record = makeRecord(fullPath, SyncStoreRecord::TYPE_FOLDER);
        EXPECT_TRUE(store.addNewRecord(record));
        return record;
    }
    SyncStoreRecordPtr changeFile(const std::string& fullPath, const std::string& bytes) {
        // Works on a copy of the held record, so the stored record changes only through
        // updateRecord. The time moves forward by 10000000 units, one second.
        SyncStoreRecordPtr record(new SyncStoreRecord(*held(fullPath)));
        record->size = static_cast<std::int64_t>(bytes.size());
        record->modified += 10000000;
        EXPECT_TRUE(store.updateRecord(record));
        contents[fullPath] = bytes;
        return record;
    }
    SyncStoreRecordPtr remove(const std::string& fullPath) {
        // Deletes through the store using a copy of the held record.
        SyncStoreRecordPtr record(new SyncStoreRecord(*held(fullPath)));
        EXPECT_TRUE(store.deleteRecord(record));
        contents.erase(fullPath);
        return record;
    }
    SyncStoreRecordPtr held(const std::string& fullPath) const {
        // Looks up the record by the same path-derived id that makeRecord assigns.
        return boost::dynamic_pointer_cast<SyncStoreRecord>(store.getRecord(Quillo::Util::createUUIDFromString(fullPath)));
    }

    void computeSendList() {
        Quillo::DataSyncManager manager;
        sendList = manager.getDeltaRecordSet(store, Quillo::DataSyncStatusSet(serverStatus));
    }
    // Paths in send-list order.
    std::vector<std::string> sendPaths() const {
        std::vector<std::string> paths;
        for (const auto& record : sendList)
            paths.push_back(boost::dynamic_pointer_cast<SyncStoreRecord>(record)->fullPath);
        return paths;
    }

private:
    SyncStoreRecordPtr makeRecord(const std::string& fullPath, std::int32_t type) {
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->objId = Quillo::Util::createUUIDFromString(fullPath);
        record->type = type;
        // name and parent are filled from the path by splitFolder.
        Quillo::Util::splitFolder(fullPath, record->name, record->parent);
        record->fullPath = fullPath;
        // Matches the friendly value that query sends for this client.
        record->friendly = "PC of " + id;
        return record;
    }
};

} // namespace SyncTest
