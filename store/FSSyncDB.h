#pragma once

#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/SqliteDB.h"
#include "store/FSActivity.h"
#include "store/FSSyncRecord.h"
#include "store/ObjectIndex.h"

#include <Poco/UUID.h>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class wxSQLite3ResultSet;

namespace Quillo {
namespace Sync {

// The client's local database "syncclient.db": synced objects (OBJECT), the activity log
// (ACTIVITY), settings (CONFIG) and the schema version (VERSION).
//
// Every operation holds the base's recursive lock for its whole run, builds its SQL with %q for
// every text, catches only the SQL wrapper's exception (logged on "Sync", turned into the
// operation's failure value) and does nothing when no connection is open. Other exceptions (a
// broken invariant, a malformed object id or date) reach the caller.
class FSSyncDB : public Quillo::SqliteDB {
public:
    FSSyncDB();
    ~FSSyncDB() override;

    // Schema version and settings.
    int checkVersion();
    // The version, or -1 (outputs untouched) when VERSION has no row or the query fails.
    int getVersion(std::string& status, std::string& notes);
    bool setVersion(int versionId, const std::string& status, const std::string& notes);
    std::string getConfig(const std::string& key, const std::string& name, const std::string& defaultValue);
    bool configExists(const std::string& key, const std::string& name);
    void setConfig(const std::string& key, const std::string& name, const std::string& value);
    // Deletes every activity, object and settings row; VERSION stays, the totals are not refreshed.
    void clearAll();

    // Totals of the live files, refreshed on open and after a successful saveDataStore whenever
    // object rows were written since the last refresh. Read without the lock.
    void updateStats();
    std::int64_t getTotalSize() const { return totalSize.load(); }
    std::int64_t getNumFiles() const { return numFiles.load(); }

    // Object rows.
    bool addRecord(FSSyncRecord& record);
    bool updateRecord(FSSyncRecord& record);
    // A soft delete rewrites the row with the record's deleted flag; purge writes nothing.
    bool deleteRecord(FSSyncRecord& record, bool purge);
    bool recordExists(const Poco::UUID& id);
    // Tombstones included; null when no row holds the path.
    FSSyncRecordPtr getRecordByPath(const std::string& path);
    // Live records whose full path contains the text (SQLite LIKE: ASCII case-insensitive, and
    // "%" or "_" in the text act as wildcards). Appends to the list.
    void findRecords(const std::string& text, FSSyncRecordList& records);
    // Live records directly inside the folder. Appends to the list.
    void getChildRecords(const std::string& parentPath, FSSyncRecordList& records);

    // The record store as a whole.
    bool saveStatusSet(const std::string& statusSet);
    bool loadStatusSet(std::string& statusSet);
    // A fresh store's name, status set and peer as a load sets them, without reading any row: for
    // what needs the status set alone.
    bool loadStoreWithoutRecords(const std::string& peer, Quillo::DataSyncStore& store);
    // Loads every row, tombstones included, into a fresh store and sets its name, status set and peer.
    bool loadDataStore(const std::string& peer, Quillo::DataSyncStore& store);
    // Like loadDataStore, but only the rows whose updated version `other` does not know: the
    // records a side with that status set lacks, without building a record for every other row.
    bool loadRecordsUnknownTo(const std::string& peer, const Quillo::DataSyncStatusSet& other,
                              Quillo::DataSyncStore& store);
    // The highest updated version of each updated peer over every row, tombstones included (what
    // a full load's records would show); false, and an empty map, on an SQL error.
    bool loadNewestVersions(std::map<std::string, std::int64_t>& newest);
    // What a folder scan needs of every row, into the index; the store gets its name, status set
    // and peer as from loadDataStore, and no records.
    bool loadObjectIndex(const std::string& peer, Quillo::DataSyncStore& store, ObjectIndex& index);
    // Tombstones included; null when no row holds the id.
    FSSyncRecordPtr getRecordById(const Poco::UUID& id);
    // Writes the store's dirty records and its status set in one transaction.
    bool saveDataStore(Quillo::DataSyncStore& store, std::uint32_t& count);
    // Goes up whenever what loadDataStore would give may have changed: object rows or the stored
    // status set written through this instance, or anything committed by another connection to the
    // same file. Equal values mean an unchanged store.
    std::uint64_t getChangeCount();
    // The records the store loads have built so far (loadDataStore, loadRecordsUnknownTo): what a
    // caller holds in memory because of them.
    std::uint64_t getRecordsLoaded() const { return m_recordsLoaded.load(); }
    // Removes every object row and stores an empty status set; the store itself is left as it is.
    bool clearDataStore(Quillo::DataSyncStore& store);

    // Activity log, kept between about 1000 and 2000 rows.
    bool addActivity(const FSActivityPtr& activity);
    // The same for each entry in turn, all in one transaction; true when every entry was stored.
    // When the commit fails, the entries are kept and stored with the next entries added.
    bool addActivities(const FSActivityList& activities);
    // Appends the newest 500 entries, newest first.
    bool getActivities(FSActivityList& activities);
    bool clearActivities();
    bool deleteActivity(int itemId);
    // XML reports of a page of the log; level or filter -1 for all, count below 1 for no limit.
    std::string getActivitiesXml(int level, int offset, int count);
    std::string getActivityReportXml(int filter, int offset, int count);

protected:
    // True when the database is at schema version 1.
    bool createTables() override;
    void beforeClose() override;

private:
    bool connected() const;
    // The record of the first row that the one-parameter query gives for the value; null when none.
    FSSyncRecordPtr firstRecordOf(const char* sql, const std::string& value);
    // The number of object rows; the caller holds the lock and catches the SQL wrapper's errors.
    std::int64_t countObjects();
    // The statement of that SQL text, prepared on first use and kept until the file is closed;
    // reset and ready for new bindings. The caller holds the lock.
    wxSQLite3Statement& prepared(const char* sql);
    // objId: the record's id as text, which the caller has at hand.
    void bindRecord(wxSQLite3Statement& statement, FSSyncRecord& record, const std::string& objId);
    // What a row adds to the totals, as their queries count it; not known when a column holds
    // what only the queries can judge.
    struct RowShare {
        std::int64_t size = 0;
        std::int64_t files = 0;
        bool known = true;
    };
    // With share, also what the existing row adds to the totals.
    bool rowExists(const std::string& objId, RowShare* share);
    // The row operations of a record whose id text the caller has; the caller holds the lock.
    bool insertRow(FSSyncRecord& record, const std::string& objId);
    bool rewriteRow(FSSyncRecord& record, const std::string& objId, bool mustExist, const char* failure);
    bool insertActivity(const FSActivityPtr& activity);
    std::int64_t activityRowCount();
    void trimActivities();
    void keepForNextSave(const FSActivityList& batch);
    // Counts a write that may change what a load gives; rows: object rows, which the totals sum.
    void noteWrite(bool rows);
    // Notes a commit of another connection to the file as a change.
    void checkOtherWriters();
    template <class Sink> void queryRecords(const char* sql, Sink&& sink);
    template <class Keep> bool loadRecordsWhere(const std::string& peer, Quillo::DataSyncStore& store, Keep&& keep);
    bool queryActivityPage(const std::string& filter, int offset, int count, int& total,
                           FSActivityList& activities);
    void readActivities(wxSQLite3ResultSet& rows, FSActivityList& activities);

    std::atomic<std::int64_t> totalSize{0};
    std::atomic<std::int64_t> numFiles{0};
    std::atomic<std::uint64_t> m_recordsLoaded{0};

    // Keyed by the address of each statement's constant text.
    std::map<const char*, wxSQLite3Statement> m_statements;
    std::uint64_t m_changes = 0;
    std::uint64_t m_rowWrites = 0;
    std::uint64_t m_rowWritesAtStats = ~std::uint64_t(0);
    std::int64_t m_dataVersion = -1;       // of other connections' commits, as last seen
    int m_shareColumns[3] = {-1, -1, -1};  // TYPE, SIZE and ISDELETED in the existence query's rows
    std::int64_t m_activityRows = -1;      // ACTIVITY's row count as last known; -1: count again
    FSActivityList m_pendingActivities;    // a failed commit's entries, stored with the next ones
    std::int64_t m_activityDateSecond = 0; // the second whose DATE text is kept below
    std::string m_activityDateText;
};

typedef boost::shared_ptr<FSSyncDB> FSSyncDBPtr;

// Separator conversions for the server's operating-system family.
std::string toWindowsPath(const std::string& path);
std::string toUnixPath(const std::string& path);

// Where paths enter and leave the database; paths are stored with "/", so on Linux both are the
// identity.
inline const std::string& toDBPath(const std::string& path) {
    return path;
}
inline std::string fromDBPath(const std::string& path) {
    return path;
}

} // namespace Sync
} // namespace Quillo
