/*
 * Converts a server record to and from a VariantRow that holds the FS keys plus the base record's
 * fields. It also converts to and from raw bytes by way of that row. These bytes are what
 * SyncStoreDB stores and loads.
 */
#include "devserver/SyncStoreRecord.h"

namespace QuilloDev {

using Quillo::RawData;
using Quillo::RawDataPtr;
using Quillo::VariantField;
using Quillo::VariantRow;

const char* const SyncStoreRecord::KEY_TYPE = "FSTYPE";
const char* const SyncStoreRecord::KEY_NAME = "FSNAME";
const char* const SyncStoreRecord::KEY_PARENT = "FSPARENT";
const char* const SyncStoreRecord::KEY_FULLPATH = "FSFULLPATH";
const char* const SyncStoreRecord::KEY_SIZE = "FSSIZE";
const char* const SyncStoreRecord::KEY_MODIFIED = "FSMODIFIED";
const char* const SyncStoreRecord::KEY_ATTRIBS = "FSATTRIBS";
const char* const SyncStoreRecord::KEY_FLAGS = "FSFLAGS";
const char* const SyncStoreRecord::KEY_FRIENDLY = "FSFRIENDLY";

VariantRow SyncStoreRecord::toVariantRow() const {
    VariantRow row;
    row[KEY_TYPE] = VariantField(type);
    row[KEY_NAME] = VariantField(name);
    row[KEY_PARENT] = VariantField(parent);
    row[KEY_FULLPATH] = VariantField(fullPath);
    row[KEY_SIZE] = VariantField(size);
    row[KEY_MODIFIED] = VariantField(modified);
    row[KEY_ATTRIBS] = VariantField(attribs);
    row[KEY_FLAGS] = VariantField(flags);
    row[KEY_FRIENDLY] = VariantField(friendly);
    // saveBase adds the base record's fields to the same row, so one row carries everything.
    saveBase(row);
    return row;
}

void SyncStoreRecord::fromVariantRow(VariantRow& row) {
    // The base fields are read before the record's own fields.
    loadBase(row);
    type = row.getField(KEY_TYPE).getInt32();
    name = row.getField(KEY_NAME).getString();
    parent = row.getField(KEY_PARENT).getString();
    fullPath = row.getField(KEY_FULLPATH).getString();
    size = row.getField(KEY_SIZE).getInt64();
    modified = row.getField(KEY_MODIFIED).getInt64();
    attribs = row.getField(KEY_ATTRIBS).getString();
    flags = row.getField(KEY_FLAGS).getString();
    friendly = row.getField(KEY_FRIENDLY).getString();
}

RawDataPtr SyncStoreRecord::toRawData() {
    VariantRow row = toVariantRow();
    // The buffer is sized to the row before the row writes into it.
    RawDataPtr data(new RawData(row.getSize()));
    row.write(*data);
    return data;
}

void SyncStoreRecord::fromRawData(RawDataPtr& data) {
    VariantRow row;
    // A null pointer leaves the row empty, and that empty row still goes to fromVariantRow.
    if (data)
        row.read(*data);
    fromVariantRow(row);
}

} // namespace QuilloDev
