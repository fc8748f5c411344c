/*
 * Tests SqliteDB through TestDB, a subclass with one text table. Its createTables hook counts how
 * often it ran and records whether the database mutex was held at that moment. openDB is expected
 * to open or create the file, then run createTables and return its result. closeDB is expected to
 * be safe to call twice. The helper methods take the same mutex the hook probes before they use
 * the wxSQLite3 connection.
 */
#include "basekit/SqliteDB.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

using Quillo::SqliteDB;
using TestSupport::TempDir;

namespace {

// A database with one table, counting how often the set-up ran and whether the lock was held then.
class TestDB : public SqliteDB {
public:
    // Value for createTables to return, so a test can make set-up fail.
    bool result = true;
    int setups = 0;
    bool lockHeld = false;

    int countRows() {
        Poco::Mutex::ScopedLock lock(m_mutex);
        return m_db->ExecuteScalar("SELECT COUNT(*) FROM T;");
    }
    void addRow(const std::string& text) {
        Poco::Mutex::ScopedLock lock(m_mutex);
        wxSQLite3StatementBuffer sql;
        // %q doubles single quotes inside the literal, so quoted text stays one value; the text
        // passes through toWx and back out as UTF-8.
        sql.Format("INSERT INTO T (V) VALUES ('%q');", (const char*)toWx(text).utf8_str());
        m_db->ExecuteUpdate(sql);
    }
    std::string firstRow() {
        Poco::Mutex::ScopedLock lock(m_mutex);
        wxSQLite3ResultSet rs = m_db->ExecuteQuery("SELECT V FROM T;");
        return rs.NextRow() ? toStd(rs.GetAsString(0)) : std::string();
    }

protected:
    bool createTables() override {
        ++setups;
        // The mutex is recursive, so only another thread can tell whether it is held.
        std::thread probe([this]() {
            const bool got = m_mutex.tryLock();
            if (got)
                m_mutex.unlock();
            // If the probe thread fails to take the lock, the opening thread was holding the mutex
            // during set-up.
            lockHeld = !got;
        });
        probe.join();
        // Creating the table only when it is absent lets the same file be reopened, as the first
        // test does.
        if (!m_db->TableExists("T"))
            m_db->ExecuteUpdate("CREATE TABLE T (V TEXT);");
        return result;
    }
};

} // namespace

TEST(SqliteDB, OpensCreatesAndReopensAFile) {
    TempDir dir;
    const std::string file = dir.file("syncclient.db");
    {
        TestDB db;
        EXPECT_FALSE(db.isOpen());
        ASSERT_TRUE(db.openDB(file, ""));
        EXPECT_TRUE(db.isOpen());
        EXPECT_EQ(db.setups, 1);
        db.addRow("h\xC3\xA9llo 'quoted'");
        db.closeDB();
        EXPECT_FALSE(db.isOpen());
        db.closeDB(); // twice is harmless
    }
    struct stat st;
    // The file must exist on disk after close, before it is reopened and its row read back.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    TestDB again;
    ASSERT_TRUE(again.openDB(file, ""));
    EXPECT_EQ(again.countRows(), 1);
    EXPECT_EQ(again.firstRow(), "h\xC3\xA9llo 'quoted'");
}

TEST(SqliteDB, SetUpRunsUnderTheLockAndItsResultIsReturned) {
    TempDir dir;
    TestDB db;
    db.result = false;
    EXPECT_FALSE(db.openDB(dir.file("a.db"), ""));
    EXPECT_TRUE(db.isOpen()); // the file opened; only the set-up failed
    EXPECT_TRUE(db.lockHeld);
    EXPECT_EQ(db.countRows(), 0);
}

TEST(SqliteDB, UnopenableFilesGiveFalseAndNoConnection) {
    TempDir dir;
    // Four kilobytes of 'x' are not a SQLite file, so opening it must fail.
    std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x');
    const std::string cases[] = {dir.file("no/such/folder/a.db"), dir.path(), dir.file("garbage.db")};
    for (const std::string& file : cases) {
        TestDB db;
        EXPECT_FALSE(db.openDB(file, "")) << file;
        EXPECT_FALSE(db.isOpen()) << file;
        // setups stays 0, showing createTables runs only after the file has opened.
        EXPECT_EQ(db.setups, 0) << file;
    }
    TestDB keyed;
    // Opening with a non-empty key is expected to fail and leave no connection.
    EXPECT_FALSE(keyed.openDB(dir.file("k.db"), "secret"));
    EXPECT_FALSE(keyed.isOpen());
}

TEST(SqliteDB, TextConversionKeepsUtf8) {
    const std::string text = "\xE2\x82\xAC / \xF0\x9F\x98\x80 / plain";
    // Round-trips three-byte and four-byte UTF-8 sequences, plus empty text, through the wx string
    // type.
    EXPECT_EQ(SqliteDB::toStd(SqliteDB::toWx(text)), text);
    EXPECT_EQ(SqliteDB::toStd(SqliteDB::toWx("")), "");
}
