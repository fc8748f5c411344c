#pragma once

#include "basekit/DataSyncRecord.h"
#include "basekit/DataSyncStatusSet.h"

#include <Poco/UUID.h>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

namespace Quillo {

// Object ids are random or hash-derived, so two of their words mixed make a good hash.
struct UUIDHash {
    std::size_t operator()(const Poco::UUID& id) const {
        char bytes[16];
        id.copyTo(bytes);
        std::uint64_t high, low;
        std::memcpy(&high, bytes, sizeof high);
        std::memcpy(&low, bytes + 8, sizeof low);
        return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
    }
};

// In-memory record store: records by object id, the records changed since load (dirty), the
// store's own peer name, its name and its status set.
//
// Local changes (addNewRecord, updateRecord, deleteRecord) take the next version of the store's
// own peer: the status set's entry for the own peer goes up by one and the record gets that
// version and peer as its updated version and peer (a new record also as its created ones).
// deleteRecord keeps the record as a tombstone (deleted = 1); updateRecord on a tombstone revives it.
class DataSyncStore {
public:
    // Every record, found by id in constant time; iterating it follows no particular order.
    typedef std::unordered_map<Poco::UUID, DataSyncRecordPtr, UUIDHash> RecordIndex;
    // Records ordered by object id.
    typedef std::map<Poco::UUID, DataSyncRecordPtr> RecordMap;

    DataSyncStore() = default;
    virtual ~DataSyncStore() = default;

    void setStoreName(const std::string& name) { m_storeName = name; }
    const std::string& getStoreName() const { return m_storeName; }
    void setPeer(const std::string& peer) { m_peer = peer; }
    const std::string& getPeer() const { return m_peer; }
    void setSyncStatusSet(const DataSyncStatusSet& set) { m_statusSet = set; }
    DataSyncStatusSet& getSyncStatusSet() { return m_statusSet; }
    const DataSyncStatusSet& getSyncStatusSet() const { return m_statusSet; }

    // Loads a record unchanged (not dirty). False when the id is already held or the pointer is null.
    bool insert(const DataSyncRecordPtr& record);
    // Local changes; false (nothing changed) for a null pointer, for addNewRecord when the id is
    // already held, and for updateRecord/deleteRecord when it is not. updateRecord and deleteRecord
    // take the given pointer as the store's record of that id.
    bool addNewRecord(const DataSyncRecordPtr& record);
    bool updateRecord(const DataSyncRecordPtr& record);
    bool deleteRecord(const DataSyncRecordPtr& record);

    // Puts a record in as it is (versions untouched), replacing the one of the same id, and marks
    // it dirty. Used when applying another side's records.
    void putRecord(const DataSyncRecordPtr& record);
    void markDirty(const DataSyncRecordPtr& record);

    // The record of that id, tombstones included; null when none.
    DataSyncRecordPtr getRecord(const Poco::UUID& id) const;
    const RecordIndex& getRecords() const { return m_records; }
    // Room for that many records without growing the index on the way (a load knows its count).
    void reserve(std::size_t records) { m_records.reserve(records); }
    std::size_t size() const { return m_records.size(); }

    // Records changed since load or the last clearDirtyRecords, ordered by object id.
    const RecordMap& getDirtyRecords() const { return m_dirty; }
    void clearDirtyRecords() { m_dirty.clear(); }

private:
    std::int64_t nextVersion();

    std::string m_storeName;
    std::string m_peer;
    DataSyncStatusSet m_statusSet;
    RecordIndex m_records;
    RecordMap m_dirty;
};

typedef boost::shared_ptr<DataSyncStore> DataSyncStorePtr;

} // namespace Quillo
