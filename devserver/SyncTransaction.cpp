#include "devserver/SyncAppCommon.h"
#include "devserver/SyncJournal.h"

#include "basekit/Util.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <unordered_map>

#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QuilloDev {

using namespace SyncDetail;

namespace {

// One transaction's view of the account while its records are applied. A transaction is taken
// whole or not at all: the records it accepts wait beside the store until the end, and every
// change it makes to the files is written down in the journal before it is made and can be undone,
// so that a refusal, a failed save or a crash leaves the account as it was and the answer says
// exactly what the server holds.
struct Transaction {
    Quillo::DataSyncStore& store;
    const DataSyncStatusSet& clientSet;
    std::string filesRoot;
    std::string uploadsRoot;
    std::string asideRoot; // what the transaction removed, until it is taken or undone
    std::int64_t quotaBytes;
    std::int64_t usedBytes;
    std::set<std::string>& heldCopies;
    std::set<std::string>& wholeUploadOnly;
    const DevDiskSpace& disk;
    SyncJournal& journal;
    const DevFault* fault;
    int steps = 0;

    std::unordered_map<Poco::UUID, SyncStoreRecordPtr, Quillo::UUIDHash> taken;
    std::vector<std::string> stagedToDrop;
    std::vector<fs::path> stagingToPrune;
    // Held copies turned down: that stays so whatever becomes of the transaction.
    std::set<std::string> turnedDown;
    const std::set<std::string> heldCopiesBefore = heldCopies;
    const std::set<std::string> wholeUploadOnlyBefore = wholeUploadOnly;
    std::size_t asideCount = 0;

    Transaction(Quillo::DataSyncStore& store_, const DataSyncStatusSet& clientSet_, std::string filesRoot_,
                std::string uploadsRoot_, std::string asideRoot_, std::int64_t quotaBytes_,
                std::int64_t usedBytes_, std::set<std::string>& heldCopies_,
                std::set<std::string>& wholeUploadOnly_, const DevDiskSpace& disk_, SyncJournal& journal_,
                const DevFault* fault_)
        : store(store_), clientSet(clientSet_), filesRoot(std::move(filesRoot_)),
          uploadsRoot(std::move(uploadsRoot_)), asideRoot(std::move(asideRoot_)), quotaBytes(quotaBytes_),
          usedBytes(usedBytes_), heldCopies(heldCopies_), wholeUploadOnly(wholeUploadOnly_), disk(disk_),
          journal(journal_), fault(fault_) {}

    // Test control: the process ends at the chosen step of the end of the transaction, as if it
    // were killed there.
    void step() {
        ++steps;
        if (fault && fault->killAtStep == steps)
            ::kill(::getpid(), SIGKILL);
    }

    // Writes a change down; only then may it be made.
    bool announce(SyncJournalEntry::Kind kind, const std::string& from, const std::string& to = std::string(),
                  std::int64_t time = 0) {
        SyncJournalEntry entry;
        entry.kind = kind;
        entry.from = from;
        entry.to = to;
        entry.time = time;
        if (!journal.write(entry))
            return false;
        step();
        return true;
    }

    SyncStoreRecordPtr heldRecord(const Poco::UUID& id) const {
        auto it = taken.find(id);
        return it != taken.end() ? it->second : asServerRecord(store.getRecord(id));
    }

    // Moves what is at `local` out of the way; undone by moving it back.
    bool moveAside(const std::string& local) {
        std::error_code ec;
        fs::create_directories(asideRoot, ec);
        const std::string aside = asideRoot + "/" + std::to_string(asideCount++);
        if (!announce(SyncJournalEntry::ASIDE, local, aside))
            return false;
        ec.clear();
        fs::rename(local, aside, ec);
        step();
        return !ec;
    }

    // Makes the missing folders up to `folder`, outermost first; undone by removing them again,
    // deepest first.
    void makeFolders(const fs::path& folder, std::error_code& ec) {
        std::vector<fs::path> missing;
        for (fs::path at = folder;
             !at.empty() && at.string().size() > filesRoot.size() && !exists(at.string());
             at = at.parent_path())
            missing.push_back(at);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (!announce(SyncJournalEntry::FOLDER, it->string())) {
                ec = std::make_error_code(std::errc::io_error);
                return;
            }
            fs::create_directory(*it, ec);
            step();
            if (ec)
                return;
        }
    }

    void setTime(const std::string& local, std::int64_t modified) {
        if (!announce(SyncJournalEntry::TIME, local, std::string(), modifiedOf(local)))
            return;
        setModified(local, modified);
        step();
    }

    // A copy of the held file stands for the client's file only when the record keeps the held
    // modification time: the size alone cannot tell an edit that kept the length, and taking the
    // copy then would drop the edit on the server and on every other client.
    bool heldCopyStandsFor(const SyncStoreRecord& record, const SyncStoreRecordPtr& held,
                           const std::string& staged) {
        if (!heldCopies.erase(record.fullPath))
            return true;
        if (held && !held->isDeleted() && held->modified == record.modified)
            return true;
        std::error_code ec;
        fs::remove(staged, ec);
        wholeUploadOnly.insert(record.fullPath);
        turnedDown.insert(record.fullPath);
        return false;
    }

    bool liveRecordBelow(const std::string& folder) const {
        for (const auto& entry : taken)
            if (!entry.second->isDeleted() && isBelow(entry.second->fullPath, folder))
                return true;
        for (const auto& entry : store.getRecords()) {
            if (taken.count(entry.first))
                continue;
            SyncStoreRecordPtr record = asServerRecord(entry.second);
            if (record && !record->isDeleted() && isBelow(record->fullPath, folder))
                return true;
        }
        return false;
    }

    // Makes room for an object of another kind at the same path: only what the store itself holds
    // under this object id may go, and a folder only when nothing live is left inside it.
    bool clearOtherKind(const std::string& local, const SyncStoreRecordPtr& held, bool wantFolder) {
        if (!exists(local))
            return true;
        const bool isFolder = isDirectory(local);
        if (isFolder == wantFolder)
            return true;
        if (!held || held->isDeleted() || held->isFolder() != isFolder)
            return false;
        if (isFolder && liveRecordBelow(held->fullPath))
            return false;
        return moveAside(local);
    }

    // A client's staging folder keeps only what still waits for a transaction: a file staged for
    // a path that is now a folder or gone would otherwise stay for good, and an emptied staging
    // folder would block a file staged under its name later.
    void dropStaged(const std::string& fullPath) {
        const std::string staged = uploadsRoot + "/" + fullPath;
        std::int64_t size = 0;
        std::error_code ec;
        if (isRegularFile(staged, size))
            fs::remove(staged, ec);
        pruneStaging(fs::path(staged).parent_path());
    }

    void pruneStaging(fs::path folder) const {
        const std::string root = uploadsRoot + "/";
        std::error_code ec;
        while (folder.string().compare(0, root.size(), root) == 0 && isDirectory(folder.string()) &&
               fs::is_empty(folder, ec) && !ec && fs::remove(folder, ec) && !ec)
            folder = folder.parent_path();
    }

    std::string applyTombstone(const SyncStoreRecord& record, const std::string& local) {
        if (isDirectory(local)) {
            if (liveRecordBelow(record.fullPath))
                return FOLDER_NOT_EMPTY;
            return moveAside(local) ? "" : CANNOT_STORE;
        }
        if (exists(local) && !moveAside(local))
            return CANNOT_STORE;
        return "";
    }

    std::string applyFolder(const SyncStoreRecord& record, const std::string& local,
                            const SyncStoreRecordPtr& held) {
        if (!clearOtherKind(local, held, true))
            return TYPE_CONFLICT;
        std::error_code ec;
        makeFolders(local, ec);
        if (ec || !isDirectory(local))
            return CANNOT_STORE;
        setTime(local, record.modified);
        return "";
    }

    std::string applyFile(const SyncStoreRecord& record, const std::string& local,
                          const SyncStoreRecordPtr& held) {
        const std::int64_t heldBytes =
            held && !held->isDeleted() && held->type == SyncStoreRecord::TYPE_FILE ? held->size : 0;
        const std::int64_t newUsed = usedBytes - heldBytes + record.size;
        if (quotaBytes >= 0 && record.size > heldBytes && newUsed > quotaBytes)
            return QUOTA_EXCEEDED;

        const std::string staged = uploadsRoot + "/" + record.fullPath;
        std::int64_t stagedSize = -1, storedSize = -1;
        if (isRegularFile(staged, stagedSize) && stagedSize == record.size) {
            if (!heldCopyStandsFor(record, held, staged))
                return NOT_UPLOADED;
            if (!clearOtherKind(local, held, false))
                return TYPE_CONFLICT;
            std::error_code ec;
            makeFolders(fs::path(local).parent_path(), ec);
            if (isRegularFile(local, storedSize) && !moveAside(local))
                return CANNOT_STORE;
            if (!announce(SyncJournalEntry::PLACE, staged, local, modifiedOf(staged)))
                return CANNOT_STORE;
            ec.clear();
            fs::rename(staged, local, ec);
            step();
            if (ec)
                return DevDiskSpace::isLackOfSpace(ec.value()) ? DISK_FULL : CANNOT_STORE;
            setModified(local, record.modified);
            wholeUploadOnly.erase(record.fullPath);
            stagingToPrune.push_back(fs::path(staged).parent_path());
        } else {
            // A record sent again after an earlier transaction stored it needs no new upload.
            const bool sameVersion = held && held->updatedPeer == record.updatedPeer &&
                                     held->updatedVersion == record.updatedVersion && !held->isDeleted();
            if (!sameVersion || !isRegularFile(local, storedSize) || storedSize != record.size)
                return disk.wasFull(staged) ? DISK_FULL : NOT_UPLOADED;
        }
        usedBytes = newUsed;
        return "";
    }

    // Empty text: accepted; otherwise the reason of the refusal.
    std::string apply(const SyncStoreRecordPtr& recordPtr) {
        const SyncStoreRecord& record = *recordPtr;
        if (record.objId.isNull() || record.updatedPeer.empty() || record.updatedVersion <= 0 ||
            (record.type != SyncStoreRecord::TYPE_FOLDER && record.type != SyncStoreRecord::TYPE_FILE))
            return BAD_RECORD;
        if (!isSafeRecordPath(record.fullPath))
            return BAD_PATH;
        SyncStoreRecordPtr held = heldRecord(record.objId);
        if (held) {
            const bool same = held->updatedPeer == record.updatedPeer;
            if (same && held->updatedVersion > record.updatedVersion)
                return STALE;
            // The server holds a change of this object that the client has not seen: taking the
            // client's record would silently drop it.
            if (!(same && held->updatedVersion == record.updatedVersion) &&
                !clientSet.knows(held->updatedPeer, held->updatedVersion))
                return CONFLICT;
        }
        const std::string local = filesRoot + "/" + record.fullPath;
        std::string reason;
        if (record.isDeleted())
            reason = applyTombstone(record, local);
        else if (record.isFolder())
            reason = applyFolder(record, local, held);
        else
            reason = applyFile(record, local, held);
        if (!reason.empty())
            return reason;
        if (record.isDeleted() || record.isFolder()) {
            stagedToDrop.push_back(record.fullPath);
            if (held && !held->isDeleted() && held->type == SyncStoreRecord::TYPE_FILE)
                usedBytes -= held->size;
        }
        taken[record.objId] = recordPtr;
        return "";
    }

    // Every record was accepted: the store takes them (to be saved next).
    void take() {
        for (const auto& entry : taken)
            store.putRecord(entry.second);
    }

    // The store has saved them: what was put aside goes, and the staging folder keeps nothing of
    // what was taken.
    void cleanUp() {
        for (const std::string& path : stagedToDrop)
            dropStaged(path);
        for (const fs::path& folder : stagingToPrune)
            pruneStaging(folder);
        std::error_code ec;
        fs::remove_all(asideRoot, ec);
        step();
    }

    // Something was refused or the store could not save: the files go back to what they were.
    void rollBack() {
        journal.undoAll([this] { step(); });
        std::error_code ec;
        fs::remove_all(asideRoot, ec);
        heldCopies = heldCopiesBefore;
        wholeUploadOnly = wholeUploadOnlyBefore;
        for (const std::string& path : turnedDown) {
            heldCopies.erase(path);
            wholeUploadOnly.insert(path);
        }
    }
};

// Tombstones first and deepest first, so that a folder is emptied before it goes and deleted files
// free their quota for the new ones; then live records with folders before what they contain.
std::vector<std::size_t> applyOrder(const std::vector<SyncStoreRecordPtr>& records) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const SyncStoreRecord& x = *records[a];
        const SyncStoreRecord& y = *records[b];
        if (x.isDeleted() != y.isDeleted())
            return x.isDeleted();
        return x.isDeleted() ? x.fullPath > y.fullPath : x.fullPath < y.fullPath;
    });
    return order;
}

// Staged uploads that no record of this end of a transaction names wait for nothing: the client
// sends every record it still means to send each time, so they would only hold the disk (the
// upload of a file the user deleted after a refused transaction, say). They go, and so do the
// folders they leave empty.
void dropUnnamedStaged(const std::string& uploadsRoot, const std::vector<SyncStoreRecordPtr>& records,
                       DevDiskSpace& disk, std::set<std::string>& heldCopies) {
    std::set<std::string> named;
    for (const SyncStoreRecordPtr& record : records)
        named.insert(record->fullPath);
    const fs::path base(uploadsRoot);
    std::vector<fs::path> files, folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind))
            folders.push_back(it->path());
        else if (!named.count(it->path().lexically_relative(base).generic_string()))
            files.push_back(it->path());
    }
    for (const fs::path& file : files) {
        std::error_code removed;
        fs::remove(file, removed);
        disk.setFull(file.string(), false);
        heldCopies.erase(file.lexically_relative(base).generic_string());
    }
    // Deepest first, so that a folder emptied of its folders goes too.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const fs::path& folder : folders) {
        std::error_code removed;
        if (fs::is_empty(folder, removed) && !removed)
            fs::remove(folder, removed);
    }
}

std::int64_t usedBytesOf(const Quillo::DataSyncStore& store) {
    std::int64_t used = 0;
    for (const auto& entry : store.getRecords()) {
        SyncStoreRecordPtr record = asServerRecord(entry.second);
        if (record && !record->isDeleted() && record->type == SyncStoreRecord::TYPE_FILE)
            used += record->size;
    }
    return used;
}

} // namespace

DevReply SyncApp::endTransaction(Call& call) {
    if (call.request.method != "POST")
        return commandReply(false, BAD_REQUEST, 405);
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED);
    Message in(call.request.body.data(), call.request.body.size());
    if (!in.isValid() || in.getCommand() != "ENDTRANSACTION")
        return commandReply(false, BAD_MESSAGE);
    DataSyncStatusSet clientSet(in.getRow(DATA_ROW).getField("RemoteStatus").getString());
    if (!clientSet.isValid())
        return commandReply(false, BAD_STATUS);
    std::vector<SyncStoreRecordPtr> records;
    if (!readPayload(in, records))
        return commandReply(false, BAD_MESSAGE);

    Account& account = call.account;
    Quillo::DataSyncStore& store = account.store;
    SyncJournal journal(account.root);
    Transaction transaction(store, clientSet, account.filesRoot(), account.uploadsRoot(call.clientId),
                            account.asideRoot(), m_quotaBytes, usedBytesOf(store),
                            account.heldCopies[call.clientId], account.wholeUploadOnly[call.clientId],
                            *m_disk, journal, call.fault);

    std::vector<std::pair<std::size_t, std::string>> refused;
    for (std::size_t index : applyOrder(records)) {
        const std::string reason = transaction.apply(records[index]);
        if (!reason.empty())
            refused.emplace_back(index, reason);
    }
    bool saved = true;
    if (!refused.empty()) {
        // Nothing of it is kept, and the server's knowledge stays as it was: the client's next send
        // list holds the same records, none of which any other client has been given meanwhile.
        transaction.rollBack();
    } else {
        transaction.take();
        // The server now knows what the client knows.
        DataSyncStatusSet known = store.getSyncStatusSet();
        known.merge(clientSet);
        store.setSyncStatusSet(known);
        transaction.step();
        // The save is where the transaction is taken: the database keeps the journal's id with it.
        saved = !(call.fault && call.fault->failStoreSave) && account.db.saveStore(store, journal.id());
        transaction.step();
        if (saved) {
            transaction.cleanUp();
        } else {
            // The files go back to what the saved store names; the store is read again from the
            // database at the next request rather than serve what was not saved.
            transaction.rollBack();
            account.ready = false;
        }
    }
    journal.remove();
    transaction.step();
    dropUnnamedStaged(account.uploadsRoot(call.clientId), records, *m_disk,
                      account.heldCopies[call.clientId]);
    if (!saved)
        return commandReply(false, SERVER_ERROR);

    std::string document = "<reply>";
    if (refused.empty()) {
        document += xmlRecord("command", {{"result", "1"}, {"message", ""}});
    } else {
        std::string message = refused.front().second;
        for (const auto& entry : refused)
            if (entry.second == QUOTA_EXCEEDED)
                message = QUOTA_EXCEEDED;
        document += xmlRecord("command", {{"result", "0"}, {"message", message}});
        for (const auto& entry : refused)
            document += xmlRecord(
                "command",
                {{"result", "0"}, {"message", entry.second}, {"fullpath", records[entry.first]->fullPath}});
    }
    document += "</reply>";
    return xmlReply(document);
}

} // namespace QuilloDev
