#pragma once

#include "basekit/DataSyncRecord.h"
#include "basekit/RawData.h"
#include "basekit/VariantRow.h"

#include <Poco/UUID.h>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Quillo {
namespace Sync {

// One file or folder of the sync folder as the sync machinery sees it: the library's identity and
// version bookkeeping plus the file-system facts. Travels between client and server as a row.
class FSSyncRecord : public Quillo::DataSyncRecord {
public:
    // Row keys of the record's own fields; distinct from the base record's keys.
    static const char* const KEY_TYPE;     // "FSTYPE"
    static const char* const KEY_NAME;     // "FSNAME"
    static const char* const KEY_PARENT;   // "FSPARENT"
    static const char* const KEY_FULLPATH; // "FSFULLPATH"
    static const char* const KEY_SIZE;     // "FSSIZE"
    static const char* const KEY_MODIFIED; // "FSMODIFIED"
    static const char* const KEY_ATTRIBS;  // "FSATTRIBS"
    static const char* const KEY_FLAGS;    // "FSFLAGS"
    static const char* const KEY_FRIENDLY; // "FSFRIENDLY"

    FSSyncRecord();
    // Texts are taken by value, so that a caller's temporaries move in without a copy.
    FSSyncRecord(const Poco::UUID& id, std::int32_t type, std::string name, std::string parent,
                 std::string fullPath, std::int64_t size, std::int64_t modified, std::string attribs,
                 std::string flags, std::string friendly);
    FSSyncRecord(Quillo::DataSyncRecord base, std::int32_t type, std::string name, std::string parent,
                 std::string fullPath, std::int64_t size, std::int64_t modified, std::string attribs,
                 std::string flags, std::string friendly);
    FSSyncRecord(const FSSyncRecord& other) = default;
    FSSyncRecord& operator=(const FSSyncRecord& other) = default;
    ~FSSyncRecord() override;

    Quillo::RawDataPtr toRawData() override;
    void fromRawData(Quillo::RawDataPtr& buffer) override;

    virtual std::int32_t getType() const { return type; }
    virtual void setType(std::int32_t value) { type = value; }
    virtual const std::string& getName() const { return name; }
    virtual void setName(const std::string& value) { name = value; }
    virtual const std::string& getParent() const { return parent; }
    virtual void setParent(const std::string& value) { parent = value; }
    virtual const std::string& getFullPath() const { return fullPath; }
    virtual void setFullPath(const std::string& value) { fullPath = value; }
    virtual std::int64_t getSize() const { return size; }
    virtual void setSize(std::int64_t value) { size = value; }
    // 100-nanosecond units since 1582-10-15 00:00 UTC (Poco's UTC time value).
    virtual std::int64_t getModified() const { return modified; }
    virtual void setModified(std::int64_t value) { modified = value; }
    virtual const std::string& getAttribs() const { return attribs; }
    virtual void setAttribs(const std::string& value) { attribs = value; }
    virtual const std::string& getFlags() const { return flags; }
    virtual void setFlags(const std::string& value) { flags = value; }
    virtual const std::string& getFriendly() const { return friendly; }
    virtual void setFriendly(const std::string& value) { friendly = value; }

    Quillo::VariantRowPtr toVariantRow() const;
    // Missing keys read as empty values; nothing is tested for presence.
    void fromVariantRow(Quillo::VariantRow& row);
    // The full path a record's row holds, as fromVariantRow would read it, without the record.
    static std::string fullPathOf(const Quillo::VariantRow& row);

private:
    // Where paths enter and leave a row; a platform with another separator would convert here.
    static std::string toRowPath(const std::string& path) { return path; }
    static std::string fromRowPath(const std::string& path) { return path; }

    std::int32_t type = -1; // 0 folder, 1 file, -1 not set
    std::string name;
    std::string parent;
    std::string fullPath;
    std::int64_t size = 0;
    std::int64_t modified = 0;
    std::string attribs;
    std::string flags;
    std::string friendly;
};

typedef boost::shared_ptr<FSSyncRecord> FSSyncRecordPtr;
typedef std::vector<FSSyncRecordPtr> FSSyncRecordList;

} // namespace Sync
} // namespace Quillo
