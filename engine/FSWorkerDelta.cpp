#include "engine/FSWorker.h"

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "engine/ExceptionLog.h"
#include "store/FSSyncDB.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <string>
#include <unordered_set>

namespace Quillo {
namespace Sync {

namespace {

const char* const kDataSyncRow = "DataSync";
const char* const kProtocolVersion = "2";

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

std::string textField(Message& message, const char* name) {
    return message.getRow(kDataSyncRow).getField(name).getString();
}

// The payload row of a reply; a reply without a payload, or with bytes that are no row, holds none.
VariantRow readPayloadRow(const Message& message, const std::string& call) {
    VariantRow row;
    RawDataPtr payload = message.getRawData();
    if (payload && payload->getSize() > 0 && !row.read(*payload)) {
        syncLog().error(call + " Payload is not a record row, ignored");
        row.clear();
    }
    return row;
}

// Calls `take` with each record of the payload row, fields "0" to count - 1 in order. A field that
// is missing or holds no record row is skipped with one error line.
template <class Take> void forEachPayloadRecord(const VariantRow& row, const std::string& call, Take&& take) {
    const std::size_t count = row.getNumFields();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        RawDataPtr bytes;
        VariantRow probe;
        if (row.hasField(name))
            bytes = row.getField(name).getRawData();
        if (!bytes || !probe.read(*bytes)) {
            syncLog().error(call + " Skipping payload field " + name + ": no record");
            continue;
        }
        boost::shared_ptr<FSSyncRecord> record(new FSSyncRecord());
        record->fromRawData(bytes);
        take(record);
    }
}

// One field of the begin-transaction's list of the server's files, as it arrives: the record is
// kept when `wanted` asks for its full path. Its row is read once, in place, and only a wanted one
// becomes a record. A field that holds no record row is skipped with one error line.
template <class Wanted>
void keepWantedRecord(const std::string& name, const VariantField& field, const std::string& call,
                      std::vector<FSSyncRecord>& kept, Wanted&& wanted) {
    const std::string& bytes = field.getBytes();
    VariantRow row;
    if (!row.read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
        syncLog().error(call + " Skipping payload field " + name + ": no record");
        return;
    }
    if (!wanted(FSSyncRecord::fullPathOf(row)))
        return;
    kept.emplace_back();
    kept.back().fromVariantRow(row);
}

// The client's records the server lacks, judged by the server's status set: only those rows
// become records, so that a cycle holds its send list and not the whole store.
RecordList computeSendList(FSSyncDB& db, const std::string& clientId, const DataSyncStatusSet& serverStatus,
                           DataSyncStore& store) {
    db.loadRecordsUnknownTo(clientId, serverStatus, store);
    DataSyncManager manager;
    return manager.getDeltaRecordSet(store, serverStatus);
}

// The digest of the store as the database holds it now: its status set (in `store`, loaded
// without records) and the newest version of each peer. Invalid when the versions cannot be read.
void takeDigest(FSSyncDB& db, const std::string& clientId, std::uint64_t changeCount, DataSyncStore& store,
                FSWorker::StoreDigest& digest) {
    digest = FSWorker::StoreDigest();
    if (!db.loadStoreWithoutRecords(clientId, store))
        return;
    digest.statusSet = store.getSyncStatusSet().toString();
    digest.changeCount = changeCount;
    digest.valid = db.loadNewestVersions(digest.newest);
}

// Whether a side with that status set knows every record of the digested store: each record's
// updated version is at most its peer's newest, and knowing a version means knowing all below it.
bool knowsAll(const FSWorker::StoreDigest& digest, const DataSyncStatusSet& other) {
    for (const auto& peer : digest.newest)
        if (!other.knows(peer.first, peer.second))
            return false;
    return true;
}

bool isAccepted(const std::string& result) {
    return result == "true" || result == "1";
}

} // namespace

bool FSWorker::doGetSyncDelta(bool& deltaReceived) {
    Poco::Logger& log = syncLog();
    bool result = false;
    bool threw = runLoggingExceptions(log, "doGetSyncDelta ", [&] {
        log.trace("doGetSyncDelta");
        MessagePtr message = MessageUtil::createNewMessage("sync", "GETSYNCDELTA");
        if (!message) {
            log.error("Null Message from createNewMessage");
            return;
        }
        // The database is the only writer of the store: while its change count stands, the digest
        // of the last load tells all this call needs of an unchanged store.
        DataSyncStore store;
        bool loaded = false;
        const std::uint64_t changes = db->getChangeCount();
        if (!storeDigest.valid || storeDigest.changeCount != changes) {
            takeDigest(*db, clientId, changes, store, storeDigest);
            loaded = true;
        }
        message->getRow(kDataSyncRow)["RemoteStatus"] =
            VariantField(loaded ? store.getSyncStatusSet().toString() : storeDigest.statusSet);

        SyncRequest request;
        request.call = "doGetSyncDelta";
        request.path = "/app/sync/getsyncdelta";
        request.params.emplace_back("name", clientId);
        request.body = message.get();
        SyncReply reply;
        if (!performSyncRequest(request, reply))
            return;
        Message& delta = *reply.message;

        if (delta.getCommand() == "GETDELTAFAIL") {
            log.trace("Failed to get Delta.. proceeding..");
            interval = 480;
            return;
        }
        interval = 120;

        VariantRow payload = readPayloadRow(delta, request.call);
        localStatus = textField(delta, "LocalStatus");
        remoteStatus = textField(delta, "RemoteStatus");
        remotePeer = textField(delta, "RemotePeer");
        downloadBasePath = textField(delta, "DOWNLOADBASEPATH");
        if (textField(delta, "QUILLO_SYNC_PROTOCOL_VERSION") != kProtocolVersion) {
            log.error("Server Protocol version mismatch!");
            notify("Error: Incompatible Version");
            interval = 480;
            return;
        }

        downloadList.clear();
        forEachPayloadRecord(payload, request.call, [&](const boost::shared_ptr<FSSyncRecord>& record) {
            downloadList.push_back(record);
        });
        log.trace("FS Need to Download : " + std::to_string(downloadList.size()));

        sendList.clear();
        const DataSyncStatusSet serverStatus(remoteStatus);
        if (!storeDigest.valid || !knowsAll(storeDigest, serverStatus)) {
            DataSyncStore unknown;
            sendList = computeSendList(*db, clientId, serverStatus, unknown);
        }
        log.trace("FS Need to Update : " + std::to_string(sendList.size()));

        deltaFetched = true;
        deltaReceived = true;
        result = !downloadList.empty() || !sendList.empty();
    });
    if (threw)
        connected = false;
    return result && !threw;
}

bool FSWorker::doBeginTransaction() {
    Poco::Logger& log = syncLog();
    bool result = false;
    bool threw = runLoggingExceptions(log, "doBeginTransaction ", [&] {
        log.trace("doBeginTransaction");
        SyncRequest request;
        request.call = "doBeginTransaction";
        request.path = "/app/sync/begintransaction";
        request.params.emplace_back("name", clientId);

        // The reply names every file the server holds, so it is read as it arrives and only the
        // files this transaction sends are kept: the uploads ask about no others, and a large
        // account's list would otherwise be held whole, as bytes and again as a message. The send
        // list comes from the status set at the head of the reply, before its list is read.
        std::string status;
        RecordList sending;
        std::unordered_set<std::string> sendingPaths;
        std::vector<FSSyncRecord> held;
        request.takeHead = [&](Message& head) {
            status = textField(head, "RemoteStatus");
            DataSyncStore store;
            sending = computeSendList(*db, clientId, DataSyncStatusSet(status), store);
            for (const DataSyncRecordPtr& entry : sending)
                if (const FSSyncRecord* record = dynamic_cast<const FSSyncRecord*>(entry.get()))
                    sendingPaths.insert(record->getFullPath());
        };
        request.takePayloadField = [&](const std::string& name, const VariantField& field) {
            keepWantedRecord(name, field, request.call, held, [&](const std::string& path) {
                return sendingPaths.count(path) != 0;
            });
        };
        SyncReply reply;
        if (!performSyncRequest(request, reply))
            return;
        if (!reply.payloadIsRow) {
            log.error(request.call + " Payload is not a record row, ignored");
            held.clear();
        }
        remoteStatus = status;
        sendList = std::move(sending);
        unsendableRecords.clear();
        sortHeldBack();
        serverFiles = std::move(held);
        result = true;
    });
    if (threw)
        connected = false;
    return result && !threw;
}

FSWorker::EndReply FSWorker::sendEndTransaction(const RecordList& records, const RecordList& leftOut) {
    Poco::Logger& log = syncLog();
    EndReply outcome;
    bool threw = runLoggingExceptions(log, "doEndTransaction ", [&] {
        VariantRow payload;
        for (std::size_t i = 0; i < records.size(); ++i)
            payload[std::to_string(i)] = VariantField(records[i]->toRawData());

        MessagePtr message = MessageUtil::createNewMessage("sync", "ENDTRANSACTION");
        if (!message) {
            log.error("Null Message from createNewMessage");
            return;
        }
        // Only the store's name and status set travel: no need to read its records.
        DataSyncStore store;
        db->loadStoreWithoutRecords(clientId, store);
        const std::string knownHere = store.getSyncStatusSet().toString();

        RawDataPtr payloadBytes(new RawData(payload.getSize()));
        if (!payload.write(*payloadBytes)) {
            log.error("Failed to Write Data into RawData");
            return;
        }
        if (!leftOut.empty()) {
            // A local update of the same content: the next version of this client, saved before
            // the server can take the status set above.
            for (const DataSyncRecordPtr& record : leftOut) {
                store.insert(record);
                if (record->isDeleted())
                    store.deleteRecord(record);
                else
                    store.updateRecord(record);
            }
            std::uint32_t saved = 0;
            if (!db->saveDataStore(store, saved)) {
                log.error("Failed to keep records for the next cycle: " + std::to_string(leftOut.size()));
                return;
            }
            log.trace("FS Kept for the next cycle : " + std::to_string(leftOut.size()));
        }
        message->setRawData(payloadBytes);
        VariantRow& fields = message->getRow(kDataSyncRow);
        fields["Operation"] = VariantField("DeltaList");
        fields["StoreName"] = VariantField(store.getStoreName());
        fields["RemoteStatus"] = VariantField(knownHere);
        fields["LocalStatus"] = VariantField(remoteStatus);
        fields["RemotePeer"] = VariantField(clientId);
        fields["LocalPeer"] = VariantField("SYNCSERVER");

        SyncRequest request;
        request.call = "doEndTransaction";
        request.path = "/app/sync/endtransaction";
        request.params.emplace_back("name", clientId);
        request.body = message.get();
        request.recordElement = "command";
        SyncReply reply;
        if (!performSyncRequest(request, reply) || reply.records.empty() || !reply.records.front())
            return;

        KeyValueMap answer = reply.records.front();
        if (isAccepted((*answer)["result"])) {
            outcome.outcome = EndReply::Accepted;
            return;
        }
        outcome.outcome = EndReply::Refused;
        outcome.message = (*answer)["message"];
        log.error("FS END TRANSACTION FAILED: " + outcome.message);
        // After the first, a server names each record it refused with its own reason.
        for (std::size_t i = 1; i < reply.records.size(); ++i) {
            const KeyValueMap& named = reply.records[i];
            if (!named)
                continue;
            auto path = named->find("fullpath");
            if (path == named->end() || path->second.empty())
                continue;
            auto reason = named->find("message");
            outcome.refused[path->second] = reason == named->end() ? outcome.message : reason->second;
        }
    });
    if (threw) {
        connected = false;
        outcome = EndReply();
    }
    return outcome;
}

} // namespace Sync
} // namespace Quillo
