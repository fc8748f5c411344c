#pragma once

#include "store/FSSyncDB.h"
#include "tests/store/StoreTestSupport.h"

#include <wx/wxsqlite3.h>

#include <string>

namespace StoreTest {

// A second, plain connection to the same file, to set up or inspect what the class under test
// cannot (foreign schemas, dropped tables, raw column values).
class RawDB {
public:
    explicit RawDB(const std::string& file) { m_db.Open(wxString::FromUTF8(file.c_str())); }
    ~RawDB() { m_db.Close(); }
    void exec(const std::string& sql) { m_db.ExecuteUpdate(sql.c_str()); }
    int scalar(const std::string& sql) { return m_db.ExecuteScalar(sql.c_str()); }
    std::string text(const std::string& sql) {
        wxSQLite3ResultSet rows = m_db.ExecuteQuery(sql.c_str());
        if (!rows.NextRow())
            return "<no row>";
        int length = 0;
        const unsigned char* bytes = rows.GetBlob(0, length);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
    }
    bool tableExists(const std::string& table) { return m_db.TableExists(wxString::FromUTF8(table.c_str())); }

private:
    wxSQLite3Database m_db;
};

// The database under test, with the disk syncs of SQLite's commits turned off: the bulk tests
// make thousands of one-row transactions, and none of them is about durability.
class TestDB : public Quillo::Sync::FSSyncDB {
public:
    void skipDiskSync() {
        if (m_db)
            m_db->ExecuteUpdate("PRAGMA synchronous=OFF;");
    }
    // For statements that must fail where the file itself gives no way to make them fail. The
    // authorizer must outlive the connection.
    void setAuthorizer(wxSQLite3Authorizer& authorizer) { m_db->SetAuthorizer(authorizer); }
    void setBusyTimeout(int ms) { m_db->SetBusyTimeout(ms); }
};

// Refuses the statements that call one SQL function, while `refuse` is set.
class FunctionRefusal : public wxSQLite3Authorizer {
public:
    explicit FunctionRefusal(const std::string& function) : m_function(function) {}
    wxAuthorizationResult Authorize(wxAuthorizationCode type, const wxString&, const wxString& arg2,
                                    const wxString&, const wxString&, const wxString&) override {
        if (refuse && type == SQLITE_FUNCTION && arg2.Lower() == wxString::FromUTF8(m_function.c_str()))
            return SQLITE_DENY;
        return SQLITE_OK;
    }
    bool refuse = true;

private:
    std::string m_function;
};

// An opened database in its own temp folder, with the "Sync" logger captured.
class DBFixture {
public:
    DBFixture() : log("Sync"), file(dir.file("syncclient.db")) {
        opened = db.openDB(file, "");
        db.skipDiskSync();
    }
    ~DBFixture() { db.closeDB(); }

    TempDir dir;
    LogCapture log;
    std::string file;
    TestDB db;
    bool opened = false;
};

} // namespace StoreTest
