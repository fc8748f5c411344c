/*
 * Works out which of a store's records another side lacks, and folds another side's records into a
 * store. getDeltaRecordSet only reads the store and the other side's status set.
 * applyDeltaRecordSet checks every argument first, then walks the offered records once, writing
 * through putRecord (which also marks them dirty). Last, it raises the store's status set to cover
 * the remote one.
 */
#include "basekit/DataSyncManager.h"

#include <algorithm>
#include <set>

namespace Quillo {

DataSyncRecordList DataSyncManager::getDeltaRecordSet(const DataSyncStore& store,
                                                      const DataSyncStatusSet& other) {
    DataSyncRecordList delta;
    for (const auto& entry : store.getRecords()) {
        const DataSyncRecordPtr& record = entry.second;
        // A record goes out when its updated version is above what `other` holds for its updated
        // peer. With `other` knowing peer "A" at 5, a record updated by "A" at 6 is sent and one
        // at 5 is not. Null entries are skipped.
        if (record && !other.knows(record->updatedPeer, record->updatedVersion))
            delta.push_back(record);
    }
    // The store is not ordered; the delta goes out in object-id order, the same on every run.
    std::sort(delta.begin(), delta.end(),
              [](const DataSyncRecordPtr& a, const DataSyncRecordPtr& b) { return a->objId < b->objId; });
    return delta;
}

bool DataSyncManager::applyDeltaRecordSet(DataSyncStore& store, const DataSyncStatusSet& local,
                                          const DataSyncStatusSet& remote, const std::string& remotePeer,
                                          const DataSyncStrategyPtr& strategy, DataSyncRecordList& records,
                                          DataSyncStats& stats) {
    // Everything is checked before the first change, so that a refusal leaves the store as it was.
    if (!local.isValid() || !remote.isValid() || remotePeer.empty() || !strategy)
        return false;
    for (const DataSyncRecordPtr& record : records) {
        if (!record || record->objId.isNull())
            return false;
    }

    // Collects the accepted records in offer order; it replaces `records` once the loop is done.
    DataSyncRecordList taken;
    taken.reserve(records.size());
    for (const DataSyncRecordPtr& record : records) {
        ++stats.received;
        const DataSyncRecordPtr held = store.getRecord(record->objId);
        if (!held) {
            store.putRecord(record);
            ++stats.added;
            taken.push_back(record);
            continue;
        }
        // A held record is a conflict only when the remote side had not seen its latest change;
        // one the remote already knew is simply overwritten. The conflict flag is set on the
        // incoming record, not the held one.
        if (!remote.knows(held->updatedPeer, held->updatedVersion)) {
            ++stats.conflicts;
            record->isConflict(true);
            if (strategy->resolve(*held, *record) == DataSyncStrategy::KEEP_LOCAL) {
                ++stats.skipped;
                continue;
            }
        }
        store.putRecord(record);
        ++stats.updated;
        taken.push_back(record);
    }
    records.swap(taken);
    // The merge runs whether or not any record was skipped, and only after every record has been
    // handled.
    store.getSyncStatusSet().merge(remote);
    return true;
}

} // namespace Quillo
