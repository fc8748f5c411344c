#include "store/FSSyncDB.h"

#include "basekit/DataSyncStatusSet.h"
#include "basekit/Util.h"

#include <Poco/Bugcheck.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Timespan.h>
#include <boost/make_shared.hpp>
#include <wx/wxsqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Quillo {
namespace Sync {

namespace {

const char* const SQL_CREATE_OBJECT =
    "CREATE TABLE OBJECT (OBJID TEXT PRIMARY KEY, TYPE INTEGER, NAME TEXT, PARENT TEXT, FULLPATH TEXT, "
    "SIZE INTEGER, MODIFIED INTEGER, ATTRIBS TEXT, FLAGS TEXT, FRIENDLY TEXT, UPDATEDVERSION integer, "
    "UPDATEDPEER TEXT, CREATEDVERSION integer, CREATEDPEER TEXT, ISDELETED integer);";
const char* const SQL_CREATE_ACTIVITY = "CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "DATE TEXT, LEVEL INTEGER, TYPE INTEGER, "
                                        "MESSAGE TEXT, FULLPATH TEXT, FRIENDLY TEXT);";
const char* const SQL_CREATE_CONFIG =
    "CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));";
const char* const SQL_CREATE_VERSION =
    "CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);";

const char* const EMPTY_ACTIVITIES_XML = "<activities></activities>";

// The statements that run once per row or per entry, prepared once and bound. Every value is
// bound as the type the former quoted literal was stored as (the integer columns turned quoted
// numbers into integers), so the rows come out the same.
const char* const SQL_INSERT_OBJECT =
    "insert into OBJECT (OBJID, TYPE, NAME, PARENT, FULLPATH, SIZE, MODIFIED, ATTRIBS, FLAGS, FRIENDLY, "
    "UPDATEDVERSION, UPDATEDPEER, CREATEDVERSION, CREATEDPEER, ISDELETED) values (?15, ?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14);";
const char* const SQL_UPDATE_OBJECT =
    "update OBJECT set TYPE=?1, NAME=?2, PARENT=?3, FULLPATH=?4, SIZE=?5, MODIFIED=?6, ATTRIBS=?7, "
    "FLAGS=?8, FRIENDLY=?9, UPDATEDVERSION=?10, UPDATEDPEER=?11, CREATEDVERSION=?12, CREATEDPEER=?13, "
    "ISDELETED=?14 where OBJID=?15;";
const char* const SQL_OBJECT_EXISTS = "select * FROM OBJECT where OBJID = ?1";
const char* const SQL_OBJECT_BY_PATH = "select * FROM OBJECT WHERE FULLPATH=?1;";
const char* const SQL_SELECT_OBJECTS = "select * FROM OBJECT;";
const char* const SQL_COUNT_OBJECTS = "select COUNT(*) FROM OBJECT;";
const char* const SQL_NEWEST_VERSIONS =
    "select UPDATEDPEER, MAX(UPDATEDVERSION) FROM OBJECT GROUP BY UPDATEDPEER;";
const char* const SQL_SELECT_OBJECT_FACTS =
    "select OBJID, TYPE, NAME, PARENT, SIZE, MODIFIED, ISDELETED FROM OBJECT;";
const char* const SQL_SELECT_CONFIG = "select * from CONFIG where KEY=?1 and NAME=?2;";
const char* const SQL_UPDATE_CONFIG = "update CONFIG set VALUE=?3 where KEY=?1 and NAME=?2;";
const char* const SQL_INSERT_CONFIG = "insert into CONFIG (KEY, NAME, VALUE) values (?1, ?2, ?3);";
const char* const SQL_INSERT_ACTIVITY =
    "insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values (?1, ?2, ?3, ?4, ?5, ?6);";
const char* const SQL_COUNT_ACTIVITIES = "select COUNT(*) FROM ACTIVITY;";
// The 1001st newest row: by date, and by order of insertion among rows of the same second. At
// 2001 rows it is the 1001st oldest.
const char* const SQL_ACTIVITY_CUTOFF =
    "select DATE, ITEMID from ACTIVITY ORDER BY DATE DESC, ITEMID DESC LIMIT 1000,1;";
const char* const SQL_TRIM_ACTIVITIES =
    "delete from ACTIVITY where DATE < ?1 or (DATE = ?1 and ITEMID < ?2);";
// The same without sorting, for the usual log whose dates never go back from one row to the
// next: the 1001st newest row by order of insertion, the check that no row on either side of it
// is dated the other way, and the delete of the rows inserted before it.
const char* const SQL_ACTIVITY_CUTOFF_BY_ID =
    "select DATE, ITEMID from ACTIVITY ORDER BY ITEMID DESC LIMIT 1000,1;";
const char* const SQL_ACTIVITY_DATES_OUT_OF_ORDER =
    "select exists(select 1 from ACTIVITY where ITEMID < ?2 and DATE > ?1) or "
    "exists(select 1 from ACTIVITY where ITEMID > ?2 and DATE < ?1);";
const char* const SQL_TRIM_ACTIVITIES_BY_ID = "delete from ACTIVITY where ITEMID < ?1;";
// The log's bound: above this many rows the oldest go, down to the newest 1001.
const std::int64_t ACTIVITY_ROWS_MAX = 2000;

Poco::Logger& syncLogger() {
    return Poco::Logger::get("Sync");
}

std::string errorText(const wxSQLite3Exception& e) {
    return std::string(e.GetMessage().utf8_str());
}

void logSqlError(const wxSQLite3Exception& e, const std::string& prefix = std::string()) {
    syncLogger().error(prefix + errorText(e));
}

// Text columns are read as their stored bytes: file names on Linux need not be valid UTF-8, and
// a round trip through the toolkit's string type would drop such a name.
std::string columnText(wxSQLite3ResultSet& rows, int column) {
    int length = 0;
    const unsigned char* bytes = rows.GetBlob(column, length);
    if (!bytes || length <= 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::string columnText(wxSQLite3ResultSet& rows, const char* name) {
    return columnText(rows, rows.FindColumnIndex(name));
}

std::int64_t columnInt64(wxSQLite3ResultSet& rows, int column) {
    return rows.GetInt64(column, 0).GetValue();
}

// Column positions of an OBJECT "select *", looked up by name once per result set.
struct ObjectColumns {
    explicit ObjectColumns(wxSQLite3ResultSet& rows)
        : objId(rows.FindColumnIndex("OBJID")), type(rows.FindColumnIndex("TYPE")),
          name(rows.FindColumnIndex("NAME")), parent(rows.FindColumnIndex("PARENT")),
          fullPath(rows.FindColumnIndex("FULLPATH")), size(rows.FindColumnIndex("SIZE")),
          modified(rows.FindColumnIndex("MODIFIED")), attribs(rows.FindColumnIndex("ATTRIBS")),
          flags(rows.FindColumnIndex("FLAGS")), friendly(rows.FindColumnIndex("FRIENDLY")),
          updatedVersion(rows.FindColumnIndex("UPDATEDVERSION")),
          updatedPeer(rows.FindColumnIndex("UPDATEDPEER")),
          createdVersion(rows.FindColumnIndex("CREATEDVERSION")),
          createdPeer(rows.FindColumnIndex("CREATEDPEER")), isDeleted(rows.FindColumnIndex("ISDELETED")) {}

    int objId, type, name, parent, fullPath, size, modified, attribs, flags, friendly;
    int updatedVersion, updatedPeer, createdVersion, createdPeer, isDeleted;
};

// A prepared query in use, reset once read: a statement left stepping holds a read lock on the
// file, which would keep other connections from writing until its next use.
class ResetOnExit {
public:
    explicit ResetOnExit(wxSQLite3Statement& statement) : m_statement(statement) {}
    ~ResetOnExit() {
        try {
            m_statement.Reset();
        } catch (wxSQLite3Exception&) {
        }
    }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

private:
    wxSQLite3Statement& m_statement;
};

// The id of an OBJID text. The usual form (8-4-4-4-12 hex digits) is read in place; anything
// else goes through Poco's parser, which throws for a malformed id as before.
Poco::UUID readObjectId(wxSQLite3ResultSet& rows, int column) {
    int length = 0;
    const unsigned char* text = rows.GetBlob(column, length);
    if (text && length == 36) {
        char bytes[16];
        int k = 0;
        bool good = true;
        for (int i = 0; i < 36 && good; ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                good = text[i] == '-';
                continue;
            }
            const int high = Util::hexValue(static_cast<char>(text[i]));
            const int low = i + 1 < 36 ? Util::hexValue(static_cast<char>(text[i + 1])) : -1;
            good = high >= 0 && low >= 0;
            bytes[k++] = static_cast<char>((high << 4) | low);
            ++i;
        }
        if (good && k == 16) {
            Poco::UUID id;
            id.copyFrom(bytes);
            return id;
        }
    }
    return Poco::UUID(columnText(rows, column));
}

// TYPE is read as text and converted by its leading digits, as older rows may hold any text.
std::int32_t readType(wxSQLite3ResultSet& rows, int column) {
    int length = 0;
    const unsigned char* bytes = rows.GetBlob(column, length);
    char text[32] = {0};
    if (bytes && length > 0)
        std::memcpy(text, bytes, static_cast<std::size_t>(std::min(length, 31)));
    return std::atoi(text);
}

FSSyncRecordPtr readRecord(wxSQLite3ResultSet& rows, const ObjectColumns& c) {
    const Poco::UUID id = readObjectId(rows, c.objId); // a malformed id throws to the caller
    Quillo::DataSyncRecord base(id, columnInt64(rows, c.updatedVersion), columnText(rows, c.updatedPeer),
                                columnInt64(rows, c.createdVersion), columnText(rows, c.createdPeer),
                                rows.GetInt(c.isDeleted, 0) != 0 ? 1 : 0);
    const std::int32_t type = readType(rows, c.type);
    return boost::make_shared<FSSyncRecord>(
        std::move(base), type, columnText(rows, c.name), fromDBPath(columnText(rows, c.parent)),
        fromDBPath(columnText(rows, c.fullPath)), columnInt64(rows, c.size), columnInt64(rows, c.modified),
        columnText(rows, c.attribs), columnText(rows, c.flags), columnText(rows, c.friendly));
}

} // namespace

FSSyncDB::FSSyncDB() = default;

FSSyncDB::~FSSyncDB() {
    // The base closes the connection after this object is gone; the statements must go first.
    Poco::Mutex::ScopedLock lock(m_mutex);
    m_statements.clear();
}

void FSSyncDB::beforeClose() {
    m_statements.clear();
    m_shareColumns[0] = -1;
    m_activityRows = -1;
}

wxSQLite3Statement& FSSyncDB::prepared(const char* sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end())
        it = m_statements.emplace(sql, m_db->PrepareStatement(sql)).first;
    else
        it->second.Reset();
    return it->second;
}

void FSSyncDB::noteWrite(bool rows) {
    ++m_changes;
    if (rows)
        ++m_rowWrites;
}

std::uint64_t FSSyncDB::getChangeCount() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    checkOtherWriters();
    return m_changes;
}

void FSSyncDB::checkOtherWriters() {
    if (!connected())
        return;
    try {
        // Another connection's commit changes data_version; this connection's own do not.
        const std::int64_t version = m_db->ExecuteScalar("PRAGMA data_version;");
        if (version != m_dataVersion) {
            if (m_dataVersion != -1)
                noteWrite(true);
            m_dataVersion = version;
            m_activityRows = -1;
        }
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        noteWrite(true); // unsure: count it as changed
        m_activityRows = -1;
    }
}

bool FSSyncDB::connected() const {
    return m_db && m_db->IsOpen();
}

// ---- schema, version, settings, totals ----

bool FSSyncDB::createTables() {
    if (!connected())
        return false;
    try {
        if (!m_db->TableExists("OBJECT", ""))
            m_db->ExecuteUpdate(SQL_CREATE_OBJECT);
        if (!m_db->TableExists("ACTIVITY", ""))
            m_db->ExecuteUpdate(SQL_CREATE_ACTIVITY);
        if (!m_db->TableExists("CONFIG", ""))
            m_db->ExecuteUpdate(SQL_CREATE_CONFIG);
        if (!m_db->TableExists("VERSION", "")) {
            m_db->ExecuteUpdate(SQL_CREATE_VERSION);
            // Only a newly made table is seeded: an empty VERSION table of an existing file is
            // an unknown schema, not a new one.
            if (!setVersion(1, "OK", ""))
                return false;
        }
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
    checkOtherWriters();
    if (checkVersion() != 1)
        return false;
    updateStats();
    // A log left above its bound (by an older build, or a trim that failed) is cut down once
    // here, so that no later insert pays for its size.
    try {
        if (activityRowCount() > ACTIVITY_ROWS_MAX)
            trimActivities();
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        m_activityRows = -1;
    }
    return true;
}

int FSSyncDB::checkVersion() {
    std::string status;
    std::string notes;
    const int version = getVersion(status, notes);
    syncLogger().information("FSSyncDB::DB Version is at " + std::to_string(version));
    return version;
}

int FSSyncDB::getVersion(std::string& status, std::string& notes) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return -1;
    try {
        wxSQLite3ResultSet rows = m_db->ExecuteQuery("select * from VERSION;");
        if (!rows.NextRow())
            return -1;
        const int version = rows.GetInt("VERSIONID", 0);
        std::string rowStatus = columnText(rows, "STATUS");
        std::string rowNotes = columnText(rows, "NOTES");
        rows.Finalize();
        status.swap(rowStatus);
        notes.swap(rowNotes);
        return version;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return -1;
    }
}

bool FSSyncDB::setVersion(int versionId, const std::string& status, const std::string& notes) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        m_db->ExecuteUpdate("DELETE FROM VERSION;");
        wxSQLite3StatementBuffer sql;
        sql.Format("INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (%d, '%q', '%q');", versionId,
                   status.c_str(), notes.c_str());
        m_db->ExecuteUpdate(sql);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

std::string FSSyncDB::getConfig(const std::string& key, const std::string& name,
                                const std::string& defaultValue) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return defaultValue;
    try {
        wxSQLite3Statement& query = prepared(SQL_SELECT_CONFIG);
        const ResetOnExit done(query);
        query.Bind(1, key.c_str());
        query.Bind(2, name.c_str());
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (!rows.NextRow())
            return defaultValue;
        return columnText(rows, "VALUE");
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return defaultValue;
    }
}

bool FSSyncDB::configExists(const std::string& key, const std::string& name) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        wxSQLite3Statement& query = prepared(SQL_SELECT_CONFIG);
        const ResetOnExit done(query);
        query.Bind(1, key.c_str());
        query.Bind(2, name.c_str());
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        return rows.NextRow();
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

void FSSyncDB::setConfig(const std::string& key, const std::string& name, const std::string& value) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return;
    try {
        const bool exists = configExists(key, name);
        wxSQLite3Statement& write = prepared(exists ? SQL_UPDATE_CONFIG : SQL_INSERT_CONFIG);
        write.Bind(1, key.c_str());
        write.Bind(2, name.c_str());
        write.Bind(3, value.c_str());
        write.ExecuteUpdate();
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
    }
}

void FSSyncDB::updateStats() {
    if (!connected())
        return;
    const std::uint64_t writes = m_rowWrites;
    // Each total keeps its previous value when its own query fails; the totals count as fresh
    // only once both queries have run, so that a later save refreshes them again instead of
    // adding its changes to a stale total.
    bool fresh = true;
    try {
        wxSQLite3ResultSet rows =
            m_db->ExecuteQuery("SELECT SUM(size) AS SIZEDATA FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;");
        if (rows.NextRow())
            totalSize = rows.GetInt64("SIZEDATA", 0).GetValue();
        else
            fresh = false;
    } catch (...) {
        fresh = false;
    }
    try {
        wxSQLite3ResultSet rows =
            m_db->ExecuteQuery("SELECT COUNT(*) AS NUMFILES FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;");
        if (rows.NextRow())
            numFiles = rows.GetInt64("NUMFILES", 0).GetValue();
        else
            fresh = false;
    } catch (...) {
        fresh = false;
    }
    if (fresh)
        m_rowWritesAtStats = writes;
}

void FSSyncDB::clearAll() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return;
    noteWrite(true);
    m_activityRows = -1;
    for (const char* sql : {"delete from ACTIVITY;", "delete from OBJECT;", "delete from CONFIG;"}) {
        try {
            m_db->ExecuteUpdate(sql);
        } catch (wxSQLite3Exception& e) {
            logSqlError(e);
        }
    }
}

// ---- object rows ----

void FSSyncDB::bindRecord(wxSQLite3Statement& statement, FSSyncRecord& record, const std::string& objId) {
    // Parameter numbers follow the update's column order; OBJID is the last.
    const std::string& parent = toDBPath(record.getParent());
    const std::string& fullPath = toDBPath(record.getFullPath());
    statement.Bind(1, static_cast<int>(record.getType()));
    statement.Bind(2, record.getName().c_str());
    statement.Bind(3, parent.c_str());
    statement.Bind(4, fullPath.c_str());
    statement.Bind(5, wxLongLong(record.getSize()));
    statement.Bind(6, wxLongLong(record.getModified()));
    statement.Bind(7, record.getAttribs().c_str());
    statement.Bind(8, record.getFlags().c_str());
    statement.Bind(9, record.getFriendly().c_str());
    statement.Bind(10, wxLongLong(record.updatedVersion));
    statement.Bind(11, record.updatedPeer.c_str());
    statement.Bind(12, wxLongLong(record.createdVersion));
    statement.Bind(13, record.createdPeer.c_str());
    statement.Bind(14, record.deleted == 1 ? 1 : 0);
    statement.Bind(15, objId.c_str());
}

bool FSSyncDB::addRecord(FSSyncRecord& record) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    return insertRow(record, record.objId.toString());
}

bool FSSyncDB::insertRow(FSSyncRecord& record, const std::string& objId) {
    try {
        wxSQLite3Statement& insert = prepared(SQL_INSERT_OBJECT);
        bindRecord(insert, record, objId);
        noteWrite(true);
        const int num = insert.ExecuteUpdate();
        poco_assert(num > 0);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e, "Exception in FSSyncRecordAdd ");
        return false;
    }
}

bool FSSyncDB::rewriteRow(FSSyncRecord& record, const std::string& objId, bool mustExist,
                          const char* failure) {
    try {
        wxSQLite3Statement& update = prepared(SQL_UPDATE_OBJECT);
        bindRecord(update, record, objId);
        noteWrite(true);
        const int num = update.ExecuteUpdate();
        if (mustExist) {
            poco_assert(num > 0);
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e, failure);
        return false;
    }
}

bool FSSyncDB::updateRecord(FSSyncRecord& record) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    return rewriteRow(record, record.objId.toString(), true, "Exception in FSSyncRecordUpdate ");
}

bool FSSyncDB::deleteRecord(FSSyncRecord& record, bool purge) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (purge)
        return true;
    if (!connected())
        return false;
    return rewriteRow(record, record.objId.toString(), false, "Exception in FSSyncRecordDelete ");
}

bool FSSyncDB::recordExists(const Poco::UUID& id) {
    return rowExists(id.toString(), nullptr);
}

bool FSSyncDB::rowExists(const std::string& text, RowShare* share) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        wxSQLite3Statement& query = prepared(SQL_OBJECT_EXISTS);
        const ResetOnExit done(query);
        query.Bind(1, text.c_str());
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (!rows.NextRow())
            return false;
        if (share) {
            if (m_shareColumns[0] < 0) {
                m_shareColumns[0] = rows.FindColumnIndex("TYPE");
                m_shareColumns[1] = rows.FindColumnIndex("SIZE");
                m_shareColumns[2] = rows.FindColumnIndex("ISDELETED");
            }
            const int type = m_shareColumns[0], size = m_shareColumns[1], deleted = m_shareColumns[2];
            // The totals' queries compare TYPE and ISDELETED as numbers; anything but integers
            // (or a size that is neither an integer nor NULL) only they can judge.
            share->known =
                rows.GetColumnType(type) == WXSQLITE_INTEGER &&
                rows.GetColumnType(deleted) == WXSQLITE_INTEGER &&
                (rows.GetColumnType(size) == WXSQLITE_INTEGER || rows.GetColumnType(size) == WXSQLITE_NULL);
            const bool counted = share->known && rows.GetInt64(deleted, 0).GetValue() == 0 &&
                                 rows.GetInt64(type, 0).GetValue() == 1;
            share->size = counted ? rows.GetInt64(size, 0).GetValue() : 0;
            share->files = counted ? 1 : 0;
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

// Runs an OBJECT "select *" and hands each row's record to the sink; false on an SQL error
// (logged). The caller holds the lock.
template <class Sink> void FSSyncDB::queryRecords(const char* sql, Sink&& sink) {
    wxSQLite3ResultSet rows = m_db->ExecuteQuery(sql);
    const ObjectColumns columns(rows);
    while (rows.NextRow())
        sink(readRecord(rows, columns));
}

FSSyncRecordPtr FSSyncDB::getRecordByPath(const std::string& path) {
    return firstRecordOf(SQL_OBJECT_BY_PATH, toDBPath(path));
}

FSSyncRecordPtr FSSyncDB::getRecordById(const Poco::UUID& id) {
    return firstRecordOf(SQL_OBJECT_EXISTS, id.toString());
}

FSSyncRecordPtr FSSyncDB::firstRecordOf(const char* sql, const std::string& value) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    FSSyncRecordPtr found;
    if (!connected())
        return found;
    try {
        wxSQLite3Statement& query = prepared(sql);
        const ResetOnExit done(query);
        query.Bind(1, value.c_str());
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (rows.NextRow())
            found = readRecord(rows, ObjectColumns(rows));
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        found.reset();
    }
    return found;
}

void FSSyncDB::findRecords(const std::string& text, FSSyncRecordList& records) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return;
    try {
        wxSQLite3StatementBuffer sql;
        sql.Format("select * FROM OBJECT WHERE ISDELETED='0' AND FULLPATH LIKE '%%%q%%';",
                   toDBPath(text).c_str());
        queryRecords(sql, [&records](const FSSyncRecordPtr& record) { records.push_back(record); });
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
    }
}

void FSSyncDB::getChildRecords(const std::string& parentPath, FSSyncRecordList& records) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return;
    try {
        wxSQLite3StatementBuffer sql;
        sql.Format("select * FROM OBJECT WHERE ISDELETED='0' AND PARENT='%q';", toDBPath(parentPath).c_str());
        queryRecords(sql, [&records](const FSSyncRecordPtr& record) { records.push_back(record); });
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
    }
}

// ---- the record store ----

bool FSSyncDB::saveStatusSet(const std::string& statusSet) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Every save writes the status set; only a different text changes what a load gives.
    if (connected() && getConfig("FSSYNC", "STATUSSET", "") != statusSet)
        noteWrite(false);
    setConfig("FSSYNC", "STATUSSET", statusSet);
    return true;
}

bool FSSyncDB::loadStatusSet(std::string& statusSet) {
    statusSet = getConfig("FSSYNC", "STATUSSET", "");
    return true;
}

bool FSSyncDB::loadStoreWithoutRecords(const std::string& peer, Quillo::DataSyncStore& store) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    std::string statusSet;
    loadStatusSet(statusSet);
    store.setStoreName("FSDATASTORE");
    store.setSyncStatusSet(Quillo::DataSyncStatusSet(statusSet));
    store.setPeer(peer);
    return true;
}

std::int64_t FSSyncDB::countObjects() {
    wxSQLite3Statement& count = prepared(SQL_COUNT_OBJECTS);
    const ResetOnExit done(count);
    wxSQLite3ResultSet rows = count.ExecuteQuery();
    return rows.NextRow() ? std::max<std::int64_t>(0, columnInt64(rows, 0)) : 0;
}

bool FSSyncDB::loadObjectIndex(const std::string& peer, Quillo::DataSyncStore& store, ObjectIndex& index) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    index.clear();
    if (!connected())
        return false;
    loadStoreWithoutRecords(peer, store);
    try {
        index.reserve(static_cast<std::size_t>(countObjects()));
        wxSQLite3Statement& query = prepared(SQL_SELECT_OBJECT_FACTS);
        const ResetOnExit done(query);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        std::string parent;
        while (rows.NextRow()) {
            const Poco::UUID id = readObjectId(rows, 0); // a malformed id throws to the caller
            const bool deleted = rows.GetInt(6, 0) != 0;
            int parentLength = 0;
            const unsigned char* parentBytes = deleted ? nullptr : rows.GetBlob(3, parentLength);
            if (parentBytes && parentLength > 0)
                parent.assign(reinterpret_cast<const char*>(parentBytes),
                              static_cast<std::size_t>(parentLength));
            else
                parent.clear();
            int nameLength = 0;
            const unsigned char* name = rows.GetBlob(2, nameLength);
            index.add(id, readType(rows, 1), deleted, columnInt64(rows, 4), columnInt64(rows, 5),
                      fromDBPath(parent), name ? reinterpret_cast<const char*>(name) : "",
                      name && nameLength > 0 ? static_cast<std::size_t>(nameLength) : 0);
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        index.clear();
        return false;
    }
}

// Loads the rows that `keep` (given a row's updated peer and version) takes into a fresh store,
// after setting its name, status set and peer.
template <class Keep>
bool FSSyncDB::loadRecordsWhere(const std::string& peer, Quillo::DataSyncStore& store, Keep&& keep) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    loadStoreWithoutRecords(peer, store);
    try {
        wxSQLite3Statement& query = prepared(SQL_SELECT_OBJECTS);
        const ResetOnExit done(query);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        const ObjectColumns columns(rows);
        // Only the versions are read of a row that is not kept: no record is built for it.
        while (rows.NextRow()) {
            if (!keep(columnText(rows, columns.updatedPeer), columnInt64(rows, columns.updatedVersion)))
                continue;
            store.insert(readRecord(rows, columns));
            ++m_recordsLoaded;
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

bool FSSyncDB::loadDataStore(const std::string& peer, Quillo::DataSyncStore& store) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    loadStoreWithoutRecords(peer, store);
    try {
        store.reserve(store.size() + static_cast<std::size_t>(countObjects()));
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
    return loadRecordsWhere(peer, store, [](const std::string&, std::int64_t) { return true; });
}

bool FSSyncDB::loadRecordsUnknownTo(const std::string& peer, const Quillo::DataSyncStatusSet& other,
                                    Quillo::DataSyncStore& store) {
    return loadRecordsWhere(peer, store, [&other](const std::string& updatedPeer, std::int64_t version) {
        return !other.knows(updatedPeer, version);
    });
}

bool FSSyncDB::loadNewestVersions(std::map<std::string, std::int64_t>& newest) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    newest.clear();
    if (!connected())
        return false;
    try {
        wxSQLite3Statement& query = prepared(SQL_NEWEST_VERSIONS);
        const ResetOnExit done(query);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        while (rows.NextRow()) {
            // A NULL peer reads as the empty text, as in a record, and may share it with "".
            std::int64_t& version = newest[columnText(rows, 0)];
            version = std::max(version, columnInt64(rows, 1));
        }
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        newest.clear();
        return false;
    }
}

bool FSSyncDB::saveDataStore(Quillo::DataSyncStore& store, std::uint32_t& count) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    Poco::Logger& log = syncLogger();
    log.trace("SyncServerDB saveDataStore start");
    std::uint32_t handled = 0;
    bool inTransaction = false;
    // The totals move by what this save changes, row by row, as long as they were up to date
    // and nobody else writes; otherwise their queries count everything again.
    checkOtherWriters();
    bool exact = m_rowWrites == m_rowWritesAtStats;
    std::int64_t sizeChange = 0, filesChange = 0;
    try {
        m_db->Begin();
        inTransaction = true;
        for (const auto& entry : store.getDirtyRecords()) {
            const FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(entry.second);
            poco_assert(record); // the store holds only file-system records
            // Each row operation logs its own SQL error, so one bad row does not stop the save.
            const std::string objId = record->objId.toString();
            RowShare before;
            bool written = false;
            if (!rowExists(objId, &before)) {
                if (log.trace())
                    log.trace("FSSyncDB Add: " + record->getFullPath());
                written = insertRow(*record, objId);
            } else if (record->deleted == 1) {
                if (log.trace())
                    log.trace("FSSyncDB Delete: " + record->getFullPath());
                written = rewriteRow(*record, objId, false, "Exception in FSSyncRecordDelete ");
            } else {
                if (log.trace())
                    log.trace("FSSyncDB Update: " + record->getFullPath());
                written = rewriteRow(*record, objId, true, "Exception in FSSyncRecordUpdate ");
            }
            // The row as written: its type and deletion flag are bound as integers.
            exact = exact && written && before.known;
            if (record->deleted != 1 && record->getType() == 1) {
                sizeChange += record->getSize();
                filesChange += 1;
            }
            sizeChange -= before.size;
            filesChange -= before.files;
            ++handled;
        }
        store.clearDirtyRecords();
        saveStatusSet(store.getSyncStatusSet().toString());
        m_db->Commit();
        inTransaction = false;
    } catch (wxSQLite3Exception& e) {
        if (inTransaction) {
            try {
                m_db->Rollback();
            } catch (wxSQLite3Exception&) {
            }
        }
        logSqlError(e, "Exception in DataStoreSave ");
        return false;
    } catch (...) {
        // A broken invariant must not leave the connection inside an open transaction.
        if (inTransaction) {
            try {
                m_db->Rollback();
            } catch (wxSQLite3Exception&) {
            }
        }
        throw;
    }
    count = handled;
    // The totals only move with object rows, whoever wrote them.
    const std::uint64_t ownWrites = m_rowWrites;
    checkOtherWriters();
    if (m_rowWrites != m_rowWritesAtStats) {
        if (exact && m_rowWrites == ownWrites) {
            totalSize += sizeChange;
            numFiles += filesChange;
            m_rowWritesAtStats = m_rowWrites;
        } else {
            updateStats();
        }
    }
    log.trace("FSSyncDB saveDataStore DONE OK with " + std::to_string(count));
    return true;
}

bool FSSyncDB::clearDataStore(Quillo::DataSyncStore& /*store*/) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        noteWrite(true);
        m_db->ExecuteUpdate("DELETE FROM OBJECT;");
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
    saveStatusSet("");
    return true;
}

// ---- activity log ----

// The number of rows, counted once and then kept up to date by this connection's own inserts
// and trims; anything else that removes rows, or another connection's commit, makes it be
// counted again. The caller holds the lock and catches the SQL wrapper's errors.
std::int64_t FSSyncDB::activityRowCount() {
    if (m_activityRows < 0) {
        wxSQLite3Statement& count = prepared(SQL_COUNT_ACTIVITIES);
        const ResetOnExit done(count);
        wxSQLite3ResultSet rows = count.ExecuteQuery();
        m_activityRows = rows.NextRow() ? rows.GetInt64(0, 0).GetValue() : 0;
    }
    return m_activityRows;
}

// Deletes the rows older than the 1001st newest, which leaves the newest 1001 (after the
// 2001st insert the rows older than the 1001st oldest, and a log of any size comes down to the
// same). Rows of the same second count in the order they were inserted, so that a batch of
// entries sharing one date is trimmed like any other.
void FSSyncDB::trimActivities() {
    // The cutoff by order of insertion is the one by date too when no row on either side of it
    // is dated the other way (the log of a clock that never went back); else the rows are sorted.
    std::string cutoffDate;
    std::int64_t cutoffId = 0;
    bool inOrder = false;
    {
        wxSQLite3Statement& query = prepared(SQL_ACTIVITY_CUTOFF_BY_ID);
        const ResetOnExit done(query);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (rows.NextRow()) {
            cutoffDate = columnText(rows, 0);
            cutoffId = rows.GetInt64(1, 0).GetValue();
        }
    }
    {
        wxSQLite3Statement& check = prepared(SQL_ACTIVITY_DATES_OUT_OF_ORDER);
        const ResetOnExit done(check);
        check.Bind(1, cutoffDate.c_str());
        check.Bind(2, wxLongLong(cutoffId));
        wxSQLite3ResultSet rows = check.ExecuteQuery();
        inOrder = rows.NextRow() && rows.GetInt(0, 1) == 0;
    }
    if (!inOrder) {
        cutoffDate.clear();
        cutoffId = 0;
        wxSQLite3Statement& query = prepared(SQL_ACTIVITY_CUTOFF);
        const ResetOnExit done(query);
        wxSQLite3ResultSet rows = query.ExecuteQuery();
        if (rows.NextRow()) {
            cutoffDate = columnText(rows, 0);
            cutoffId = rows.GetInt64(1, 0).GetValue();
        }
    }
    const std::int64_t known = m_activityRows;
    m_activityRows = -1; // until the delete is known to have run
    int removed = 0;
    if (inOrder) {
        wxSQLite3Statement& trim = prepared(SQL_TRIM_ACTIVITIES_BY_ID);
        trim.Bind(1, wxLongLong(cutoffId));
        removed = trim.ExecuteUpdate();
    } else {
        wxSQLite3Statement& trim = prepared(SQL_TRIM_ACTIVITIES);
        trim.Bind(1, cutoffDate.c_str());
        trim.Bind(2, wxLongLong(cutoffId));
        removed = trim.ExecuteUpdate();
    }
    if (known >= 0)
        m_activityRows = known - removed;
}

// One entry's insert, its row id and the trim; the caller holds the lock and has checked the table.
bool FSSyncDB::insertActivity(const FSActivityPtr& activity) {
    // A batch's entries mostly share their second: its text is formatted once.
    const std::int64_t second = activity->date.utcTime() / 10000000; // 100 ns units since 1582
    if (m_activityDateText.empty() || second != m_activityDateSecond) {
        m_activityDateText =
            Poco::DateTimeFormatter::format(activity->date, Poco::DateTimeFormat::SORTABLE_FORMAT);
        m_activityDateSecond = second;
    }
    const std::string& date = m_activityDateText;
    const std::string fullPath = toDBPath(activity->fullPath);
    const std::int64_t before = activityRowCount();
    m_activityRows = -1; // until the insert is known to have run
    wxSQLite3Statement& insert = prepared(SQL_INSERT_ACTIVITY);
    insert.Bind(1, date.c_str());
    insert.Bind(2, static_cast<int>(activity->level));
    insert.Bind(3, static_cast<int>(activity->type));
    insert.Bind(4, activity->message.c_str());
    insert.Bind(5, fullPath.c_str());
    insert.Bind(6, activity->friendlyName.c_str());
    const int num = insert.ExecuteUpdate();
    m_activityRows = before + num;
    activity->itemId = static_cast<std::int32_t>(m_db->GetLastRowId().GetValue());

    if (activityRowCount() > ACTIVITY_ROWS_MAX)
        trimActivities();
    return num == 1;
}

bool FSSyncDB::addActivity(const FSActivityPtr& activity) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected() || !activity)
        return false;
    // Entries kept from a batch that could not be committed go first, in one transaction with
    // this one.
    if (!m_pendingActivities.empty())
        return addActivities(FSActivityList{activity});
    try {
        if (!m_db->TableExists("ACTIVITY", ""))
            return false;
        checkOtherWriters(); // rows another connection added or removed are counted again
        return insertActivity(activity);
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

bool FSSyncDB::addActivities(const FSActivityList& activities) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        if (!m_db->TableExists("ACTIVITY", ""))
            return false;
        checkOtherWriters(); // rows another connection added or removed are counted again
        // One commit (and one sync to disk) for the batch instead of one per entry.
        m_db->Begin();
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
    FSActivityList batch;
    batch.swap(m_pendingActivities);
    const std::size_t kept = batch.size();
    batch.insert(batch.end(), activities.begin(), activities.end());
    bool stored = true;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const FSActivityPtr& activity = batch[i];
        try {
            // As with single inserts, a failing entry is logged and the others are still stored.
            // The result speaks of the caller's entries, not of the kept ones.
            if ((!activity || !insertActivity(activity)) && i >= kept)
                stored = false;
        } catch (wxSQLite3Exception& e) {
            logSqlError(e);
            if (i >= kept)
                stored = false;
        }
    }
    try {
        // A failure that ended the transaction already leaves nothing to commit.
        if (!m_db->GetAutoCommit())
            m_db->Commit();
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        try {
            m_db->Rollback();
        } catch (wxSQLite3Exception&) {
        }
        m_activityRows = -1;
        keepForNextSave(batch);
        return false;
    }
    return stored;
}

// Entries of a batch whose commit failed are kept, without their row ids, to be stored before
// the next entries; at most as many as the log holds, the newest.
void FSSyncDB::keepForNextSave(const FSActivityList& batch) {
    for (const FSActivityPtr& activity : batch) {
        if (!activity)
            continue;
        activity->itemId = 0;
        m_pendingActivities.push_back(activity);
    }
    const std::size_t most = static_cast<std::size_t>(ACTIVITY_ROWS_MAX);
    if (m_pendingActivities.size() > most)
        m_pendingActivities.erase(m_pendingActivities.begin(),
                                  m_pendingActivities.end() - static_cast<std::ptrdiff_t>(most));
}

void FSSyncDB::readActivities(wxSQLite3ResultSet& rows, FSActivityList& activities) {
    const int itemId = rows.FindColumnIndex("ITEMID");
    const int date = rows.FindColumnIndex("DATE");
    const int level = rows.FindColumnIndex("LEVEL");
    const int type = rows.FindColumnIndex("TYPE");
    const int message = rows.FindColumnIndex("MESSAGE");
    const int fullPath = rows.FindColumnIndex("FULLPATH");
    const int friendly = rows.FindColumnIndex("FRIENDLY");
    while (rows.NextRow()) {
        activities.push_back(boost::make_shared<FSActivity>(
            rows.GetInt(itemId, 0), rows.GetInt(level, 0), rows.GetInt(type, 0), columnText(rows, message),
            fromDBPath(columnText(rows, fullPath)), columnText(rows, date), columnText(rows, friendly)));
    }
}

bool FSSyncDB::getActivities(FSActivityList& activities) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        wxSQLite3ResultSet rows =
            m_db->ExecuteQuery("select * from ACTIVITY ORDER BY DATE DESC LIMIT 0,500;");
        readActivities(rows, activities);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

bool FSSyncDB::clearActivities() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    m_activityRows = -1;
    m_pendingActivities.clear();
    try {
        m_db->ExecuteUpdate("delete from ACTIVITY;");
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
    }
    return true;
}

bool FSSyncDB::deleteActivity(int itemId) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    m_activityRows = -1;
    try {
        wxSQLite3StatementBuffer sql;
        sql.Format("delete from ACTIVITY where ITEMID=%d;", itemId);
        m_db->ExecuteUpdate(sql);
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
    }
    return true;
}

// One page of the log, newest first, and the number of rows the filter selects. The caller
// holds the lock.
bool FSSyncDB::queryActivityPage(const std::string& filter, int offset, int count, int& total,
                                 FSActivityList& activities) {
    try {
        wxSQLite3StatementBuffer countSql;
        countSql.Format("select COUNT(*) FROM ACTIVITY %q;", filter.c_str());
        total = m_db->ExecuteScalar(countSql);

        const std::string limit =
            "LIMIT " + std::to_string(offset) + ", " + std::to_string(count < 1 ? -1 : count);
        wxSQLite3StatementBuffer sql;
        sql.Format("select * FROM ACTIVITY %q ORDER BY DATE DESC %q;", filter.c_str(), limit.c_str());
        wxSQLite3ResultSet rows = m_db->ExecuteQuery(sql);
        readActivities(rows, activities);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
}

std::string FSSyncDB::getActivitiesXml(int level, int offset, int count) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return EMPTY_ACTIVITIES_XML;
    const std::string filter = level != -1 ? " WHERE LEVEL=" + std::to_string(level) : std::string();
    int total = 0;
    FSActivityList activities;
    if (!queryActivityPage(filter, offset, count, total, activities))
        return EMPTY_ACTIVITIES_XML;

    std::ostringstream xml;
    xml << "<activities>"
        << "<meta> <total>" << total << "</total></meta>";
    const Poco::DateTime now;
    for (const FSActivityPtr& activity : activities) {
        const Poco::Timespan age = now - activity->date;
        if (age.days() > 7)
            break;
        xml << "<activity>"
            << "<elapsed>" << Quillo::Util::readableTimeSpan(age.totalSeconds()) << "</elapsed>"
            << "<type>" << activity->type << "</type>"
            << "<level>" << activity->level << "</level>"
            << "<id>" << activity->itemId << "</id>"
            << "<message>" << Util::xmlEscape(activity->message) << "</message>"
            << "</activity>";
    }
    xml << "</activities>";
    return xml.str();
}

std::string FSSyncDB::getActivityReportXml(int filter, int offset, int count) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return EMPTY_ACTIVITIES_XML;
    // The filter selects one kind of event, as the report's labels do.
    const std::string condition = filter != -1 ? " WHERE TYPE=" + std::to_string(filter) : std::string();
    int total = 0;
    FSActivityList activities;
    if (!queryActivityPage(condition, offset, count, total, activities))
        return EMPTY_ACTIVITIES_XML;

    std::ostringstream xml;
    xml << "<activities>"
        << "<meta> <total>" << total << "</total></meta>";
    for (const FSActivityPtr& activity : activities) {
        xml << "<activity>"
            << "<when>" << Quillo::Util::localTimeStrFromUTCTime(activity->date) << "</when>"
            << "<type>" << activityTypeLabel(activity->type) << "</type>"
            << "<level>" << activity->level << "</level>"
            << "<id>" << activity->itemId << "</id>"
            << "<message>" << Util::xmlEscape(activity->message) << "</message>"
            << "<path>" << Util::xmlEscape(activity->fullPath) << "</path>"
            << "<who>" << Util::xmlEscape(activity->friendlyName) << "</who>"
            << "</activity>";
    }
    xml << "</activities>";
    return xml.str();
}

// ---- path forms ----

std::string toWindowsPath(const std::string& path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string toUnixPath(const std::string& path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

} // namespace Sync
} // namespace Quillo
