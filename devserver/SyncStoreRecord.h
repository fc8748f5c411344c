#pragma once

#include "basekit/DataSyncRecord.h"
#include "basekit/RawData.h"
#include "basekit/VariantRow.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace QuilloDev {

// The server's record of one synced file or folder. Its row carries the same keys and field types
// as the client's record, so a row written on either side reads back unchanged on the other.
class SyncStoreRecord : public Quillo::DataSyncRecord {
public:
    static const char* const KEY_TYPE;     // "FSTYPE"
    static const char* const KEY_NAME;     // "FSNAME"
    static const char* const KEY_PARENT;   // "FSPARENT"
    static const char* const KEY_FULLPATH; // "FSFULLPATH"
    static const char* const KEY_SIZE;     // "FSSIZE"
    static const char* const KEY_MODIFIED; // "FSMODIFIED"
    static const char* const KEY_ATTRIBS;  // "FSATTRIBS"
    static const char* const KEY_FLAGS;    // "FSFLAGS"
    static const char* const KEY_FRIENDLY; // "FSFRIENDLY"

    enum { TYPE_UNSET = -1, TYPE_FOLDER = 0, TYPE_FILE = 1 };

    SyncStoreRecord() = default;
    SyncStoreRecord(const SyncStoreRecord&) = default;
    SyncStoreRecord& operator=(const SyncStoreRecord&) = default;

    Quillo::RawDataPtr toRawData() override;
    void fromRawData(Quillo::RawDataPtr& data) override;

    Quillo::VariantRow toVariantRow() const;
    void fromVariantRow(Quillo::VariantRow& row);

    bool isFolder() const { return type == TYPE_FOLDER; }

    std::int32_t type = TYPE_UNSET;
    std::string name;
    std::string parent;
    std::string fullPath;
    std::int64_t size = 0;
    std::int64_t modified = 0; // 100-ns units since 1582-10-15 UTC
    std::string attribs;
    std::string flags;
    std::string friendly;
};

typedef boost::shared_ptr<SyncStoreRecord> SyncStoreRecordPtr;

} // namespace QuilloDev
