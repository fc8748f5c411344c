#pragma once

#include "basekit/DataSyncStore.h"
#include "basekit/SqliteDB.h"

#include <string>

namespace QuilloDev {

// The sync application's database of one account: every record the server holds (tombstones
// included) as its row bytes, and the server store's status set.
class SyncStoreDB : public Quillo::SqliteDB {
public:
    // Fills an empty store with every record and the saved status set. False on a database error
    // or a row that does not read back as a record with an object id.
    bool loadStore(Quillo::DataSyncStore& store);
    // Writes the store's dirty records and its status set in one transaction, then clears the
    // dirty list. False (nothing written) on a database error. A non-empty `transactionId` is kept
    // with them (the id of the sync transaction these records end), for savedTransaction.
    bool saveStore(Quillo::DataSyncStore& store, const std::string& transactionId = std::string());
    // The id of the sync transaction of the last save that named one; empty when none did.
    std::string savedTransaction();

protected:
    bool createTables() override;
};

} // namespace QuilloDev
