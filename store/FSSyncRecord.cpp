/*
 * Turns a file or folder record into a keyed variant row and back, and wraps that row as raw bytes
 * for transfer. toVariantRow stores the file-system fields under the FS keys and then adds the
 * base record's fields through saveBase; fromVariantRow reads the base first through loadBase and
 * then each field. toRawData and fromRawData only serialize or parse that row, so the two row
 * methods alone decide the wire form. Paths pass through toRowPath and fromRowPath, which leave
 * them unchanged.
 */
#include "store/FSSyncRecord.h"

#include "basekit/VariantField.h"

#include <utility>

namespace Quillo {
namespace Sync {

// These key texts are part of the row form; if one changed, rows already written or sent under the
// old text would read as missing fields.
const char* const FSSyncRecord::KEY_TYPE = "FSTYPE";
const char* const FSSyncRecord::KEY_NAME = "FSNAME";
const char* const FSSyncRecord::KEY_PARENT = "FSPARENT";
const char* const FSSyncRecord::KEY_FULLPATH = "FSFULLPATH";
const char* const FSSyncRecord::KEY_SIZE = "FSSIZE";
const char* const FSSyncRecord::KEY_MODIFIED = "FSMODIFIED";
const char* const FSSyncRecord::KEY_ATTRIBS = "FSATTRIBS";
const char* const FSSyncRecord::KEY_FLAGS = "FSFLAGS";
const char* const FSSyncRecord::KEY_FRIENDLY = "FSFRIENDLY";

FSSyncRecord::FSSyncRecord() = default;

FSSyncRecord::FSSyncRecord(const Poco::UUID& id, std::int32_t type_, std::string name_, std::string parent_,
                           std::string fullPath_, std::int64_t size_, std::int64_t modified_,
                           std::string attribs_, std::string flags_, std::string friendly_)
    : DataSyncRecord(id), type(type_), name(std::move(name_)), parent(std::move(parent_)),
      fullPath(std::move(fullPath_)), size(size_), modified(modified_), attribs(std::move(attribs_)),
      flags(std::move(flags_)), friendly(std::move(friendly_)) {}

// Takes a whole base record, moved in, so identity and version bookkeeping already loaded
// elsewhere carry over unchanged while the file-system fields are set anew.
FSSyncRecord::FSSyncRecord(Quillo::DataSyncRecord base, std::int32_t type_, std::string name_,
                           std::string parent_, std::string fullPath_, std::int64_t size_,
                           std::int64_t modified_, std::string attribs_, std::string flags_,
                           std::string friendly_)
    : DataSyncRecord(std::move(base)), type(type_), name(std::move(name_)), parent(std::move(parent_)),
      fullPath(std::move(fullPath_)), size(size_), modified(modified_), attribs(std::move(attribs_)),
      flags(std::move(flags_)), friendly(std::move(friendly_)) {}

FSSyncRecord::~FSSyncRecord() = default;

Quillo::VariantRowPtr FSSyncRecord::toVariantRow() const {
    Quillo::VariantRowPtr row(new Quillo::VariantRow);
    Quillo::VariantRow& r = *row;
    r[KEY_TYPE] = Quillo::VariantField(getType());
    r[KEY_NAME] = Quillo::VariantField(getName());
    r[KEY_PARENT] = Quillo::VariantField(toRowPath(getParent()));
    r[KEY_FULLPATH] = Quillo::VariantField(toRowPath(getFullPath()));
    r[KEY_SIZE] = Quillo::VariantField(getSize());
    r[KEY_MODIFIED] = Quillo::VariantField(getModified());
    r[KEY_ATTRIBS] = Quillo::VariantField(getAttribs());
    r[KEY_FLAGS] = Quillo::VariantField(getFlags());
    r[KEY_FRIENDLY] = Quillo::VariantField(getFriendly());
    saveBase(r);
    return row;
}

// Takes a non-const row because it reads through operator[]; fullPathOf, which must work on a
// const row, uses getField instead.
void FSSyncRecord::fromVariantRow(Quillo::VariantRow& row) {
    loadBase(row);
    type = row[KEY_TYPE].getInt32();
    name = row[KEY_NAME].getString();
    parent = fromRowPath(row[KEY_PARENT].getString());
    fullPath = fromRowPath(row[KEY_FULLPATH].getString());
    size = row[KEY_SIZE].getInt64();
    modified = row[KEY_MODIFIED].getInt64();
    attribs = row[KEY_ATTRIBS].getString();
    flags = row[KEY_FLAGS].getString();
    friendly = row[KEY_FRIENDLY].getString();
}

// Reads only the one field, so a caller learns a row's path without building a whole record.
std::string FSSyncRecord::fullPathOf(const Quillo::VariantRow& row) {
    return fromRowPath(row.getField(KEY_FULLPATH).getString());
}

Quillo::RawDataPtr FSSyncRecord::toRawData() {
    Quillo::VariantRowPtr row = toVariantRow();
    // The buffer is sized from the row's own getSize before write, so it holds exactly the
    // serialized row.
    Quillo::RawDataPtr buffer(new Quillo::RawData(row->getSize()));
    row->write(*buffer);
    return buffer;
}

void FSSyncRecord::fromRawData(Quillo::RawDataPtr& buffer) {
    Quillo::VariantRow row;
    // A null buffer leaves the row empty and the record is still read from it, so every field is
    // overwritten with what an empty row gives rather than keeping its earlier value.
    if (buffer)
        row.read(*buffer);
    fromVariantRow(row);
}

} // namespace Sync
} // namespace Quillo
