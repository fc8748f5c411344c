/*
 * Tests how FSSyncDB creates and reads its own database file. A new file gets the four tables and
 * version 1. A file with an unknown or missing version row is reported and left unchanged.
 * Settings keep one row per key and name, even with quotes or empty values. The cached file totals
 * follow live files through saves, resets and a failed sum query, and every call on a database
 * that was never opened returns a failure value without logging. DBFixture opens a fresh database
 * and captures the log, while RawDB opens a second connection on the same file to read or change
 * rows directly.
 */
#include "tests/store/DBTestSupport.h"

#include "basekit/Util.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

using Quillo::Sync::FSSyncDB;
using Quillo::Sync::FSSyncRecord;
using StoreTest::DBFixture;
using StoreTest::LogCapture;
using StoreTest::RawDB;
using StoreTest::TempDir;

namespace {

// The four tables a new file must hold; each is checked by name once FSSyncDB has closed the file.
const char* const TABLES[] = {"OBJECT", "ACTIVITY", "CONFIG", "VERSION"};

// Builds a record whose id comes from its path, so the same path always gives the same id. Type 1
// rows count in the totals and type 0 rows do not. In TotalsCountOnlyLiveFiles a type 0 row of
// 4096 bytes adds nothing to the size.
boost::shared_ptr<FSSyncRecord> fileRecord(const std::string& path, std::int32_t type, std::int64_t size) {
    return boost::make_shared<FSSyncRecord>(Poco::UUID(Quillo::Util::createUUIDFromString(path)), type, path,
                                            "", path, size, 0, "", "", "me");
}

// A file in the client's layout, made by another program, so that opening it creates nothing.
void writeForeignSchema(const std::string& file, const char* versionRow) {
    // The tables are written through the raw connection alone, so the VERSION table holds only
    // what versionRow puts there.
    RawDB raw(file);
    raw.exec(
        "CREATE TABLE OBJECT (OBJID TEXT PRIMARY KEY, TYPE INTEGER, NAME TEXT, PARENT TEXT, FULLPATH TEXT, "
        "SIZE INTEGER, MODIFIED INTEGER, ATTRIBS TEXT, FLAGS TEXT, FRIENDLY TEXT, UPDATEDVERSION integer, "
        "UPDATEDPEER TEXT, CREATEDVERSION integer, CREATEDPEER TEXT, ISDELETED integer);");
    raw.exec("CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE TEXT, LEVEL INTEGER, "
             "TYPE INTEGER, MESSAGE TEXT, FULLPATH TEXT, FRIENDLY TEXT);");
    raw.exec("CREATE TABLE CONFIG (KEY TEXT, NAME TEXT, VALUE TEXT, PRIMARY KEY(KEY, NAME));");
    raw.exec("CREATE TABLE VERSION (VERSIONID INTEGER PRIMARY KEY, STATUS TEXT, NOTES TEXT);");
    // One live type 1 row of 5000 bytes with a fixed id. The unknown-version test expects totals
    // of 0, so this size must not reach them.
    raw.exec("insert into OBJECT (OBJID, TYPE, NAME, SIZE, ISDELETED) values "
             "('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 1, 'big', 5000, 0);");
    // A null versionRow leaves VERSION empty, which FSSyncDB then reports as version -1.
    if (versionRow)
        raw.exec(std::string("insert into VERSION values ") + versionRow + ";");
}

} // namespace

// The fixture creates the schema itself. getVersion then writes both out-parameters, replacing the
// "untouched" markers with "OK" and an empty note.
TEST(FSSyncDBSchema, NewFileGetsFourTablesAndVersionOne) {
    DBFixture f;
    EXPECT_TRUE(f.opened);
    EXPECT_TRUE(f.log.contains("I:FSSyncDB::DB Version is at 1"));
    std::string status = "untouched";
    std::string notes = "untouched";
    EXPECT_EQ(1, f.db.getVersion(status, notes));
    EXPECT_EQ("OK", status);
    EXPECT_EQ("", notes);
    EXPECT_EQ(0, f.db.getTotalSize());
    EXPECT_EQ(0, f.db.getNumFiles());

    // FSSyncDB's connection is closed before the raw connection checks the tables and the single
    // VERSION row.
    f.db.closeDB();
    RawDB raw(f.file);
    for (const char* table : TABLES)
        EXPECT_TRUE(raw.tableExists(table)) << table;
    EXPECT_EQ(1, raw.scalar("select count(*) from VERSION;"));
}

// For a foreign file at version 2, or one with no version row, openDB returns false and logs the
// version it found. It must neither add nor rewrite the version row.
TEST(FSSyncDBSchema, UnknownVersionIsReportedAndLeftAlone) {
    struct Case {
        const char* versionRow;
        int expected;
    };
    // Each case gives the row to insert, or none, and the version FSSyncDB should report: 2 for
    // the row, -1 for none.
    for (const Case& c : {Case{"(2, 'OK', 'later')", 2}, Case{nullptr, -1}}) {
        TempDir dir;
        const std::string file = dir.file("syncclient.db");
        writeForeignSchema(file, c.versionRow);

        LogCapture log("Sync");
        FSSyncDB db;
        EXPECT_FALSE(db.openDB(file, ""));
        EXPECT_TRUE(log.contains("I:FSSyncDB::DB Version is at " + std::to_string(c.expected)));
        std::string status = "untouched";
        std::string notes;
        EXPECT_EQ(c.expected, db.getVersion(status, notes));
        // With no version row, status is not written, so the marker is still there.
        if (c.expected == -1) {
            EXPECT_EQ("untouched", status);
        }
        // The totals are not computed for a schema this client does not know.
        EXPECT_EQ(0, db.getTotalSize());
        EXPECT_EQ(0, db.getNumFiles());
        db.closeDB();

        RawDB raw(file);
        // The row count shows that openDB added nothing to an empty VERSION table and did not
        // replace an existing row. The "later" notes must also survive.
        EXPECT_EQ(c.versionRow ? 1 : 0, raw.scalar("select count(*) from VERSION;"));
        if (c.versionRow) {
            EXPECT_EQ("later", raw.text("select NOTES from VERSION;"));
        }
    }
}

// Both key and name contain single quotes. Setting the same pair twice must update one row, and
// the value must come back exactly, quotes and SQL text included.
TEST(FSSyncDBSchema, SettingsKeepOneRowAndQuotesAndEmptyValues) {
    DBFixture f;
    const std::string key = "con'fig";
    const std::string name = "it's";
    EXPECT_EQ("fallback", f.db.getConfig(key, name, "fallback"));
    EXPECT_FALSE(f.db.configExists(key, name));

    f.db.setConfig(key, name, "first");
    f.db.setConfig(key, name, "O'Brien's \"disk\" '; drop table CONFIG; --");
    EXPECT_TRUE(f.db.configExists(key, name));
    EXPECT_EQ("O'Brien's \"disk\" '; drop table CONFIG; --", f.db.getConfig(key, name, "fallback"));

    // A stored empty value is a value, not a missing row.
    f.db.setConfig("config", "url", "");
    EXPECT_EQ("", f.db.getConfig("config", "url", "fallback"));
    // Names compare case-sensitively: "URL" finds no row, so the fallback is returned.
    EXPECT_EQ("fallback", f.db.getConfig("config", "URL", "fallback"));

    f.db.closeDB();
    RawDB raw(f.file);
    // The doubled quotes are SQL escapes for the literal key con'fig and name it's. A count of 1
    // shows the second setConfig replaced the first.
    EXPECT_EQ(1, raw.scalar("select count(*) from CONFIG where KEY='con''fig' and NAME='it''s';"));
    // Two rows in total: the quoted pair and config/url.
    EXPECT_EQ(2, raw.scalar("select count(*) from CONFIG;"));
}

// Only rows that are live and of type 1 count. From 100, 250, a 4096-byte folder and a deleted
// 1000000-byte file, the totals are 100 + 250 = 350 over 2 files.
TEST(FSSyncDBSchema, TotalsCountOnlyLiveFiles) {
    DBFixture f;
    Quillo::DataSyncStore store;
    ASSERT_TRUE(f.db.loadDataStore("me", store));
    std::uint32_t count = 0;
    // With no live files the total is 0, not an error.
    store.addNewRecord(fileRecord("empty-folder", 0, 0));
    // A store holding only a folder saves with zero size and zero files.
    ASSERT_TRUE(f.db.saveDataStore(store, count));
    EXPECT_EQ(0, f.db.getTotalSize());
    EXPECT_EQ(0, f.db.getNumFiles());

    store.addNewRecord(fileRecord("a.bin", 1, 100));
    store.addNewRecord(fileRecord("b.bin", 1, 250));
    store.addNewRecord(fileRecord("folder", 0, 4096));
    auto gone = fileRecord("gone.bin", 1, 1000000);
    store.addNewRecord(gone);
    // Deleting the record in the store leaves a tombstone, which is saved but not counted.
    store.deleteRecord(gone);
    ASSERT_TRUE(f.db.saveDataStore(store, count));
    EXPECT_EQ(350, f.db.getTotalSize());
    EXPECT_EQ(2, f.db.getNumFiles());

    // A reset removes the data but leaves the version, and the totals wait for the next save.
    f.db.addActivity(boost::make_shared<Quillo::Sync::FSActivity>(2, 1, "m", "a.bin", "me"));
    // clearAll empties OBJECT, ACTIVITY and CONFIG but keeps VERSION. The cached totals stay at
    // 350 and 2 until a save counts again.
    f.db.clearAll();
    EXPECT_EQ(350, f.db.getTotalSize());
    EXPECT_EQ(2, f.db.getNumFiles());
    std::string status;
    std::string notes;
    EXPECT_EQ(1, f.db.getVersion(status, notes));
    {
        RawDB raw(f.file);
        for (const char* table : {"OBJECT", "ACTIVITY", "CONFIG"})
            EXPECT_EQ(0, raw.scalar(std::string("select count(*) from ") + table + ";")) << table;
    }
    Quillo::DataSyncStore empty;
    ASSERT_TRUE(f.db.loadDataStore("me", empty));
    // Saving an empty store counts again over the emptied table, giving 0 and 0.
    ASSERT_TRUE(f.db.saveDataStore(empty, count));
    EXPECT_EQ(0, f.db.getTotalSize());
    EXPECT_EQ(0, f.db.getNumFiles());
}

TEST(FSSyncDBSchema, TotalsAfterAFailedQueryAreRefreshedAgain) {
    // noSum, installed below as the connection's authorizer, refuses the sum function until refuse
    // is cleared. The size query then fails while the count query still works.
    StoreTest::FunctionRefusal noSum("sum"); // declared first: it outlives the connection
    DBFixture f;
    Quillo::DataSyncStore store;
    ASSERT_TRUE(f.db.loadDataStore("me", store));
    std::uint32_t count = 0;
    store.addNewRecord(fileRecord("a.bin", 1, 100));
    ASSERT_TRUE(f.db.saveDataStore(store, count));
    ASSERT_EQ(100, f.db.getTotalSize());

    // Another program's row makes the next save count the totals anew, and the size's query fails.
    {
        RawDB raw(f.file);
        // A row added by another connection makes the next save count the totals from the queries
        // instead of adjusting the cached values.
        raw.exec("insert into OBJECT (OBJID, TYPE, NAME, FULLPATH, SIZE, ISDELETED) values "
                 "('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 1, 'b.bin', 'b.bin', 1000, 0);");
    }
    f.db.setAuthorizer(noSum);
    store.addNewRecord(fileRecord("c.bin", 1, 10));
    ASSERT_TRUE(f.db.saveDataStore(store, count));
    EXPECT_EQ(100, f.db.getTotalSize()); // kept its previous value
    // The count query succeeds and sees a.bin, the outside b.bin and c.bin, giving 3.
    EXPECT_EQ(3, f.db.getNumFiles());

    // The next save must not add its own change to the stale size.
    noSum.refuse = false;
    store.addNewRecord(fileRecord("d.bin", 1, 1));
    ASSERT_TRUE(f.db.saveDataStore(store, count));
    // Once sum works, the count gives 100 + 1000 + 10 + 1 = 1111. Adding only d.bin's 1 to the
    // stale 100 would give 101.
    EXPECT_EQ(1111, f.db.getTotalSize());
    EXPECT_EQ(4, f.db.getNumFiles());
}

// On a database that was never opened, readers return -1, the default, false or an empty
// activities element. Writers and clearAll do nothing, and nothing is logged on the Sync channel.
TEST(FSSyncDBSchema, ClosedDatabaseGivesFailureValues) {
    LogCapture log("Sync");
    FSSyncDB db;
    std::string status = "untouched";
    std::string notes;
    EXPECT_EQ(-1, db.getVersion(status, notes));
    EXPECT_EQ("untouched", status);
    EXPECT_EQ("dflt", db.getConfig("config", "url", "dflt"));
    EXPECT_FALSE(db.configExists("config", "url"));
    db.setConfig("config", "url", "x");
    db.clearAll();
    auto record = fileRecord("a", 1, 1);
    EXPECT_FALSE(db.addRecord(*record));
    EXPECT_FALSE(db.getRecordByPath("a"));
    Quillo::DataSyncStore store;
    EXPECT_FALSE(db.loadDataStore("me", store));
    std::uint32_t count = 7;
    EXPECT_FALSE(db.saveDataStore(store, count));
    // A failed save leaves the caller's count at 7.
    EXPECT_EQ(7u, count);
    EXPECT_FALSE(db.addActivity(boost::make_shared<Quillo::Sync::FSActivity>(2, 1, "m", "a", "me")));
    Quillo::Sync::FSActivityList activities;
    EXPECT_FALSE(db.getActivities(activities));
    EXPECT_FALSE(db.clearActivities());
    EXPECT_EQ("<activities></activities>", db.getActivitiesXml(-1, 0, 0));
    EXPECT_TRUE(log.channel().lines().empty());
}

// Only separators are swapped, in both directions, including empty strings and leading or trailing
// separators.
TEST(FSSyncDBSchema, PathSeparatorConversions) {
    struct Case {
        const char* unixForm;
        const char* windowsForm;
    };
    for (const Case& c :
         {Case{"a/b/c", "a\\b\\c"}, Case{"plain", "plain"}, Case{"", ""}, Case{"/x/", "\\x\\"}}) {
        EXPECT_EQ(c.windowsForm, Quillo::Sync::toWindowsPath(c.unixForm));
        EXPECT_EQ(c.unixForm, Quillo::Sync::toUnixPath(c.windowsForm));
    }
    // A forward-slash path passes unchanged both into and out of the database form.
    EXPECT_EQ("a/b", Quillo::Sync::toDBPath("a/b"));
    EXPECT_EQ("a/b", Quillo::Sync::fromDBPath("a/b"));
}
