#pragma once

#include <Poco/Mutex.h>
#include <wx/string.h>
#include <wx/wxsqlite3.h>

#include <memory>
#include <string>

namespace Quillo {

// Owner of one SQLite connection through wxSQLite3, with a recursive lock that a subclass holds for
// each whole operation. openDB opens or creates the file and then calls createTables().
class SqliteDB {
public:
    SqliteDB();
    virtual ~SqliteDB();

    // Opens (creating when missing) the database file. `key` is an encryption key; only the empty
    // key is supported. Returns false when the file cannot be opened; the result of createTables()
    // is returned otherwise (the connection stays open either way once the file opened).
    bool openDB(const std::string& file, const std::string& key);
    void closeDB();
    bool isOpen() const;

    // Text conversion between the library's UTF-8 strings and wxSQLite3's wxString; use these for
    // every value that goes into or comes out of a statement.
    static std::string toStd(const wxString& text);
    static wxString toWx(const std::string& text);

protected:
    // Table set-up, called once the file is open. Runs with the lock held.
    virtual bool createTables() = 0;
    // Called with the lock held before the connection closes, to let go of prepared statements.
    // A subclass whose statements outlive it must release them in its own destructor.
    virtual void beforeClose() {}

    // Null until openDB succeeded and after closeDB.
    std::unique_ptr<wxSQLite3Database> m_db;
    mutable Poco::Mutex m_mutex; // recursive
};

} // namespace Quillo
