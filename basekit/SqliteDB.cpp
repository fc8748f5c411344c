/*
 * Opens and closes the wxSQLite3 connection under the recursive mutex: openDB first closes any
 * earlier connection, keeps the new one only after a schema read succeeds, then runs the
 * subclass's createTables and turns its exceptions into false; closeDB calls beforeClose before
 * closing, and the destructor closes too.
 */
#include "basekit/SqliteDB.h"

#include <Poco/Logger.h>

namespace Quillo {

SqliteDB::SqliteDB() = default;

SqliteDB::~SqliteDB() {
    closeDB();
}

std::string SqliteDB::toStd(const wxString& text) {
    // The buffer carries its own length, so text with an embedded NUL character comes through
    // whole.
    const wxScopedCharBuffer utf8 = text.ToUTF8();
    return std::string(utf8.data(), utf8.length());
}

wxString SqliteDB::toWx(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

bool SqliteDB::openDB(const std::string& file, const std::string& key) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    // The mutex is recursive, so closeDB can take it again while this call holds it.
    closeDB();
    Poco::Logger& log = Poco::Logger::get("Sync");
    if (!key.empty()) {
        log.error("SqliteDB::openDB: encryption keys are not supported");
        return false;
    }
    std::unique_ptr<wxSQLite3Database> db(new wxSQLite3Database());
    try {
        db->Open(toWx(file));
        // SQLite opens lazily; reading the schema proves the file is a usable database.
        db->ExecuteScalar("PRAGMA schema_version;");
    } catch (wxSQLite3Exception& e) {
        log.error("SqliteDB::openDB: cannot open " + file + ": " + toStd(e.GetMessage()));
        try {
            db->Close();
        } catch (...) {
        }
        return false;
    }
    // From here on the connection stays open even when createTables returns false or throws.
    m_db = std::move(db);
    try {
        return createTables();
    } catch (wxSQLite3Exception& e) {
        log.error("SqliteDB::openDB: table set-up failed: " + toStd(e.GetMessage()));
    }
    return false;
}

void SqliteDB::closeDB() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (!m_db)
        return;
    beforeClose();
    try {
        m_db->Close();
    } catch (wxSQLite3Exception& e) {
        Poco::Logger::get("Sync").error("SqliteDB::closeDB: " + toStd(e.GetMessage()));
    }
    // Reset even when Close threw, so isOpen reports false afterwards.
    m_db.reset();
}

bool SqliteDB::isOpen() const {
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_db && m_db->IsOpen();
}

} // namespace Quillo
