#pragma once

#include "basekit/RawData.h"
#include "basekit/VariantRow.h"

#include <Poco/Bugcheck.h>
#include <Poco/UUID.h>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace Quillo {

class DataSyncStrategy;
typedef boost::shared_ptr<DataSyncStrategy> DataSyncStrategyPtr;

// Identity and version bookkeeping of one synced object. A record that travels between client
// and server derives from it and overrides toRawData/fromRawData.
class DataSyncRecord {
public:
    // Row keys of the base fields (saveBase/loadBase).
    static const char* const KEY_OBJID;          // "DSOBJID"
    static const char* const KEY_UPDATEDVERSION; // "DSUPDATEDVERSION"
    static const char* const KEY_UPDATEDPEER;    // "DSUPDATEDPEER"
    static const char* const KEY_CREATEDVERSION; // "DSCREATEDVERSION"
    static const char* const KEY_CREATEDPEER;    // "DSCREATEDPEER"
    static const char* const KEY_DELETED;        // "DSDELETED"

    DataSyncRecord() = default;
    explicit DataSyncRecord(const Poco::UUID& id) : objId(id) {}
    DataSyncRecord(const Poco::UUID& id, std::int64_t updatedVersion_, std::string updatedPeer_,
                   std::int64_t createdVersion_, std::string createdPeer_, std::int32_t deleted_)
        : objId(id), updatedVersion(updatedVersion_), updatedPeer(std::move(updatedPeer_)),
          createdVersion(createdVersion_), createdPeer(std::move(createdPeer_)), deleted(deleted_) {}
    DataSyncRecord(const DataSyncRecord&) = default;
    DataSyncRecord(DataSyncRecord&&) = default;
    DataSyncRecord& operator=(const DataSyncRecord&) = default;
    DataSyncRecord& operator=(DataSyncRecord&&) = default;
    virtual ~DataSyncRecord() = default;

    virtual DataSyncStrategyPtr getConflictResolutionStrategy() { return DataSyncStrategyPtr(); }
    virtual void isConflict(bool) {}
    virtual RawDataPtr toRawData() {
        poco_assert(false);
        return RawDataPtr();
    }
    virtual void fromRawData(RawDataPtr&) { poco_assert(false); }

    bool isDeleted() const { return deleted == 1; }

    // Adds or reads the six base fields under the KEY_ names; missing keys read as empty values
    // (a missing or malformed object id as the null UUID).
    void saveBase(VariantRow& row) const;
    void loadBase(VariantRow& row);

    Poco::UUID objId;
    std::int64_t updatedVersion = 0;
    std::string updatedPeer;
    std::int64_t createdVersion = 0;
    std::string createdPeer;
    std::int32_t deleted = 0;
};

typedef boost::shared_ptr<DataSyncRecord> DataSyncRecordPtr;

} // namespace Quillo
