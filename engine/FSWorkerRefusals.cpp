#include "engine/FSWorker.h"

#include "basekit/Util.h"
#include "store/FSActivity.h"
#include "store/FSSyncDB.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>

namespace Quillo {
namespace Sync {

namespace {

const char* const kQuotaReason = "exceededsyncsize";
// Requests one end of a transaction may make: for the records the server refuses without naming
// them, halves are sent until each is alone; what is left waits for the next cycle.
const int kMaxRequests = 16;
// The wait before a refused record is tried again: the next cycle after each of its first refusals
// (an upload cut off on the way is refused too, and mostly goes at the next try), then a minute,
// doubling up to a quarter of an hour (engine seconds).
const int kQuickTries = 3;
const std::int64_t kFirstWait = 60;
const std::int64_t kLongestWait = 900;

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

std::string idOf(const DataSyncRecord& record) {
    return record.objId.toString();
}

boost::shared_ptr<FSSyncRecord> fileRecord(const DataSyncRecordPtr& entry) {
    return boost::dynamic_pointer_cast<FSSyncRecord>(entry);
}

// What the user reads for the server's reason.
std::string reasonText(const std::string& reason) {
    if (reason == kQuotaReason)
        return "over the sync quota";
    if (reason == "diskfull")
        return "the server's disk is full";
    if (reason == "notuploaded")
        return "changed while it was sent";
    return reason.empty() ? std::string("refused by the server") : reason;
}

// The sent entries of the activity log, one per file the server took.
void recordSent(FSSyncDB& db, const RecordList& records) {
    // One transaction for the whole batch: a commit per entry would cost a sync to disk each.
    FSActivityList sent;
    for (const DataSyncRecordPtr& entry : records) {
        boost::shared_ptr<FSSyncRecord> record = fileRecord(entry);
        if (!record || record->isDeleted() || record->getType() == 0)
            continue;
        const std::string text =
            record->getFullPath() + " (" + Util::readableFileSize(record->getSize(), 2) + ")";
        sent.push_back(
            FSActivityPtr(new FSActivity(2, 2, text, record->getFullPath(), record->getFriendly())));
    }
    if (!sent.empty())
        db.addActivities(sent);
}

} // namespace

void FSWorker::sortHeldBack() {
    waitingRecords.clear();
    std::unordered_set<std::string> sending;
    const Poco::Timestamp now;
    for (const DataSyncRecordPtr& entry : sendList) {
        const std::string id = idOf(*entry);
        sending.insert(id);
        auto held = heldBack.find(id);
        if (held == heldBack.end())
            continue;
        boost::shared_ptr<FSSyncRecord> record = fileRecord(entry);
        if (record &&
            (record->getSize() != held->second.size || record->getModified() != held->second.modified))
            continue; // changed since it was refused: it goes with the others again
        if (now < held->second.due)
            waitingRecords.insert(id);
    }
    // A held-back record that is no longer in the send list is known to the server now.
    for (auto it = heldBack.begin(); it != heldBack.end();)
        it = sending.count(it->first) ? std::next(it) : heldBack.erase(it);
}

void FSWorker::noteRefusal(const boost::shared_ptr<FSSyncRecord>& record, const std::string& reason) {
    HeldBack& held = heldBack[idOf(*record)];
    if (held.size != record->getSize() || held.modified != record->getModified())
        held.refusals = 0;
    held.size = record->getSize();
    held.modified = record->getModified();
    ++held.refusals;
    std::int64_t wait = 0;
    if (held.refusals > kQuickTries) {
        const int doublings = std::min(held.refusals - kQuickTries - 1, 8);
        wait = std::min(kLongestWait, kFirstWait << doublings);
    }
    held.due = Poco::Timestamp() + timing().us(wait);
    if (held.reported == reason)
        return;
    held.reported = reason;
    const std::string told = record->getFullPath() + " (" + reasonText(reason) + ")";
    syncLog().error("FS Record Refused: " + record->getFullPath() + ": " + reason);
    db->addActivity(FSActivityPtr(
        new FSActivity(2, 5, "Not sent: " + told, record->getFullPath(), record->getFriendly())));
    if (reason == kQuotaReason && !quotaTold) {
        notify("Exceed Sync Quota: Upgrade");
        quotaTold = true;
    }
    notify("Not sent: " + told);
}

bool FSWorker::doEndTransaction() {
    Poco::Logger& log = syncLog();
    log.trace("doEndTransaction");
    quotaTold = false;
    if (sendList.empty())
        return sendEndTransaction(RecordList(), RecordList()).outcome == EndReply::Accepted;

    // Records refused before whose wait is over go with the others: a refusal names them again,
    // and the others are sent again at once without them. Every request names all the records
    // still to go in this cycle, so that a server may drop the staged uploads a request leaves out.
    RecordList pending;
    for (const DataSyncRecordPtr& entry : sendList) {
        const std::string id = idOf(*entry);
        if (!waitingRecords.count(id) && !unsendableRecords.count(id))
            pending.push_back(entry);
    }
    waitingRecords.clear();
    unsendableRecords.clear();

    // Every record of the send list that no accepted request has carried yet.
    std::unordered_set<const DataSyncRecord*> taken;
    auto leftOutOf = [&](const RecordList& part) {
        std::unordered_set<const DataSyncRecord*> inPart;
        for (const DataSyncRecordPtr& entry : part)
            inPart.insert(entry.get());
        RecordList rest;
        for (const DataSyncRecordPtr& entry : sendList)
            if (!taken.count(entry.get()) && !inPart.count(entry.get()))
                rest.push_back(entry);
        return rest;
    };
    auto pathsMatch = [&](const FSSyncRecord& record, const EndReply& reply, std::string& reason) {
        for (const std::string& path : {record.getFullPath(), toServerPath(record.getFullPath())}) {
            auto named = reply.refused.find(path);
            if (named != reply.refused.end()) {
                reason = named->second;
                return true;
            }
        }
        return false;
    };

    bool clean = true;
    int requests = 0;
    // Parts still to send; a refused part that names none of its records is split in two.
    std::deque<RecordList> parts;
    if (!pending.empty())
        parts.push_back(pending);
    // Records an earlier request of this cycle left out: the server may have dropped their
    // staged uploads, so they are uploaded again before a request carries them.
    std::unordered_set<const DataSyncRecord*> leftOutBefore;
    while (!parts.empty() && requests < kMaxRequests) {
        RecordList part;
        for (const DataSyncRecordPtr& entry : parts.front()) {
            boost::shared_ptr<FSSyncRecord> record = fileRecord(entry);
            if (record && leftOutBefore.count(entry.get()) && !uploadAgain(record))
                continue; // no longer what it says: left for the next cycle
            part.push_back(entry);
        }
        parts.pop_front();
        if (part.empty())
            continue;
        ++requests;
        const RecordList leftOut = leftOutOf(part);
        for (const DataSyncRecordPtr& entry : leftOut)
            leftOutBefore.insert(entry.get());
        const EndReply reply = sendEndTransaction(part, leftOut);
        if (reply.outcome == EndReply::Failed)
            return false;
        if (reply.outcome == EndReply::Accepted) {
            for (const DataSyncRecordPtr& entry : part) {
                taken.insert(entry.get());
                heldBack.erase(idOf(*entry));
            }
            recordSent(*db, part);
            continue;
        }
        clean = false;
        RecordList others;
        bool named = false;
        for (const DataSyncRecordPtr& entry : part) {
            boost::shared_ptr<FSSyncRecord> record = fileRecord(entry);
            std::string reason;
            if (record && pathsMatch(*record, reply, reason)) {
                noteRefusal(record, reason);
                named = true;
            } else {
                others.push_back(entry);
            }
        }
        if (named) {
            if (!others.empty())
                parts.push_front(others);
        } else if (part.size() == 1) {
            if (boost::shared_ptr<FSSyncRecord> record = fileRecord(part.front()))
                noteRefusal(record, reply.message);
        } else {
            const std::size_t half = part.size() / 2;
            parts.push_front(RecordList(part.begin() + static_cast<std::ptrdiff_t>(half), part.end()));
            parts.push_front(RecordList(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(half)));
        }
    }
    if (!parts.empty()) {
        clean = false;
        log.trace("FS Left for the next cycle : " + std::to_string(parts.size()) + " parts");
    }

    return clean;
}

} // namespace Sync
} // namespace Quillo
