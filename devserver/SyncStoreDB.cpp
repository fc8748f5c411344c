/*
 * Keeps one account's server store in SQLite through wxSQLite3. SYNCOBJECT holds each record's row
 * bytes under its object id as text. SYNCSETTING holds named values: the status set and the id of
 * the last transaction saved. Every method holds m_mutex for its whole run. saveStore writes only
 * dirty records, so loadStore rebuilds the store from rows written across many saves.
 */
#include "devserver/SyncStoreDB.h"

#include "devserver/SyncStoreRecord.h"

#include <Poco/Logger.h>
#include <wx/wxsqlite3.h>

namespace QuilloDev {

namespace {

const char* const STATUS_KEY = "STATUSSET";
const char* const TRANSACTION_KEY = "TRANSACTION";

Poco::Logger& logger() {
    return Poco::Logger::get("DevSync");
}

} // namespace

bool SyncStoreDB::createTables() {
    // IF NOT EXISTS lets this run again on an existing database.
    Poco::Mutex::ScopedLock guard(m_mutex);
    try {
        m_db->ExecuteUpdate(
            "CREATE TABLE IF NOT EXISTS SYNCOBJECT (OBJID TEXT PRIMARY KEY, RECORDROW BLOB NOT NULL)");
        m_db->ExecuteUpdate(
            "CREATE TABLE IF NOT EXISTS SYNCSETTING (NAME TEXT PRIMARY KEY, VALUE TEXT NOT NULL)");
        return true;
    } catch (wxSQLite3Exception& e) {
        logger().error("createTables : " + toStd(e.GetMessage()));
        return false;
    }
}

bool SyncStoreDB::loadStore(Quillo::DataSyncStore& store) {
    Poco::Mutex::ScopedLock guard(m_mutex);
    if (!m_db)
        return false;
    try {
        wxSQLite3ResultSet rows = m_db->ExecuteQuery("SELECT RECORDROW FROM SYNCOBJECT");
        // Rows go into the store as they are read. A bad row stops the load with false and leaves
        // the rows before it in the store.
        while (rows.NextRow()) {
            int len = 0;
            const unsigned char* bytes = rows.GetBlob(0, len);
            Quillo::RawDataPtr data(new Quillo::RawData(bytes, static_cast<std::size_t>(len)));
            SyncStoreRecordPtr record(new SyncStoreRecord);
            record->fromRawData(data);
            // A refusal by store.insert counts as an unreadable row, just like a null object id.
            if (record->objId.isNull() || !store.insert(record)) {
                logger().error("loadStore : unreadable record row");
                return false;
            }
        }
        wxSQLite3Statement query = m_db->PrepareStatement("SELECT VALUE FROM SYNCSETTING WHERE NAME = ?");
        query.Bind(1, STATUS_KEY);
        wxSQLite3ResultSet status = query.ExecuteQuery();
        // Without a status row the store keeps the set it already had.
        if (status.NextRow()) {
            Quillo::DataSyncStatusSet set(toStd(status.GetAsString(0)));
            if (!set.isValid()) {
                logger().error("loadStore : unreadable status set");
                return false;
            }
            store.setSyncStatusSet(set);
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        logger().error("loadStore : " + toStd(e.GetMessage()));
        return false;
    }
}

std::string SyncStoreDB::savedTransaction() {
    Poco::Mutex::ScopedLock guard(m_mutex);
    if (!m_db)
        return "";
    try {
        wxSQLite3Statement query = m_db->PrepareStatement("SELECT VALUE FROM SYNCSETTING WHERE NAME = ?");
        query.Bind(1, TRANSACTION_KEY);
        wxSQLite3ResultSet row = query.ExecuteQuery();
        // Returns empty for a missing database, a missing row and an error alike.
        return row.NextRow() ? toStd(row.GetAsString(0)) : std::string();
    } catch (wxSQLite3Exception& e) {
        logger().error("savedTransaction : " + toStd(e.GetMessage()));
        return "";
    }
}

bool SyncStoreDB::saveStore(Quillo::DataSyncStore& store, const std::string& transactionId) {
    Poco::Mutex::ScopedLock guard(m_mutex);
    if (!m_db)
        return false;
    try {
        m_db->Begin();
        // The inner catch rolls back on any failure, SQLite or not, and rethrows. The outer catch
        // then logs a SQLite error, and nothing of the save is kept.
        try {
            wxSQLite3Statement put =
                m_db->PrepareStatement("INSERT OR REPLACE INTO SYNCOBJECT (OBJID, RECORDROW) VALUES (?, ?)");
            for (const auto& entry : store.getDirtyRecords()) {
                Quillo::RawDataPtr data = entry.second->toRawData();
                put.Bind(1, toWx(entry.first.toString()));
                put.Bind(2, data->getData(), static_cast<int>(data->getSize()));
                put.ExecuteUpdate();
                // Reset lets the same prepared statement be bound again for the next record.
                put.Reset();
            }
            wxSQLite3Statement status =
                m_db->PrepareStatement("INSERT OR REPLACE INTO SYNCSETTING (NAME, VALUE) VALUES (?, ?)");
            status.Bind(1, STATUS_KEY);
            status.Bind(2, toWx(store.getSyncStatusSet().toString()));
            status.ExecuteUpdate();
            // An empty id leaves the TRANSACTION row as an earlier save wrote it.
            if (!transactionId.empty()) {
                status.Reset();
                status.Bind(1, TRANSACTION_KEY);
                status.Bind(2, toWx(transactionId));
                status.ExecuteUpdate();
            }
            m_db->Commit();
        } catch (...) {
            m_db->Rollback();
            throw;
        }
        // The dirty list is cleared only after the commit, so after a failed save the next save
        // writes the same records again.
        store.clearDirtyRecords();
        return true;
    } catch (wxSQLite3Exception& e) {
        logger().error("saveStore : " + toStd(e.GetMessage()));
        return false;
    }
}

} // namespace QuilloDev
