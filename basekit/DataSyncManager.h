#pragma once

#include "basekit/DataSyncRecord.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Quillo {

typedef std::vector<DataSyncRecordPtr> DataSyncRecordList;

// Counts of what an apply did.
struct DataSyncStats {
    std::int64_t received = 0;  // records offered
    std::int64_t added = 0;     // records the store did not hold
    std::int64_t updated = 0;   // records that replaced a held one
    std::int64_t conflicts = 0; // held records changed where the other side did not know it
    std::int64_t skipped = 0;   // records not taken (the strategy kept the local one)
};

// Decides a conflict: the store's record was changed in a version the other side did not know.
class DataSyncStrategy {
public:
    enum Resolution { TAKE_REMOTE, KEEP_LOCAL };
    virtual ~DataSyncStrategy() = default;
    virtual Resolution resolve(const DataSyncRecord& local, const DataSyncRecord& remote) = 0;
};

class RemoteWinsSyncStrategy : public DataSyncStrategy {
public:
    Resolution resolve(const DataSyncRecord&, const DataSyncRecord&) override { return TAKE_REMOTE; }
};

// Computes what a side lacks and applies another side's records to a store.
class DataSyncManager {
public:
    // Every record of the store (tombstones included), in object id order, whose updated version
    // is above what `other` knows of its updated peer.
    DataSyncRecordList getDeltaRecordSet(const DataSyncStore& store, const DataSyncStatusSet& other);

    // Applies `records` from `remotePeer` to the store: each replaces the store's record of the
    // same object id, or is added; a held record whose updated version `remote` does not know is a
    // conflict, settled by the strategy (a record the strategy rejects is removed from `records`).
    // Taken records are marked dirty. The store's status set becomes the per-peer maximum of its
    // own and `remote`. Refuses (false, nothing changed) for an invalid status set, an empty remote
    // peer, a null strategy, or a null record or one with the null object id.
    bool applyDeltaRecordSet(DataSyncStore& store, const DataSyncStatusSet& local,
                             const DataSyncStatusSet& remote, const std::string& remotePeer,
                             const DataSyncStrategyPtr& strategy, DataSyncRecordList& records,
                             DataSyncStats& stats);
};

} // namespace Quillo
