/*
 * Answers two requests from a client that holds the account's lock. getSyncDelta reads the
 * client's status set from a GETSYNCDELTA message and replies with the records that
 * DataSyncManager::getDeltaRecordSet picks from the server store against that set, along with both
 * status sets. beginTransaction reads no body. It replies with one file record for each file the
 * client has staged in its uploads folder, then one for each live file the store holds at a path
 * not staged. The client can then resume or skip those uploads.
 */
#include "devserver/SyncAppCommon.h"

#include "basekit/DataSyncManager.h"
#include "basekit/Util.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace QuilloDev {

using namespace SyncDetail;

DevReply SyncApp::getSyncDelta(Call& call) {
    if (call.request.method != "POST")
        return commandReply(false, BAD_REQUEST, 405);
    // The lock is checked before the body is read. The refusal's message is NOT_LOCKED only when
    // the lock is missing; for the forced deltaFail refusal it stays empty.
    const bool holder = holdsLock(call.account, call.clientId);
    if (!holder || (call.fault && call.fault->deltaFail)) {
        Message refusal("sync", "GETDELTAFAIL");
        refusal.getRow(DATA_ROW)["message"] = VariantField(holder ? "" : NOT_LOCKED);
        return messageReply(refusal);
    }
    Message in(call.request.body.data(), call.request.body.size());
    if (!in.isValid() || in.getCommand() != "GETSYNCDELTA")
        return commandReply(false, BAD_MESSAGE, 400);
    const std::string clientText = in.getRow(DATA_ROW).getField("RemoteStatus").getString();
    DataSyncStatusSet clientSet(clientText);
    if (!clientSet.isValid())
        return commandReply(false, BAD_STATUS, 400);

    Quillo::DataSyncManager manager;
    DataSyncRecordList delta = manager.getDeltaRecordSet(call.account.store, clientSet);

    Message out("sync", "GETSYNCDELTA");
    out.setRawData(payloadOf(delta));
    VariantRow& row = out.getRow(DATA_ROW);
    // LocalStatus echoes the client's text exactly as it arrived, not a reserialised set.
    row["LocalStatus"] = VariantField(clientText);
    row["RemoteStatus"] = VariantField(call.account.store.getSyncStatusSet().toString());
    row["RemotePeer"] = VariantField(PEER);
    row["DOWNLOADBASEPATH"] = VariantField(DOWNLOAD_BASE);
    putVersion(row, call.fault);
    return messageReply(out);
}

DevReply SyncApp::beginTransaction(Call& call) {
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED, 409);
    call.account.checkedHeld.erase(call.clientId);

    // What this client has staged so far, each at the size it has reached, so that the client can
    // skip or resume it; then the files the server already holds, so that a client that sends a
    // file the server has (after a reset of its sync data, say) can skip the upload.
    DataSyncRecordList staged;
    const fs::path base = call.account.uploadsRoot(call.clientId);
    std::error_code ec;
    std::vector<std::string> paths;
    // If the uploads folder is missing, or any walk error occurs, the walk ends with what it has
    // found so far. A client with nothing staged then gets only the held files.
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so only the is_symlink test keeps a link to a file out of
        // the list.
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            paths.push_back(it->path().lexically_relative(base).generic_string());
    }
    // Sorting puts the staged records in path order: a/x comes before b.
    std::sort(paths.begin(), paths.end());
    for (const auto& relative : paths) {
        std::int64_t size = 0;
        const std::string local = base.string() + "/" + relative;
        // Each path is checked again before use. isRegularFile fills size, and that becomes the
        // record's size: how far the upload has got.
        if (!isSafeRecordPath(relative) || !isRegularFile(local, size))
            continue;
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->objId = Quillo::Util::createUUIDFromString(relative);
        record->type = SyncStoreRecord::TYPE_FILE;
        Quillo::Util::splitFolder(relative, record->name, record->parent);
        record->fullPath = relative;
        record->size = size;
        record->modified = modifiedOf(local);
        staged.push_back(record);
    }
    // listed holds every walked path, including those skipped above, so a held file at such a path
    // is not offered either.
    const std::set<std::string> listed(paths.begin(), paths.end());
    const std::set<std::string>& wholeOnly = call.account.wholeUploadOnly[call.clientId];
    // Keying by full path puts the held records in path order after the staged ones.
    std::map<std::string, SyncStoreRecordPtr> held;
    for (const auto& entry : call.account.store.getRecords()) {
        SyncStoreRecordPtr record = asServerRecord(entry.second);
        if (record && !record->isDeleted() && record->type == SyncStoreRecord::TYPE_FILE &&
            !listed.count(record->fullPath) && !wholeOnly.count(record->fullPath) &&
            isSafeRecordPath(record->fullPath))
            held[record->fullPath] = record;
    }
    // The store says what the server holds: each of its files was stored with its record, so no
    // file needs to be looked at here.
    for (const auto& entry : held) {
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->objId = entry.second->objId;
        record->type = SyncStoreRecord::TYPE_FILE;
        record->name = entry.second->name;
        record->parent = entry.second->parent;
        record->fullPath = entry.first;
        record->size = entry.second->size;
        record->modified = entry.second->modified;
        staged.push_back(record);
    }

    Message out("sync", "BEGINTRANSACTION");
    out.setRawData(payloadOf(staged));
    VariantRow& row = out.getRow(DATA_ROW);
    row["RemoteStatus"] = VariantField(call.account.store.getSyncStatusSet().toString());
    row["RemotePeer"] = VariantField(PEER);
    putVersion(row, call.fault);
    return messageReply(out);
}

} // namespace QuilloDev
