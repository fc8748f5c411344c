/*
 * Tests FSSyncDB's record store. Saving a DataSyncStore inserts, updates and marks tombstones, and
 * loading gives the named store with its status set. Other tests cover lookups by path, text,
 * parent and id, the change counter, the object index, partial loads for a sync cycle, and the
 * cached totals after every save. StoreFixture joins the gtest fixture to DBFixture, which
 * supplies db, file and log. seed writes records through a real load and save, and RawDB opens a
 * second connection on file to change rows outside FSSyncDB.
 */
#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "tests/store/DBTestSupport.h"
#include "tests/store/RecordChecks.h"

#include <Poco/Exception.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>

using Quillo::DataSyncRecord;
using Quillo::DataSyncStatusSet;
using Quillo::DataSyncStore;
using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSSyncRecordList;
using Quillo::Sync::FSSyncRecordPtr;
using StoreTest::DBFixture;
using StoreTest::RawDB;

namespace {

// Splits the path at its last slash: "docs/a.txt" gives name "a.txt" and parent "docs", while
// "top.txt" gives name "top.txt" and an empty parent. Versions and peers are fixed, and the number
// after size grows with size. Only type 1 gets "x,", and the last text argument holds a single
// quote, so quoting is exercised on every save.
FSSyncRecordPtr record(const std::string& fullPath, std::int32_t type = 1, std::int32_t deleted = 0,
                       std::int64_t size = 10) {
    const std::string::size_type slash = fullPath.rfind('/');
    const std::string name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : fullPath.substr(0, slash);
    const DataSyncRecord base(Quillo::Util::createUUIDFromString(fullPath), 3, "peer-u", 2, "peer-c",
                              deleted);
    return boost::make_shared<FSSyncRecord>(base, type, name, parent, fullPath, size,
                                            135000000000000000LL + size, type == 1 ? "x," : "", "",
                                            "host's pc");
}

// The raw deleted flag is checked as 0 or 1 apart from the other fields, because the database
// stores any flag other than 1 as live.
void expectSameRecord(const FSSyncRecord& expected, const FSSyncRecord& actual) {
    StoreTest::expectSameFieldsButDeleted(expected, actual);
    EXPECT_EQ(expected.isDeleted() ? 1 : 0, actual.deleted);
}

// Sorting lets results be compared without depending on the order in which rows come back.
std::vector<std::string> paths(const FSSyncRecordList& records) {
    std::vector<std::string> out;
    for (const FSSyncRecordPtr& r : records)
        out.push_back(r->getFullPath());
    std::sort(out.begin(), out.end());
    return out;
}

class StoreFixture : public ::testing::Test, public DBFixture {
protected:
    // Puts records into the table as a save of dirty records does.
    void seed(const std::vector<FSSyncRecordPtr>& records) {
        DataSyncStore store;
        ASSERT_TRUE(db.loadDataStore("me", store));
        for (const FSSyncRecordPtr& r : records)
            store.putRecord(r);
        std::uint32_t count = 0;
        ASSERT_TRUE(db.saveDataStore(store, count));
        ASSERT_EQ(records.size(), count);
    }
};

} // namespace

// addRecord writes a row but leaves the cached totals alone, so the count is still 0. A save with
// no dirty records still counts again, giving 1 file and 64 bytes. It resets count from 99 to 0
// and stores the status set, which loadStatusSet returns as the same string.
TEST_F(StoreFixture, SavingAStoreWithoutDirtyRecordsStillCommitsTheStatusSet) {
    ASSERT_TRUE(opened);
    // A row written outside a save does not count until the next save refreshes the totals.
    auto outside = record("outside.txt", 1, 0, 64);
    ASSERT_TRUE(db.addRecord(*outside));
    EXPECT_EQ(0, db.getNumFiles());

    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("me", store));
    EXPECT_TRUE(store.getDirtyRecords().empty());
    DataSyncStatusSet set;
    set.setVersion("server", 41);
    set.setVersion("me", 5);
    store.setSyncStatusSet(set);

    std::uint32_t count = 99;
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(1, db.getNumFiles());
    EXPECT_EQ(64, db.getTotalSize());
    std::string saved;
    ASSERT_TRUE(db.loadStatusSet(saved));
    EXPECT_EQ(set.toString(), saved);
    EXPECT_TRUE(log.contains("T:SyncServerDB saveDataStore start"));
    EXPECT_TRUE(log.contains("T:FSSyncDB saveDataStore DONE OK with 0"));
}

TEST_F(StoreFixture, ChangeCountMovesWhenALoadCouldGiveSomethingElse) {
    seed({record("a.txt")});
    std::uint64_t before = db.getChangeCount();
    // unchanged compares without moving before. changed also updates before, so each step is
    // judged only against the one before it.
    auto unchanged = [&]() { return db.getChangeCount() == before; };
    auto changed = [&]() {
        const std::uint64_t now = db.getChangeCount();
        const bool moved = now != before;
        before = now;
        return moved;
    };

    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("me", store));
    db.getRecordByPath("a.txt");
    EXPECT_TRUE(unchanged()) << "reads";
    std::uint32_t count = 0;
    ASSERT_TRUE(db.saveDataStore(store, count));
    // Loads, path lookups and a save with nothing dirty and the same status set leave the count
    // alone.
    EXPECT_TRUE(unchanged()) << "a save without dirty records and the same status set";

    store.addNewRecord(record("b.txt"));
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_TRUE(changed()) << "a save that wrote a row";
    db.saveStatusSet("x:1");
    EXPECT_TRUE(changed()) << "a new status set";
    db.saveStatusSet("x:1");
    // Saving an identical status set string is not a change.
    EXPECT_TRUE(unchanged()) << "the same status set again";
    db.addActivity(boost::make_shared<Quillo::Sync::FSActivity>(2, 2, "m", "a.txt", "pc"));
    db.setConfig("config", "url", "http://x");
    // The activity log and settings cannot change what a load returns, so writing them does not
    // move the count.
    EXPECT_TRUE(unchanged()) << "the activity log and the account settings";
    {
        RawDB raw(file);
        raw.exec("update OBJECT set SIZE=99;");
    }
    // A commit from another connection moves the count too, not only FSSyncDB's own writes.
    EXPECT_TRUE(changed()) << "another connection's commit";
    ASSERT_TRUE(db.clearDataStore(store));
    EXPECT_TRUE(changed()) << "clearing the store";
}

// Three rows are seeded: one left alone, one rewritten in every column but its id, and one turned
// into a tombstone. A tombstone with no row is added as well. The save must write 3 records, log
// Update, Delete and Add for them, and leave no dirty records.
TEST_F(StoreFixture, SaveInsertsUpdatesAndMarksTombstones) {
    auto kept = record("docs/kept.txt");
    auto changed = record("docs/changed.txt");
    auto removed = record("docs/removed.txt");
    seed({kept, changed, removed});

    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("me", store));
    // A live record changed in every column but its id.
    auto rewritten = boost::make_shared<FSSyncRecord>(
        DataSyncRecord(changed->objId, 17, "server", 11, "other", 0), 0, "renamed", "elsewhere",
        "elsewhere/renamed", 123456789012LL, 1, "", "f", "another host");
    store.putRecord(rewritten);
    // A tombstone of an existing row, and a tombstone that never had a row.
    auto removedNow = boost::make_shared<FSSyncRecord>(*removed);
    // A deleted flag of 1 on an existing row is logged as a Delete, but the row stays as a
    // tombstone. That is why the reload below still holds 4 records.
    removedNow->deleted = 1;
    store.putRecord(removedNow);
    // A tombstone for an id with no row is inserted and logged as an Add, so two rows end up with
    // ISDELETED=1.
    auto neverSeen = record("docs/never-seen.txt", 1, 1);
    store.putRecord(neverSeen);

    std::uint32_t count = 0;
    ASSERT_TRUE(db.saveDataStore(store, count));
    EXPECT_EQ(3u, count);
    EXPECT_TRUE(store.getDirtyRecords().empty());
    EXPECT_TRUE(log.contains("T:FSSyncDB Update: elsewhere/renamed"));
    EXPECT_TRUE(log.contains("T:FSSyncDB Delete: docs/removed.txt"));
    EXPECT_TRUE(log.contains("T:FSSyncDB Add: docs/never-seen.txt"));
    EXPECT_TRUE(log.contains("T:FSSyncDB saveDataStore DONE OK with 3"));

    DataSyncStore reloaded;
    ASSERT_TRUE(db.loadDataStore("me", reloaded));
    ASSERT_EQ(4u, reloaded.size());
    auto get = [&](const Poco::UUID& id) {
        return boost::dynamic_pointer_cast<FSSyncRecord>(reloaded.getRecord(id));
    };
    expectSameRecord(*kept, *get(kept->objId));
    expectSameRecord(*rewritten, *get(changed->objId));
    expectSameRecord(*removedNow, *get(removed->objId));
    expectSameRecord(*neverSeen, *get(neverSeen->objId));
    EXPECT_TRUE(get(removed->objId)->isDeleted());
    EXPECT_TRUE(get(neverSeen->objId)->isDeleted());

    RawDB raw(file);
    EXPECT_EQ(2, raw.scalar("select count(*) from OBJECT where ISDELETED=1;"));
}

// A flag of 2 is stored as 0. The save logs an Update, and the row then reads back as live, is
// found by text search and counts as a file.
TEST_F(StoreFixture, DeletedFlagOtherThanOneIsStoredAsLive) {
    auto odd = record("odd.txt", 1, 2);
    seed({odd});
    auto again = boost::make_shared<FSSyncRecord>(*odd);
    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("me", store));
    store.putRecord(again);
    std::uint32_t count = 0;
    ASSERT_TRUE(db.saveDataStore(store, count));
    // An existing row with a flag of 2 is an update, not a deletion.
    EXPECT_TRUE(log.contains("T:FSSyncDB Update: odd.txt"));
    EXPECT_FALSE(log.contains("T:FSSyncDB Delete: odd.txt"));

    FSSyncRecordPtr loaded = db.getRecordByPath("odd.txt");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(0, loaded->deleted);
    FSSyncRecordList found;
    db.findRecords("odd", found);
    EXPECT_EQ(1u, found.size());
    EXPECT_EQ(1, db.getNumFiles());
}

TEST_F(StoreFixture, LoadingGivesTheNamedStoreWithItsStatusSetAndTombstones) {
    // Loading from an empty table still names the store FSDATASTORE, takes the given peer and has
    // an empty status set.
    DataSyncStore empty;
    ASSERT_TRUE(db.loadDataStore("client-1", empty));
    EXPECT_EQ("FSDATASTORE", empty.getStoreName());
    EXPECT_EQ("client-1", empty.getPeer());
    EXPECT_EQ(0u, empty.size());
    EXPECT_TRUE(empty.getSyncStatusSet().getVersions().empty());

    auto live = record("a/live.txt");
    auto dead = record("a/dead.txt", 1, 1);
    seed({live, dead});
    DataSyncStatusSet set;
    set.setVersion("server", 9);
    // The status set is stored as a string. The load parses it back, so the server version 9 is
    // visible on the store.
    db.saveStatusSet(set.toString());

    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("client-1", store));
    EXPECT_EQ(2u, store.size());
    EXPECT_TRUE(store.getDirtyRecords().empty());
    EXPECT_EQ(9, store.getSyncStatusSet().getVersion("server"));
    ASSERT_TRUE(store.getRecord(dead->objId));
    // Tombstones are loaded along with live records, both unmarked as dirty.
    EXPECT_TRUE(store.getRecord(dead->objId)->isDeleted());
}

TEST_F(StoreFixture, LookupsByPathAndText) {
    auto ab = record("a/b");
    auto abc = record("a/b/c");
    auto xab = record("x/a/b");
    auto upper = record("A/B/c");
    auto other = record("a/c");
    auto deadChild = record("a/b/dead", 1, 1);
    auto folderA = record("a", 0);
    seed({ab, abc, xab, upper, other, deadChild, folderA});

    FSSyncRecordList found;
    // findRecords matches the text anywhere in the path and ignores case, so "A/B/c" and "x/a/b"
    // are found. "a/c", the folder "a" and the tombstone "a/b/dead" are not.
    db.findRecords("a/b", found);
    EXPECT_EQ((std::vector<std::string>{"A/B/c", "a/b", "a/b/c", "x/a/b"}), paths(found));

    // The list is appended to, not replaced.
    db.findRecords("a/c", found);
    // The four earlier results plus "a/c" make 5.
    EXPECT_EQ(5u, found.size());

    FSSyncRecordList children;
    // Only direct, live children whose parent matches exactly are returned. For "a/b" that is
    // "a/b/c", without "a/b/dead" or "A/B/c". For "a" it is "a/b" and "a/c", without "a/b/c".
    db.getChildRecords("a/b", children);
    EXPECT_EQ((std::vector<std::string>{"a/b/c"}), paths(children));
    children.clear();
    db.getChildRecords("a", children);
    EXPECT_EQ((std::vector<std::string>{"a/b", "a/c"}), paths(children));

    // Tombstones are found by path, not by search.
    FSSyncRecordPtr dead = db.getRecordByPath("a/b/dead");
    ASSERT_TRUE(dead);
    EXPECT_TRUE(dead->isDeleted());
    EXPECT_FALSE(db.getRecordByPath("no/such/path"));
    EXPECT_TRUE(db.recordExists(abc->objId));
    EXPECT_FALSE(db.recordExists(Quillo::Util::createUUIDFromString("no/such/path")));
}

// Two ids share one path, and getRecordByPath returns the row added first.
TEST_F(StoreFixture, PathHeldByTwoRowsGivesTheFirstRow) {
    auto first = record("dup.txt");
    auto second =
        boost::make_shared<FSSyncRecord>(DataSyncRecord(Quillo::Util::createUUIDFromString("other id")), 1,
                                         "dup.txt", "", "dup.txt", 999, 0, "", "", "second");
    ASSERT_TRUE(db.addRecord(*first));
    ASSERT_TRUE(db.addRecord(*second));
    FSSyncRecordPtr found = db.getRecordByPath("dup.txt");
    ASSERT_TRUE(found);
    EXPECT_EQ(first->objId, found->objId);
}

// A second insert of the same id returns false and logs an error line starting with this prefix.
TEST_F(StoreFixture, SecondInsertOfAnIdIsLoggedAndRefused) {
    auto r = record("same.txt");
    ASSERT_TRUE(db.addRecord(*r));
    EXPECT_FALSE(db.addRecord(*r));
    bool logged = false;
    for (const std::string& line : log.channel().lines())
        logged = logged || line.rfind("E:Exception in FSSyncRecordAdd ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(StoreFixture, PurgingDeleteWritesNothing) {
    auto r = record("keep.txt");
    seed({r});
    auto dead = boost::make_shared<FSSyncRecord>(*r);
    dead->deleted = 1;
    // With true the call succeeds but the row stays live. With false the row is marked deleted.
    EXPECT_TRUE(db.deleteRecord(*dead, true));
    EXPECT_FALSE(db.getRecordByPath("keep.txt")->isDeleted());
    EXPECT_TRUE(db.deleteRecord(*dead, false));
    EXPECT_TRUE(db.getRecordByPath("keep.txt")->isDeleted());
}

TEST_F(StoreFixture, ClearingTheStoreEmptiesTableAndStatusSet) {
    seed({record("one"), record("two")});
    DataSyncStatusSet set;
    set.setVersion("server", 3);
    db.saveStatusSet(set.toString());
    const std::int64_t filesBefore = db.getNumFiles();

    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("me", store));
    // clearDataStore empties the table and the stored status set. The store in memory and the
    // cached file count are left as they were.
    ASSERT_TRUE(db.clearDataStore(store));
    EXPECT_EQ(2u, store.size()); // the store in memory is not changed
    EXPECT_EQ(filesBefore, db.getNumFiles());

    DataSyncStore reloaded;
    ASSERT_TRUE(db.loadDataStore("me", reloaded));
    EXPECT_EQ(0u, reloaded.size());
    EXPECT_TRUE(reloaded.getSyncStatusSet().getVersions().empty());
    std::string saved = "untouched";
    db.loadStatusSet(saved);
    // loadStatusSet replaces the marker with an empty string once the set is cleared.
    EXPECT_EQ("", saved);
}

TEST_F(StoreFixture, NamesThatAreNotUtf8SurviveTheDatabase) {
    // Linux file names are bytes; a Latin-1 name must come back byte for byte.
    const std::string latin1 = "caf\xE9 \xFF.txt";
    // The path and the last text field hold bytes that are not valid UTF-8. Save and load must
    // return them unchanged, and a lookup with the same bytes must find the row.
    auto r = boost::make_shared<FSSyncRecord>(DataSyncRecord(Quillo::Util::createUUIDFromString(latin1)), 1,
                                              latin1, "", latin1, 5, 6, "", "", "h\xF6st");
    seed({r});
    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("me", store));
    auto loaded = boost::dynamic_pointer_cast<FSSyncRecord>(store.getRecord(r->objId));
    ASSERT_TRUE(loaded);
    expectSameRecord(*r, *loaded);
    ASSERT_TRUE(db.getRecordByPath(latin1));
}

TEST_F(StoreFixture, MalformedObjectIdThrowsAndReleasesTheLock) {
    seed({record("good.txt")});
    {
        RawDB raw(file);
        // This OBJID is not a UUID, so parsing it during the load throws Poco::SyntaxException.
        raw.exec(
            "insert into OBJECT (OBJID, TYPE, FULLPATH, ISDELETED) values ('not-a-uuid', 1, 'bad.txt', 0);");
    }
    DataSyncStore store;
    EXPECT_THROW(db.loadDataStore("me", store), Poco::SyntaxException);

    // Another thread can still use the database.
    auto other = std::async(std::launch::async, [this] { return db.getRecordByPath("good.txt"); });
    // The 30 second wait keeps the test from hanging if the lock is held.
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(30)));
    EXPECT_TRUE(other.get());
}

TEST_F(StoreFixture, TypeIsReadByItsLeadingDigits) {
    seed({record("t1"), record("t2"), record("t3")});
    {
        RawDB raw(file);
        // TYPE is read by its leading digits: "1abc" reads as 1, "folder" as 0, and a NULL type or
        // size as 0.
        raw.exec("update OBJECT set TYPE='1abc' where FULLPATH='t1';");
        raw.exec("update OBJECT set TYPE='folder' where FULLPATH='t2';");
        raw.exec("update OBJECT set TYPE=NULL, SIZE=NULL where FULLPATH='t3';");
    }
    EXPECT_EQ(1, db.getRecordByPath("t1")->getType());
    EXPECT_EQ(0, db.getRecordByPath("t2")->getType());
    EXPECT_EQ(0, db.getRecordByPath("t3")->getType());
    EXPECT_EQ(0, db.getRecordByPath("t3")->getSize());
}

// The folder scan's view of the table: every row's kind, size, time and deletion by id, the live
// rows of each folder by name, and the whole record of one id on demand, all as a load would give.
TEST_F(StoreFixture, ObjectIndexAgreesWithTheLoadedStore) {
    std::vector<FSSyncRecordPtr> rows;
    // Makes 300 rows over seven folders, d0 to d6. Every fifth row is a folder, every fourth a
    // tombstone, and sizes run 0 to 299. One top-level file follows, whose TYPE is then changed to
    // "1abc".
    for (int i = 0; i < 300; ++i) {
        const std::string folder = "d" + std::to_string(i % 7);
        rows.push_back(record(folder + "/f" + std::to_string(i), i % 5 == 0 ? 0 : 1, i % 4 == 0 ? 1 : 0, i));
    }
    rows.push_back(record("top.txt"));
    seed(rows);
    {
        RawDB raw(file);
        raw.exec("update OBJECT set TYPE='1abc' where FULLPATH='top.txt';");
    }
    DataSyncStatusSet set;
    set.setVersion("server", 4);
    db.saveStatusSet(set.toString());

    DataSyncStore store;
    ASSERT_TRUE(db.loadDataStore("client-1", store));
    DataSyncStore scanStore;
    Quillo::Sync::ObjectIndex index;
    // loadObjectIndex fills the store's name, peer and status set but adds no records. Each record
    // a full load gives goes into the index as one entry.
    ASSERT_TRUE(db.loadObjectIndex("client-1", scanStore, index));
    EXPECT_EQ("FSDATASTORE", scanStore.getStoreName());
    EXPECT_EQ("client-1", scanStore.getPeer());
    EXPECT_EQ(4, scanStore.getSyncStatusSet().getVersion("server"));
    EXPECT_EQ(0u, scanStore.size());
    EXPECT_EQ(store.size(), index.size());

    std::map<std::string, std::vector<std::string>> live;
    for (const auto& entry : store.getRecords()) {
        const auto loaded = boost::dynamic_pointer_cast<FSSyncRecord>(entry.second);
        const Quillo::Sync::ObjectIndex::Entry* row = index.find(loaded->objId);
        ASSERT_TRUE(row) << loaded->getFullPath();
        EXPECT_EQ(loaded->getType(), row->type) << loaded->getFullPath();
        EXPECT_EQ(loaded->isDeleted(), row->deleted) << loaded->getFullPath();
        EXPECT_EQ(loaded->getSize(), row->size) << loaded->getFullPath();
        EXPECT_EQ(loaded->getModified(), row->modified) << loaded->getFullPath();
        // Only live records are expected among a folder's children in the index.
        if (!loaded->isDeleted())
            live[loaded->getParent()].push_back(loaded->getName());
        const FSSyncRecordPtr read = db.getRecordById(loaded->objId);
        ASSERT_TRUE(read);
        expectSameRecord(*loaded, *read);
    }
    for (auto& folder : live) {
        std::vector<std::string> names;
        const auto* children = index.liveChildren(folder.first);
        ASSERT_TRUE(children) << folder.first;
        // liveChildren holds positions into the index; at turns a position into an entry and
        // nameOf gives its name.
        for (std::uint32_t position : *children)
            names.emplace_back(index.nameOf(index.at(position)));
        std::sort(names.begin(), names.end());
        std::sort(folder.second.begin(), folder.second.end());
        EXPECT_EQ(folder.second, names) << folder.first;
    }
    const Poco::UUID unknown = Quillo::Util::createUUIDFromString("nowhere");
    EXPECT_FALSE(index.find(unknown));
    EXPECT_FALSE(db.getRecordById(unknown));
    EXPECT_FALSE(index.liveChildren("nowhere"));
}

// The partial reads of a cycle must give what the full load would: the records a side lacks, and
// the newest version of each peer (tombstones and a NULL peer included).
TEST_F(StoreFixture, PartialLoadsAgreeWithTheFullLoad) {
    std::vector<FSSyncRecordPtr> rows;
    // Makes 60 rows in folder d, every sixth a tombstone, sizes 0 to 59. The raw updates spread
    // UPDATEDPEER by size mod 3 over client-1, server and the fixed peer-u, and set the peer and
    // version to NULL for size 2.
    for (int i = 0; i < 60; ++i)
        rows.push_back(record("d/f" + std::to_string(i), 1, i % 6 == 0 ? 1 : 0, i));
    seed(rows);
    {
        RawDB raw(file);
        raw.exec("update OBJECT set UPDATEDPEER='client-1', UPDATEDVERSION=SIZE where SIZE % 3 = 0;");
        raw.exec("update OBJECT set UPDATEDPEER='server', UPDATEDVERSION=SIZE + 100 where SIZE % 3 = 1;");
        raw.exec("update OBJECT set UPDATEDPEER=NULL, UPDATEDVERSION=NULL where SIZE = 2;");
    }
    DataSyncStore full;
    ASSERT_TRUE(db.loadDataStore("client-1", full));
    std::map<std::string, std::int64_t> expectedNewest;
    for (const auto& entry : full.getRecords()) {
        // Keeps the highest version per peer as the full load reads it, with the NULL peer under
        // whatever key the load gives it.
        std::int64_t& newest = expectedNewest[entry.second->updatedPeer];
        newest = std::max(newest, entry.second->updatedVersion);
    }
    std::map<std::string, std::int64_t> newest;
    ASSERT_TRUE(db.loadNewestVersions(newest));
    EXPECT_EQ(expectedNewest, newest);

    // The status sets run from empty, through versions in range, to one above every version, plus
    // the odd string "%%".
    for (const char* status : {"", "client-1:30", "client-1:57;peer-u:3;server:130", "server:5000", "%%"}) {
        SCOPED_TRACE(status);
        const DataSyncStatusSet other{std::string(status)};
        // The delta from the full store is the reference. The partial store must give the same
        // delta, hold only those records, and raise getRecordsLoaded by exactly that many.
        const Quillo::DataSyncRecordList expected = Quillo::DataSyncManager().getDeltaRecordSet(full, other);
        DataSyncStore partial;
        const std::uint64_t before = db.getRecordsLoaded();
        ASSERT_TRUE(db.loadRecordsUnknownTo("client-1", other, partial));
        EXPECT_EQ(expected.size(), db.getRecordsLoaded() - before);
        EXPECT_EQ("FSDATASTORE", partial.getStoreName());
        EXPECT_EQ("client-1", partial.getPeer());
        const Quillo::DataSyncRecordList got = Quillo::DataSyncManager().getDeltaRecordSet(partial, other);
        ASSERT_EQ(expected.size(), got.size());
        EXPECT_EQ(expected.size(), partial.size());
        // Records are compared pairwise in the order each delta lists them.
        for (std::size_t i = 0; i < expected.size(); ++i)
            expectSameRecord(dynamic_cast<const FSSyncRecord&>(*expected[i]),
                             dynamic_cast<const FSSyncRecord&>(*got[i]));
    }
}

TEST(ObjectIndex, GrowsWithoutAReserveAndKeepsTheFirstRowOfAnId) {
    Quillo::Sync::ObjectIndex index;
    EXPECT_FALSE(index.find(Quillo::Util::createUUIDFromString("x")));
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "n" + std::to_string(i);
        index.add(Quillo::Util::createUUIDFromString(name), 1, false, i, i, "p", name.data(), name.size());
    }
    // A second add for the id of "n7" is ignored. The size stays 1000, "n7" keeps size 7 and its
    // name, and all 1000 entries remain live children of "p".
    index.add(Quillo::Util::createUUIDFromString("n7"), 0, true, -1, -1, "p", "again", 5);
    EXPECT_EQ(1000u, index.size());
    for (int i = 0; i < 1000; ++i) {
        const auto* row = index.find(Quillo::Util::createUUIDFromString("n" + std::to_string(i)));
        ASSERT_TRUE(row) << i;
        EXPECT_EQ(i, row->size);
        EXPECT_EQ("n" + std::to_string(i), index.nameOf(*row));
    }
    EXPECT_EQ(1000u, index.liveChildren("p")->size());
}

// The totals after each save are what their queries give, whether the save moves them row by
// row or the queries count again (another writer, rows whose columns only the queries can judge).
TEST_F(StoreFixture, TotalsAfterEverySaveAreWhatTheirQueriesGive) {
    // Each step's totals must equal the raw queries over live type 1 rows, with an empty sum read
    // as 0.
    auto expectTotals = [this](const char* step) {
        RawDB raw(file);
        EXPECT_EQ(raw.scalar("SELECT COALESCE(SUM(size), 0) FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;"),
                  db.getTotalSize())
            << step;
        EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM OBJECT WHERE ISDELETED = 0 AND TYPE=1;"), db.getNumFiles())
            << step;
    };
    // After seeding, the live files are a, b, e and f, giving 100 + 200 + 50 + 70 = 420 bytes over
    // 4 files. c is a tombstone and d is a folder.
    seed({record("a", 1, 0, 100), record("b", 1, 0, 200), record("c", 1, 1, 300), record("d", 0, 0, 0),
          record("e", 1, 0, 50), record("f", 1, 0, 70)});
    expectTotals("seeded");

    struct Step {
        const char* what;
        void (*change)(RawDB&); // done by another connection before the save, or nothing
        std::vector<FSSyncRecordPtr> saved;
    };
    // After the first step the live files are a 111, c 300, d 9, e 50, f 70 and n 5, giving 545
    // bytes over 6 files.
    const std::vector<Step> steps = {
        {"sizes, a deletion, a revival, a new file and a folder turned file",
         nullptr,
         {record("a", 1, 0, 111), record("b", 1, 1, 200), record("c", 1, 0, 300), record("n", 1, 0, 5),
          record("d", 1, 0, 9)}},
        {"a file turned folder and a deleted-flag of 2",
         nullptr,
         {record("a", 0, 0, 0), record("n", 1, 2, 6)}},
        {"after another writer",
         [](RawDB& raw) { raw.exec("update OBJECT set SIZE=999 where FULLPATH='c';"); },
         {record("e", 1, 0, 51)}},
        {"over a type only the query judges",
         [](RawDB& raw) { raw.exec("update OBJECT set TYPE='1abc' where FULLPATH='e';"); },
         {record("f", 1, 0, 71)}},
        {"changing that row", nullptr, {record("e", 1, 0, 52)}},
        {"over a size held as text",
         [](RawDB& raw) { raw.exec("update OBJECT set SIZE='12' where FULLPATH='f';"); },
         {record("f", 1, 1, 71)}},
    };
    // Each step applies any outside change first, then loads a fresh store so that only the listed
    // records are dirty, saves it and checks the totals.
    for (const Step& step : steps) {
        if (step.change) {
            RawDB raw(file);
            step.change(raw);
        }
        DataSyncStore store;
        ASSERT_TRUE(db.loadDataStore("me", store));
        for (const FSSyncRecordPtr& r : step.saved)
            store.putRecord(r);
        std::uint32_t count = 0;
        ASSERT_TRUE(db.saveDataStore(store, count)) << step.what;
        expectTotals(step.what);
    }
}
