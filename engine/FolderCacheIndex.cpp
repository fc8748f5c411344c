/*
 * Answers the scan's questions about records by combining two sources: the store, holding records
 * this scan has read or changed, and the index of rows loaded from the database. Whenever the
 * store holds an id, its record wins; otherwise the loaded row stands in. A record is read into
 * the store only through materialize, on first use. parentIndex covers the records that exist only
 * in the store, so forEachChild sees such a record only once buildParentIndex has run after it was
 * added.
 */
#include "engine/FolderCacheActivity.h"

#include "basekit/Util.h"
#include "store/FSSyncDB.h"

namespace Quillo {
namespace Sync {

// Rebuilt from scratch on each call. Tombstones and entries that are not FSSyncRecords are left
// out. Live records read from the database land here too; forEachChild skips those, since it
// visits them through the index.
void FolderCacheActivity::buildParentIndex(Quillo::DataSyncStore& store) {
    parentIndex.clear();
    for (const auto& item : store.getRecords()) {
        if (item.second->isDeleted())
            continue;
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(item.second);
        if (record)
            parentIndex.insert(std::make_pair(record->getParent(), record->objId));
    }
}

FolderCacheActivity::Known FolderCacheActivity::lookUp(const Quillo::DataSyncStore& store,
                                                       const Poco::UUID& id) const {
    return lookUp(store, id, false, nullptr);
}

FolderCacheActivity::Known FolderCacheActivity::lookUp(const Quillo::DataSyncStore& store,
                                                       const Poco::UUID& id, bool rowFound,
                                                       const ObjectIndex::Entry* row) const {
    Known known;
    if (Quillo::DataSyncRecordPtr held = store.getRecord(id)) {
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(held);
        if (record) {
            known.found = true;
            known.deleted = record->isDeleted();
            known.type = record->getType();
            known.size = record->getSize();
            known.modified = record->getModified();
        }
        // A held record that is not an FSSyncRecord gives "not found" without falling back to the
        // index.
        return known;
    }
    // With rowFound the caller's own look-up is reused, saving a second find; a null row then
    // means the index has no row for the id.
    if (!rowFound)
        row = m_loaded.find(id);
    if (row) {
        known.found = true;
        known.deleted = row->deleted;
        known.type = row->type;
        known.size = row->size;
        known.modified = row->modified;
    }
    return known;
}

FSSyncRecordPtr FolderCacheActivity::materialize(Quillo::DataSyncStore& store, const Poco::UUID& id) {
    if (Quillo::DataSyncRecordPtr held = store.getRecord(id))
        return boost::dynamic_pointer_cast<FSSyncRecord>(held);
    FSSyncRecordPtr record;
    // The database is asked only for ids the load found, so an unknown id costs no query. A row
    // the database no longer returns gives null and inserts nothing.
    if (m_loaded.find(id)) {
        record = db->getRecordById(id);
        if (record)
            store.insert(record);
    }
    return record;
}

void FolderCacheActivity::forEachChild(
    const Quillo::DataSyncStore& store, const std::string& parentPath,
    const std::function<void(std::string_view, std::int32_t, const Poco::UUID&)>& visit) const {
    // The rows loaded live under that parent; one the store has read since counts as it is there.
    if (const ObjectIndex::Positions* rows = m_loaded.liveChildren(parentPath)) {
        for (std::uint32_t position : *rows) {
            const ObjectIndex::Entry& row = m_loaded.at(position);
            // For a row the store now holds, the store's record decides: if it was deleted or
            // moved to another parent since the load, it is not visited here.
            if (Quillo::DataSyncRecordPtr held = store.getRecord(row.objId)) {
                FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(held);
                if (record && !record->isDeleted() && record->getParent() == parentPath)
                    visit(record->getName(), record->getType(), record->objId);
            } else {
                visit(m_loaded.nameOf(row), row.type, row.objId);
            }
        }
    }
    // The store's own: what this scan added or revived there.
    const auto range = parentIndex.equal_range(parentPath);
    for (auto it = range.first; it != range.second; ++it) {
        const ObjectIndex::Entry* row = m_loaded.find(it->second);
        // An id whose loaded row is live is left to the first loop, so it is not visited twice.
        if (row && !row->deleted)
            continue; // visited above
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(store.getRecord(it->second));
        if (record && !record->isDeleted() && record->getParent() == parentPath)
            visit(record->getName(), record->getType(), record->objId);
    }
}

void FolderCacheActivity::getChildRecords(Quillo::DataSyncStore& store, const std::string& parentPath,
                                          FSSyncRecordList& records) {
    // Ids are gathered before any record is materialized, so the store is not changed while
    // forEachChild is still reading it.
    std::vector<Poco::UUID> ids;
    forEachChild(store, parentPath,
                 [&ids](std::string_view, std::int32_t, const Poco::UUID& id) { ids.push_back(id); });
    for (const Poco::UUID& id : ids)
        if (FSSyncRecordPtr record = materialize(store, id))
            records.push_back(record);
}

FSSyncRecordPtr FolderCacheActivity::getRecordByPath(Quillo::DataSyncStore& store, const std::string& path) {
    // The id is derived from the path in database form, so the same path always gives the same id.
    return materialize(store, Util::createUUIDFromString(toDBPath(path)));
}

} // namespace Sync
} // namespace Quillo
