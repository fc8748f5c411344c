/*
 * Writes a record's six base bookkeeping fields into a VariantRow under fixed keys and reads them
 * back; the object id travels as its string form.
 */
#include "basekit/DataSyncRecord.h"

namespace Quillo {

const char* const DataSyncRecord::KEY_OBJID = "DSOBJID";
const char* const DataSyncRecord::KEY_UPDATEDVERSION = "DSUPDATEDVERSION";
const char* const DataSyncRecord::KEY_UPDATEDPEER = "DSUPDATEDPEER";
const char* const DataSyncRecord::KEY_CREATEDVERSION = "DSCREATEDVERSION";
const char* const DataSyncRecord::KEY_CREATEDPEER = "DSCREATEDPEER";
const char* const DataSyncRecord::KEY_DELETED = "DSDELETED";

void DataSyncRecord::saveBase(VariantRow& row) const {
    row[KEY_OBJID] = VariantField(objId.toString());
    row[KEY_UPDATEDVERSION] = VariantField(updatedVersion);
    row[KEY_UPDATEDPEER] = VariantField(updatedPeer);
    row[KEY_CREATEDVERSION] = VariantField(createdVersion);
    row[KEY_CREATEDPEER] = VariantField(createdPeer);
    row[KEY_DELETED] = VariantField(deleted);
}

void DataSyncRecord::loadBase(VariantRow& row) {
    Poco::UUID id;
    // A missing or malformed id string leaves objId as the null UUID, which applyDeltaRecordSet
    // refuses.
    if (!id.tryParse(row.getField(KEY_OBJID).getString()))
        id = Poco::UUID::null();
    objId = id;
    updatedVersion = row.getField(KEY_UPDATEDVERSION).getInt64();
    updatedPeer = row.getField(KEY_UPDATEDPEER).getString();
    createdVersion = row.getField(KEY_CREATEDVERSION).getInt64();
    createdPeer = row.getField(KEY_CREATEDPEER).getString();
    // The flag is taken as stored; isDeleted is true only for exactly 1, so any other nonzero
    // value reads as a live record.
    deleted = row.getField(KEY_DELETED).getInt32();
}

} // namespace Quillo
