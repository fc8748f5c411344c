/*
 * Tests the sync model. DataSyncStatusSet maps peer names to the highest version known from each
 * and has a text form. DataSyncRecord carries an object id, created and updated version/peer pairs
 * and a deleted flag. DataSyncStore holds records by id and stamps local changes with its own
 * peer's next version. DataSyncManager picks the records another side does not yet know and
 * applies incoming ones under a conflict strategy. The last test chains these: a delta from one
 * store is copied and applied to another, whose status set then takes in the sender's, until both
 * stores agree.
 */
#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncRecord.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"

#include <gtest/gtest.h>

#include <map>

using namespace Quillo;

namespace {

DataSyncRecordPtr rec(const std::string& path) {
    // The id is derived from the path, so the same name gives the same id on every call; adding
    // rec("a") twice collides further down.
    return DataSyncRecordPtr(new DataSyncRecord(Util::createUUIDFromString(path)));
}

DataSyncRecordPtr remoteRec(const std::string& path, std::int64_t version, const std::string& peer,
                            int deleted = 0) {
    // Created and updated pairs are the same, as for a record first made at that peer.
    return DataSyncRecordPtr(
        new DataSyncRecord(Util::createUUIDFromString(path), version, peer, version, peer, deleted));
}

DataSyncStore makeStore(const std::string& peer) {
    DataSyncStore store;
    store.setStoreName("FSDATASTORE");
    store.setPeer(peer);
    return store;
}

// A strategy that keeps the local record in every conflict; it is tested against
// RemoteWinsSyncStrategy.
class KeepLocal : public DataSyncStrategy {
public:
    Resolution resolve(const DataSyncRecord&, const DataSyncRecord&) override { return KEEP_LOCAL; }
};

} // namespace

TEST(DataSyncStatusSet, TextFormRoundTrips) {
    struct Case {
        std::map<std::string, std::int64_t> versions;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"SYNCSERVER", 12}}, "SYNCSERVER:12"},
        {{{"b", 2}, {"a", 1}}, "a:1;b:2"},
        {{{"a;b:c%d e", 3}}, "a%3Bb%3Ac%25d%20e:3"},
        {{{std::string("n\x01l", 3), 4}}, "n%01l:4"},
        {{{"", 5}}, ":5"},
        {{{"big", INT64_MAX}, {"neg", -1}, {"zero", 0}}, "big:9223372036854775807;neg:-1;zero:0"},
        {{{"h\xC3\xA9", 1}}, "h\xC3\xA9:1"},
    };
    for (const Case& c : cases) {
        DataSyncStatusSet set;
        for (const auto& v : c.versions)
            set.setVersion(v.first, v.second);
        EXPECT_EQ(set.toString(), c.text);
        const DataSyncStatusSet parsed(c.text);
        EXPECT_TRUE(parsed.isValid()) << c.text;
        EXPECT_EQ(parsed.getVersions(), c.versions) << c.text;
    }
    // Parsing accepts lower-case hex even though toString writes upper case.
    EXPECT_TRUE(DataSyncStatusSet("a%3bb:1").isValid()); // lower-case hex accepted
    EXPECT_EQ(DataSyncStatusSet("a%3bb:1").getVersion("a;b"), 1);
}

TEST(DataSyncStatusSet, MalformedTextsGiveAnInvalidEmptySet) {
    // Each text breaks one rule: a missing or empty version, an empty entry or trailing separator,
    // non-decimal digits or a leading '+', whitespace or an unescaped ':' in a name, an incomplete
    // or non-hex escape, a duplicate name, or a value outside int64.
    const char* cases[] = {
        "a",
        "a:",
        ":",
        "a:1;",
        ";a:1",
        "a:1;;b:2",
        "a:x",
        "a:1x",
        "a:+1",
        "a:--1",
        "a: 1",
        "a b:1",
        "a:b:1",
        "a%:1",
        "a%4:1",
        "a%zz:1",
        "a:1;a:2",
        "a:9223372036854775808",
        "a:-9223372036854775809",
        "a:99999999999999999999",
        "a\t:1",
    };
    for (const char* text : cases) {
        const DataSyncStatusSet set{std::string(text)};
        EXPECT_FALSE(set.isValid()) << text;
        EXPECT_TRUE(set.getVersions().empty()) << text;
    }
    // INT64_MIN itself parses while one below it fails, so the range check is exact at the bottom.
    EXPECT_TRUE(DataSyncStatusSet("a:-9223372036854775808").isValid());
}

TEST(DataSyncStatusSet, KnowsAndMerge) {
    DataSyncStatusSet a("c1:5;srv:3");
    // knows(peer, v) holds when v is at most the version recorded for that peer; an unknown peer
    // counts as 0, so only version 0 is known for it.
    EXPECT_TRUE(a.knows("c1", 5));
    EXPECT_FALSE(a.knows("c1", 6));
    EXPECT_TRUE(a.knows("unknown", 0));
    EXPECT_FALSE(a.knows("unknown", 1));
    EXPECT_EQ(a.getVersion("unknown"), 0);
    // merge keeps the larger version per peer: c1 stays 5 over 2, srv rises from 3 to 9, and c2 is
    // added at 1.
    a.merge(DataSyncStatusSet("c1:2;srv:9;c2:1"));
    EXPECT_EQ(a.toString(), "c1:5;c2:1;srv:9");
}

TEST(DataSyncStatusSet, MergeBelowStopsJustUnderTheLowestRefusedVersion) {
    std::map<std::string, std::int64_t> refused;
    // noteRefused keeps, per peer, the lowest version refused so far.
    DataSyncStatusSet::noteRefused(refused, "c2", 7);
    DataSyncStatusSet::noteRefused(refused, "c2", 4); // the lowest counts, in any order
    DataSyncStatusSet::noteRefused(refused, "c2", 9);
    DataSyncStatusSet::noteRefused(refused, "c3", 2);
    DataSyncStatusSet::noteRefused(refused, "c4", 1);
    DataSyncStatusSet known("c1:5;c2:1;c3:6");
    // Each capped peer takes at most one below its refused version: c2 gets min(9, 4-1) = 3, and
    // c3 caps at 1, below the 6 it already knew. c4 caps at 0, so no entry is added for it.
    known.mergeBelow(DataSyncStatusSet("c1:8;c2:9;c3:9;c4:3;c5:2"), refused);
    // c1 and c5 as a plain merge; c2 stops at 3; c3 keeps what it knew; c4 learns nothing.
    EXPECT_EQ(known.toString(), "c1:8;c2:3;c3:6;c5:2");
}

TEST(DataSyncRecord, BaseFieldsSurviveARowAndMissingKeysReadEmpty) {
    const DataSyncRecord original(Util::createUUIDFromString("x"), 7, "peerA", 3, "peerB", 1);
    VariantRow row;
    original.saveBase(row);
    // saveBase writes six fields, one per base member, and the row is passed through the byte
    // encoding before loading.
    EXPECT_EQ(row.getNumFields(), 6u);
    RawData bytes(row.getSize());
    ASSERT_TRUE(row.write(bytes));
    VariantRow back;
    ASSERT_TRUE(back.read(bytes));
    DataSyncRecord loaded;
    loaded.loadBase(back);
    EXPECT_EQ(loaded.objId, original.objId);
    EXPECT_EQ(loaded.updatedVersion, 7);
    EXPECT_EQ(loaded.updatedPeer, "peerA");
    EXPECT_EQ(loaded.createdVersion, 3);
    EXPECT_EQ(loaded.createdPeer, "peerB");
    EXPECT_TRUE(loaded.isDeleted());

    VariantRow sparse;
    sparse[DataSyncRecord::KEY_OBJID] = VariantField("not-a-uuid");
    // Starting from a filled copy shows that loadBase resets members whose keys are missing to
    // zero or empty. An objId that is not a UUID becomes the null UUID.
    DataSyncRecord fromSparse(original);
    fromSparse.loadBase(sparse);
    EXPECT_TRUE(fromSparse.objId.isNull());
    EXPECT_EQ(fromSparse.updatedVersion, 0);
    EXPECT_EQ(fromSparse.updatedPeer, "");
    EXPECT_EQ(fromSparse.deleted, 0);
    EXPECT_EQ(sparse.getNumFields(), 1u); // reading added nothing

    // Only a deleted value of 1 counts; 2 is not reported as deleted.
    EXPECT_FALSE(DataSyncRecord(Poco::UUID(), 0, "", 0, "", 2).isDeleted());
}

TEST(DataSyncStore, LocalChangesTakeTheNextOwnVersion) {
    DataSyncStore store = makeStore("client");
    // The store's own version is 4, so the next local change takes 5.
    store.setSyncStatusSet(DataSyncStatusSet("client:4;srv:9"));

    const DataSyncRecordPtr a = rec("a");
    // addNewRecord stamps both the created and updated pairs with the store's peer and the next
    // own version, then raises the status set to that version.
    ASSERT_TRUE(store.addNewRecord(a));
    EXPECT_EQ(a->updatedVersion, 5);
    EXPECT_EQ(a->createdVersion, 5);
    EXPECT_EQ(a->updatedPeer, "client");
    EXPECT_EQ(a->createdPeer, "client");
    EXPECT_FALSE(store.addNewRecord(rec("a"))); // the id is held
    EXPECT_EQ(store.getSyncStatusSet().getVersion("client"), 5);

    // updateRecord takes 6 for the updated pair only; the created pair stays at 5.
    ASSERT_TRUE(store.updateRecord(a));
    EXPECT_EQ(a->updatedVersion, 6);
    EXPECT_EQ(a->createdVersion, 5);
    EXPECT_EQ(store.getSyncStatusSet().toString(), "client:6;srv:9");

    EXPECT_FALSE(store.updateRecord(rec("missing")));
    EXPECT_FALSE(store.deleteRecord(rec("missing")));
    EXPECT_FALSE(store.addNewRecord(DataSyncRecordPtr()));
    EXPECT_FALSE(store.updateRecord(DataSyncRecordPtr()));
    EXPECT_FALSE(store.deleteRecord(DataSyncRecordPtr()));
    EXPECT_EQ(store.getSyncStatusSet().getVersion("client"), 6); // refusals took no version
}

TEST(DataSyncStore, DeleteKeepsATombstoneAndUpdateRevivesIt) {
    DataSyncStore store = makeStore("client");
    const DataSyncRecordPtr a = rec("a");
    ASSERT_TRUE(store.addNewRecord(a));
    // Deleting sets the flag and takes version 2, because the add took 1. The record stays in the
    // store as a tombstone and still counts in size.
    ASSERT_TRUE(store.deleteRecord(a));
    EXPECT_TRUE(a->isDeleted());
    EXPECT_EQ(a->updatedVersion, 2);
    EXPECT_EQ(store.getRecord(a->objId), a);
    EXPECT_EQ(store.size(), 1u);

    // A fresh object standing for the same id replaces the held pointer.
    const DataSyncRecordPtr revived(new DataSyncRecord(*a));
    // updateRecord matches by object id, so the copy replaces the held pointer, clears the deleted
    // flag and takes version 3.
    ASSERT_TRUE(store.updateRecord(revived));
    EXPECT_FALSE(revived->isDeleted());
    EXPECT_EQ(revived->updatedVersion, 3);
    EXPECT_EQ(store.getRecord(a->objId), revived);
    EXPECT_EQ(store.getDirtyRecords().at(a->objId), revived);
}

TEST(DataSyncStore, InsertLoadsWithoutDirtAndLocalChangesAreDirtyUntilCleared) {
    DataSyncStore store = makeStore("client");
    const DataSyncRecordPtr loaded = remoteRec("loaded", 3, "srv");
    // insert stores a record as it is, with no new version, no dirty mark and no status change; a
    // second insert of the same id or a null pointer is refused.
    ASSERT_TRUE(store.insert(loaded));
    EXPECT_FALSE(store.insert(remoteRec("loaded", 4, "srv")));
    EXPECT_FALSE(store.insert(DataSyncRecordPtr()));
    EXPECT_TRUE(store.getDirtyRecords().empty());
    EXPECT_EQ(loaded->updatedVersion, 3);
    EXPECT_TRUE(store.getSyncStatusSet().getVersions().empty());

    ASSERT_TRUE(store.addNewRecord(rec("z")));
    ASSERT_TRUE(store.addNewRecord(rec("b")));
    ASSERT_TRUE(store.deleteRecord(loaded));
    EXPECT_EQ(store.getDirtyRecords().size(), 3u);
    Poco::UUID previous;
    for (const auto& entry : store.getDirtyRecords()) { // ordered by object id
        // previous starts as the null UUID, so the first entry passes; after that each id must be
        // greater than the one before.
        EXPECT_TRUE(previous < entry.first || previous.isNull());
        previous = entry.first;
    }
    // Clearing the dirty marks leaves the records themselves in the store.
    store.clearDirtyRecords();
    EXPECT_TRUE(store.getDirtyRecords().empty());
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.getRecord(Util::createUUIDFromString("none")));
}

TEST(DataSyncManager, DeltaHoldsWhatTheOtherSideDoesNotKnow) {
    DataSyncStore store = makeStore("client");
    store.insert(remoteRec("from-server", 4, "srv"));
    store.insert(remoteRec("old-local", 2, "client"));
    const DataSyncRecordPtr fresh = rec("fresh");
    store.addNewRecord(fresh); // client:1: the status set started empty
    store.insert(remoteRec("gone", 9, "other", 1));
    const DataSyncRecordPtr changed = store.getRecord(Util::createUUIDFromString("old-local"));
    store.updateRecord(changed); // client:2

    DataSyncManager manager;
    // This set knows every stamp: srv:4, client:2 (which covers old-local's update and fresh's
    // client:1) and other:9 for the tombstone, so nothing is due.
    EXPECT_EQ(manager.getDeltaRecordSet(store, DataSyncStatusSet("client:2;srv:4;other:9")).size(), 0u);

    // With client:1, the update at client:2 is unknown, and "other" is absent so it counts as 0,
    // below 9; fresh at client:1 and from-server at srv:4 are known.
    const DataSyncRecordList delta = manager.getDeltaRecordSet(store, DataSyncStatusSet("client:1;srv:4"));
    ASSERT_EQ(delta.size(), 2u); // changed (client:2) and the tombstone of "other"
    // The delta comes back ordered by object id.
    EXPECT_TRUE(delta[0]->objId < delta[1]->objId);
    bool sawTombstone = false;
    for (const auto& r : delta)
        sawTombstone = sawTombstone || r->isDeleted();
    EXPECT_TRUE(sawTombstone);

    // An empty set knows only version 0, so every record in the store is due.
    EXPECT_EQ(manager.getDeltaRecordSet(store, DataSyncStatusSet()).size(), store.size());
}

TEST(DataSyncManager, ApplyAddsReplacesMarksDirtyAndMergesStatus) {
    DataSyncStore store = makeStore("client");
    store.setSyncStatusSet(DataSyncStatusSet("client:3;srv:5"));
    store.insert(remoteRec("known", 5, "srv"));
    store.insert(remoteRec("mine-sent", 3, "client"));

    DataSyncRecordList incoming = {remoteRec("known", 6, "srv"), remoteRec("new", 7, "srv"),
                                   remoteRec("mine-sent", 8, "srv", 1)};
    DataSyncStats stats;
    DataSyncManager manager;
    // The arguments are the target store, the local and remote status sets, the sending peer, the
    // conflict strategy, the incoming records and the counters to fill.
    ASSERT_TRUE(manager.applyDeltaRecordSet(
        store, DataSyncStatusSet("client:3"), DataSyncStatusSet("client:3;srv:8"), "srv",
        DataSyncStrategyPtr(new RemoteWinsSyncStrategy()), incoming, stats));
    // "known" and "mine-sent" replace held records (2 updated) and "new" is added. mine-sent's
    // local stamp client:3 is known to the remote set, so it is no conflict even though it comes
    // back deleted.
    EXPECT_EQ(stats.received, 3);
    EXPECT_EQ(stats.added, 1);
    EXPECT_EQ(stats.updated, 2);
    EXPECT_EQ(stats.conflicts, 0);
    EXPECT_EQ(stats.skipped, 0);
    EXPECT_EQ(incoming.size(), 3u);
    EXPECT_EQ(store.size(), 3u);
    // Every applied record is marked dirty, replacements included.
    EXPECT_EQ(store.getDirtyRecords().size(), 3u);
    EXPECT_EQ(store.getRecord(Util::createUUIDFromString("known"))->updatedVersion, 6);
    EXPECT_TRUE(store.getRecord(Util::createUUIDFromString("mine-sent"))->isDeleted());
    // The store's status set takes in the remote set: srv rises to 8 and client stays 3.
    EXPECT_EQ(store.getSyncStatusSet().toString(), "client:3;srv:8");

    // The applied records are now known locally, so they are not sent back.
    EXPECT_TRUE(manager.getDeltaRecordSet(store, DataSyncStatusSet("client:3;srv:8")).empty());
}

TEST(DataSyncManager, ConflictsFollowTheStrategy) {
    for (bool remoteWins : {true, false}) {
        DataSyncStore store = makeStore("client");
        store.setSyncStatusSet(DataSyncStatusSet("srv:5"));
        store.insert(remoteRec("edited", 5, "srv"));
        const DataSyncRecordPtr local = store.getRecord(Util::createUUIDFromString("edited"));
        // The local client:1 stamp is outside the remote set srv:6, so the incoming "edited"
        // record is a conflict.
        store.updateRecord(local); // client:1, which the server has not seen
        store.clearDirtyRecords();

        const DataSyncRecordPtr remote = remoteRec("edited", 6, "srv");
        DataSyncRecordList incoming = {remote, remoteRec("other", 6, "srv")};
        DataSyncStrategyPtr strategy(remoteWins ? static_cast<DataSyncStrategy*>(new RemoteWinsSyncStrategy())
                                                : new KeepLocal());
        DataSyncStats stats;
        ASSERT_TRUE(DataSyncManager().applyDeltaRecordSet(
            store, DataSyncStatusSet(), DataSyncStatusSet("srv:6"), "srv", strategy, incoming, stats));
        EXPECT_EQ(stats.conflicts, 1);
        EXPECT_EQ(stats.added, 1);
        if (remoteWins) {
            EXPECT_EQ(store.getRecord(remote->objId), remote);
            EXPECT_EQ(stats.updated, 1);
            EXPECT_EQ(stats.skipped, 0);
            EXPECT_EQ(incoming.size(), 2u);
            EXPECT_EQ(store.getDirtyRecords().size(), 2u);
        } else {
            // When the local record is kept, the remote one counts as skipped, is removed from the
            // incoming list and is not marked dirty; only "other" is dirty.
            EXPECT_EQ(store.getRecord(remote->objId), local);
            EXPECT_EQ(stats.updated, 0);
            EXPECT_EQ(stats.skipped, 1);
            ASSERT_EQ(incoming.size(), 1u);
            EXPECT_NE(incoming[0]->objId, remote->objId);
            EXPECT_EQ(store.getDirtyRecords().size(), 1u);
        }
        // Under either strategy the status set advances to srv:6 and keeps client:1.
        EXPECT_EQ(store.getSyncStatusSet().toString(), "client:1;srv:6");
    }
}

TEST(DataSyncManager, RefusesInputItCannotTrustAndChangesNothing) {
    const DataSyncStatusSet good("srv:2");
    const DataSyncStatusSet bad(std::string("srv:x"));
    const DataSyncStrategyPtr wins(new RemoteWinsSyncStrategy());
    struct Case {
        const char* what;
        DataSyncStatusSet local, remote;
        std::string peer;
        DataSyncStrategyPtr strategy;
        DataSyncRecordList records;
    };
    const Case cases[] = {
        {"unparseable remote set", good, bad, "srv", wins, {remoteRec("a", 1, "srv")}},
        {"unparseable local set", bad, good, "srv", wins, {remoteRec("a", 1, "srv")}},
        {"empty remote peer", good, good, "", wins, {remoteRec("a", 1, "srv")}},
        {"no strategy", good, good, "srv", DataSyncStrategyPtr(), {remoteRec("a", 1, "srv")}},
        {"null record", good, good, "srv", wins, {remoteRec("a", 1, "srv"), DataSyncRecordPtr()}},
        {"null object id",
         good,
         good,
         "srv",
         wins,
         {remoteRec("a", 1, "srv"),
          DataSyncRecordPtr(new DataSyncRecord(Poco::UUID(), 2, "srv", 2, "srv", 0))}},
    };
    for (const Case& c : cases) {
        DataSyncStore store = makeStore("client");
        store.setSyncStatusSet(DataSyncStatusSet("client:1"));
        DataSyncRecordList records = c.records;
        DataSyncStats stats;
        EXPECT_FALSE(DataSyncManager().applyDeltaRecordSet(store, c.local, c.remote, c.peer, c.strategy,
                                                           records, stats))
            << c.what;
        // A refusal leaves the store, dirty set, status set, record list and counters unchanged.
        // In the last two cases the valid first record is not applied either, so every check runs
        // before any change.
        EXPECT_EQ(store.size(), 0u) << c.what;
        EXPECT_TRUE(store.getDirtyRecords().empty()) << c.what;
        EXPECT_EQ(store.getSyncStatusSet().toString(), "client:1") << c.what;
        EXPECT_EQ(records.size(), c.records.size()) << c.what;
        EXPECT_EQ(stats.received, 0) << c.what;
    }
}

TEST(DataSyncManager, TwoStoresConvergeThroughDeltas) {
    // A client and a server store exchanging deltas the way a sync cycle does.
    DataSyncStore client = makeStore("client");
    DataSyncStore server = makeStore("SYNCSERVER");
    DataSyncManager manager;
    const DataSyncStrategyPtr wins(new RemoteWinsSyncStrategy());

    client.addNewRecord(rec("c1"));
    client.addNewRecord(rec("c2"));
    server.addNewRecord(rec("s1"));

    // Records are copied before applying so the two stores never share record objects. The
    // receiver's own status set serves as the local set and the sender's as the remote one.
    auto push = [&](DataSyncStore& from, DataSyncStore& to) {
        DataSyncRecordList delta;
        for (const DataSyncRecordPtr& r : manager.getDeltaRecordSet(from, to.getSyncStatusSet()))
            delta.push_back(DataSyncRecordPtr(new DataSyncRecord(*r)));
        DataSyncStats stats;
        EXPECT_TRUE(manager.applyDeltaRecordSet(to, to.getSyncStatusSet(), from.getSyncStatusSet(),
                                                from.getPeer(), wins, delta, stats));
        return delta.size();
    };
    // The client's empty status set does not know s1, so exactly that one record is sent.
    EXPECT_EQ(push(server, client), 1u);
    EXPECT_EQ(push(client, server), 2u); // s1 is known to the server, not sent back
    EXPECT_EQ(push(server, client), 0u);
    EXPECT_EQ(client.size(), 3u);
    EXPECT_EQ(server.size(), 3u);
    // After the three pushes both sets read client:2;SYNCSERVER:1.
    EXPECT_EQ(client.getSyncStatusSet(), server.getSyncStatusSet());

    // The server's delete stamps a new SYNCSERVER version on its copy of c1. The client does not
    // know that version, so exactly the tombstone flows back and marks c1 deleted there.
    server.deleteRecord(server.getRecord(Util::createUUIDFromString("c1")));
    EXPECT_EQ(push(server, client), 1u);
    EXPECT_TRUE(client.getRecord(Util::createUUIDFromString("c1"))->isDeleted());
}
