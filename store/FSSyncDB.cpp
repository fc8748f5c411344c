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

FSSyncRecordPtr readRecord(wxSQLite3ResultSet& rows, const ObjectColumns& c) {
    const Poco::UUID id(columnText(rows, c.objId)); // a malformed id throws to the caller
    const Quillo::DataSyncRecord base(id, columnInt64(rows, c.updatedVersion),
                                      columnText(rows, c.updatedPeer), columnInt64(rows, c.createdVersion),
                                      columnText(rows, c.createdPeer),
                                      rows.GetInt(c.isDeleted, 0) != 0 ? 1 : 0);
    // TYPE is read as text and converted by its leading digits, as older rows may hold any text.
    const std::int32_t type = std::atoi(columnText(rows, c.type).c_str());
    return boost::make_shared<FSSyncRecord>(
        base, type, columnText(rows, c.name), fromDBPath(columnText(rows, c.parent)),
        fromDBPath(columnText(rows, c.fullPath)), columnInt64(rows, c.size), columnInt64(rows, c.modified),
        columnText(rows, c.attribs), columnText(rows, c.flags), columnText(rows, c.friendly));
}

} // namespace

FSSyncDB::FSSyncDB() = default;

FSSyncDB::~FSSyncDB() = default;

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
    if (checkVersion() != 1)
        return false;
    updateStats();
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
        wxSQLite3StatementBuffer sql;
        sql.Format("select * from CONFIG where KEY='%q' and NAME='%q';", key.c_str(), name.c_str());
        wxSQLite3ResultSet rows = m_db->ExecuteQuery(sql);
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
        wxSQLite3StatementBuffer sql;
        sql.Format("select * from CONFIG where KEY = '%q' and NAME = '%q';", key.c_str(), name.c_str());
        wxSQLite3ResultSet rows = m_db->ExecuteQuery(sql);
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
        wxSQLite3StatementBuffer sql;
        if (configExists(key, name))
            sql.Format("update CONFIG set VALUE='%q' where KEY='%q' and NAME='%q';", value.c_str(),
                       key.c_str(), name.c_str());
        else
            sql.Format("insert into CONFIG (KEY, NAME, VALUE) values ('%q', '%q', '%q');", key.c_str(),
                       name.c_str(), value.c_str());
        m_db->ExecuteUpdate(sql);
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
    }
}

void FSSyncDB::updateStats() {
    if (!connected())
        return;
    // Each total keeps its previous value when its own query fails.
    try {
        wxSQLite3ResultSet rows =
            m_db->ExecuteQuery("SELECT SUM(size) AS SIZEDATA FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;");
        if (rows.NextRow())
            totalSize = rows.GetInt64("SIZEDATA", 0).GetValue();
    } catch (...) {
    }
    try {
        wxSQLite3ResultSet rows =
            m_db->ExecuteQuery("SELECT COUNT(*) AS NUMFILES FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;");
        if (rows.NextRow())
            numFiles = rows.GetInt64("NUMFILES", 0).GetValue();
    } catch (...) {
    }
}

void FSSyncDB::clearAll() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return;
    for (const char* sql : {"delete from ACTIVITY;", "delete from OBJECT;", "delete from CONFIG;"}) {
        try {
            m_db->ExecuteUpdate(sql);
        } catch (wxSQLite3Exception& e) {
            logSqlError(e);
        }
    }
}

// ---- object rows ----

bool FSSyncDB::addRecord(FSSyncRecord& record) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        wxSQLite3StatementBuffer sql;
        sql.Format(
            "insert into OBJECT (OBJID, TYPE, NAME, PARENT, FULLPATH, SIZE, MODIFIED, ATTRIBS, FLAGS, "
            "FRIENDLY, UPDATEDVERSION, UPDATEDPEER, CREATEDVERSION, CREATEDPEER, ISDELETED) values ('%q', "
            "'%d', '%q', '%q', '%q', '%lld', '%lld', '%q', '%q', '%q', '%lld', '%q', '%lld', '%q', '%d');",
            record.objId.toString().c_str(), static_cast<int>(record.getType()), record.getName().c_str(),
            toDBPath(record.getParent()).c_str(), toDBPath(record.getFullPath()).c_str(),
            static_cast<long long>(record.getSize()), static_cast<long long>(record.getModified()),
            record.getAttribs().c_str(), record.getFlags().c_str(), record.getFriendly().c_str(),
            static_cast<long long>(record.updatedVersion), record.updatedPeer.c_str(),
            static_cast<long long>(record.createdVersion), record.createdPeer.c_str(),
            record.deleted == 1 ? 1 : 0);
        const int num = m_db->ExecuteUpdate(sql);
        poco_assert(num > 0);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e, "Exception in FSSyncRecordAdd ");
        return false;
    }
}

int FSSyncDB::rewriteRecord(FSSyncRecord& record) {
    wxSQLite3StatementBuffer sql;
    sql.Format(
        "update OBJECT set TYPE='%d', NAME='%q', PARENT='%q', FULLPATH='%q', SIZE='%lld', MODIFIED='%lld', "
        "ATTRIBS='%q', FLAGS='%q', FRIENDLY='%q', UPDATEDVERSION='%lld', UPDATEDPEER='%q', "
        "CREATEDVERSION='%lld', CREATEDPEER='%q', ISDELETED='%d' where OBJID='%q';",
        static_cast<int>(record.getType()), record.getName().c_str(), toDBPath(record.getParent()).c_str(),
        toDBPath(record.getFullPath()).c_str(), static_cast<long long>(record.getSize()),
        static_cast<long long>(record.getModified()), record.getAttribs().c_str(), record.getFlags().c_str(),
        record.getFriendly().c_str(), static_cast<long long>(record.updatedVersion),
        record.updatedPeer.c_str(), static_cast<long long>(record.createdVersion), record.createdPeer.c_str(),
        record.deleted == 1 ? 1 : 0, record.objId.toString().c_str());
    return m_db->ExecuteUpdate(sql);
}

bool FSSyncDB::updateRecord(FSSyncRecord& record) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        const int num = rewriteRecord(record);
        poco_assert(num > 0);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e, "Exception in FSSyncRecordUpdate ");
        return false;
    }
}

bool FSSyncDB::deleteRecord(FSSyncRecord& record, bool purge) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (purge)
        return true;
    if (!connected())
        return false;
    try {
        rewriteRecord(record);
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e, "Exception in FSSyncRecordDelete ");
        return false;
    }
}

bool FSSyncDB::recordExists(const Poco::UUID& id) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        wxSQLite3StatementBuffer sql;
        sql.Format("select * FROM OBJECT where OBJID = '%q'", id.toString().c_str());
        wxSQLite3ResultSet rows = m_db->ExecuteQuery(sql);
        return rows.NextRow();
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
    Poco::Mutex::ScopedLock lock(m_mutex);
    FSSyncRecordPtr found;
    if (!connected())
        return found;
    try {
        wxSQLite3StatementBuffer sql;
        sql.Format("select * FROM OBJECT WHERE FULLPATH='%q';", toDBPath(path).c_str());
        wxSQLite3ResultSet rows = m_db->ExecuteQuery(sql);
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
    setConfig("FSSYNC", "STATUSSET", statusSet);
    return true;
}

bool FSSyncDB::loadStatusSet(std::string& statusSet) {
    statusSet = getConfig("FSSYNC", "STATUSSET", "");
    return true;
}

bool FSSyncDB::loadDataStore(const std::string& peer, Quillo::DataSyncStore& store) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    std::string statusSet;
    loadStatusSet(statusSet);
    store.setStoreName("FSDATASTORE");
    store.setSyncStatusSet(Quillo::DataSyncStatusSet(statusSet));
    store.setPeer(peer);
    try {
        queryRecords("select * FROM OBJECT;",
                     [&store](const FSSyncRecordPtr& record) { store.insert(record); });
        return true;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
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
    try {
        m_db->Begin();
        inTransaction = true;
        for (const auto& entry : store.getDirtyRecords()) {
            const FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(entry.second);
            poco_assert(record); // the store holds only file-system records
            // Each row operation logs its own SQL error, so one bad row does not stop the save.
            if (!recordExists(record->objId)) {
                if (log.trace())
                    log.trace("FSSyncDB Add: " + record->getFullPath());
                addRecord(*record);
            } else if (record->deleted == 1) {
                if (log.trace())
                    log.trace("FSSyncDB Delete: " + record->getFullPath());
                deleteRecord(*record, false);
            } else {
                if (log.trace())
                    log.trace("FSSyncDB Update: " + record->getFullPath());
                updateRecord(*record);
            }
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
    updateStats();
    log.trace("FSSyncDB saveDataStore DONE OK with " + std::to_string(count));
    return true;
}

bool FSSyncDB::clearDataStore(Quillo::DataSyncStore& /*store*/) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected())
        return false;
    try {
        m_db->ExecuteUpdate("DELETE FROM OBJECT;");
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
    saveStatusSet("");
    return true;
}

// ---- activity log ----

bool FSSyncDB::addActivity(const FSActivityPtr& activity) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!connected() || !activity)
        return false;
    try {
        if (!m_db->TableExists("ACTIVITY", ""))
            return false;
        const std::string date =
            Poco::DateTimeFormatter::format(activity->date, Poco::DateTimeFormat::SORTABLE_FORMAT);
        wxSQLite3StatementBuffer sql;
        sql.Format(
            "insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values ('%q', %d, %d, "
            "'%q', '%q', '%q');",
            date.c_str(), static_cast<int>(activity->level), static_cast<int>(activity->type),
            activity->message.c_str(), toDBPath(activity->fullPath).c_str(), activity->friendlyName.c_str());
        const int num = m_db->ExecuteUpdate(sql);
        activity->itemId = static_cast<std::int32_t>(m_db->GetLastRowId().GetValue());

        if (m_db->ExecuteScalar("select COUNT(*) FROM ACTIVITY;") > 2000) {
            std::string cutoff;
            {
                wxSQLite3ResultSet rows =
                    m_db->ExecuteQuery("select * from ACTIVITY ORDER BY DATE ASC LIMIT 1000,1;");
                if (rows.NextRow())
                    cutoff = columnText(rows, "DATE");
            }
            wxSQLite3StatementBuffer trim;
            trim.Format("delete from ACTIVITY where DATE < '%q'", cutoff.c_str());
            m_db->ExecuteUpdate(trim);
        }
        return num == 1;
    } catch (wxSQLite3Exception& e) {
        logSqlError(e);
        return false;
    }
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
