/*
 * Keeps the record index and the dirty map in step. Every local change and putRecord writes the
 * same pointer into both, while insert fills only the index, so loaded records start clean. The
 * own peer's entry in the status set serves as the version counter; nextVersion runs once per
 * local change, before the record is stamped.
 */
#include "basekit/DataSyncStore.h"

namespace Quillo {

bool DataSyncStore::insert(const DataSyncRecordPtr& record) {
    if (!record)
        return false;
    // emplace leaves an existing record in place, so a duplicate id returns false without
    // replacing anything.
    return m_records.emplace(record->objId, record).second;
}

std::int64_t DataSyncStore::nextVersion() {
    // A peer with no entry reads as 0, so the first local change gets version 1.
    const std::int64_t version = m_statusSet.getVersion(m_peer) + 1;
    m_statusSet.setVersion(m_peer, version);
    return version;
}

bool DataSyncStore::addNewRecord(const DataSyncRecordPtr& record) {
    if (!record || m_records.count(record->objId) != 0)
        return false;
    const std::int64_t version = nextVersion();
    record->updatedVersion = version;
    record->updatedPeer = m_peer;
    record->createdVersion = version;
    record->createdPeer = m_peer;
    record->deleted = 0;
    m_records[record->objId] = record;
    m_dirty[record->objId] = record;
    return true;
}

bool DataSyncStore::updateRecord(const DataSyncRecordPtr& record) {
    if (!record || m_records.count(record->objId) == 0)
        return false;
    const std::int64_t version = nextVersion();
    // The created version and peer stay as they were; only the updated pair and the deleted flag
    // change.
    record->updatedVersion = version;
    record->updatedPeer = m_peer;
    record->deleted = 0;
    m_records[record->objId] = record;
    m_dirty[record->objId] = record;
    return true;
}

bool DataSyncStore::deleteRecord(const DataSyncRecordPtr& record) {
    if (!record || m_records.count(record->objId) == 0)
        return false;
    const std::int64_t version = nextVersion();
    record->updatedVersion = version;
    record->updatedPeer = m_peer;
    record->deleted = 1;
    m_records[record->objId] = record;
    m_dirty[record->objId] = record;
    return true;
}

void DataSyncStore::putRecord(const DataSyncRecordPtr& record) {
    if (!record)
        return;
    m_records[record->objId] = record;
    m_dirty[record->objId] = record;
}

void DataSyncStore::markDirty(const DataSyncRecordPtr& record) {
    if (!record)
        return;
    auto it = m_records.find(record->objId);
    // Only a held id is marked, and the dirty entry points at the store's own record, not at the
    // argument.
    if (it != m_records.end())
        m_dirty[record->objId] = it->second;
}

DataSyncRecordPtr DataSyncStore::getRecord(const Poco::UUID& id) const {
    auto it = m_records.find(id);
    return it == m_records.end() ? DataSyncRecordPtr() : it->second;
}

} // namespace Quillo
