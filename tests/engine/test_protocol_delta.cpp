// Delta fetch and the upload transaction against the in-process devserver; scripted replies
// through its reply-replacing fault.

#include "support/EngineFixture.h"
#include "support/ScriptedHttpServer.h"

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Message.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace QuilloTest;
using Quillo::Message;
using Quillo::VariantField;
using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSSyncRecordList;
using Quillo::Sync::FSSyncRecordPtr;
using Quillo::Sync::FSWorker;

namespace {

// Route keys for the devserver's setFault and requestCount; the same paths appear in the request
// URIs that the scripted server records.
const char* const kDeltaRoute = "/app/sync/getsyncdelta";
const char* const kBeginRoute = "/app/sync/begintransaction";
const char* const kEndRoute = "/app/sync/endtransaction";
// Content type for every scripted reply that carries a binary Message; the end-transaction replies
// are XML and are sent with no type.
const char* const kMessageType = "application/octet-stream";

// Drains the worker's notification queue and keeps only the message text, so a second call right
// after returns an empty list; title and extra are read but not checked here.
std::vector<std::string> takeNotifications(FSWorker& worker) {
    std::vector<std::string> messages;
    std::string title, message, extra;
    while (worker.notifications.getNextItem(title, message, extra))
        messages.push_back(message);
    return messages;
}

// A record that is not an FSSyncRecord becomes a marker path, so a path comparison fails visibly
// instead of dereferencing the failed cast.
std::string fullPathOf(const Quillo::DataSyncRecordPtr& record) {
    FSSyncRecordPtr fs = boost::dynamic_pointer_cast<FSSyncRecord>(record);
    return fs ? fs->getFullPath() : "<not a file record>";
}

std::vector<std::string> pathsOf(const Quillo::Sync::RecordList& records) {
    std::vector<std::string> paths;
    for (const auto& record : records)
        paths.push_back(fullPathOf(record));
    return paths;
}

// Loads the client's store from the database on each call, so the text includes records added
// after earlier calls; tests pass it as the server's status to get a status set that covers every
// local change.
std::string localStatusText(TestClient& owner) {
    Quillo::DataSyncStore store;
    owner.db->loadDataStore(owner.clientId, store);
    return store.getSyncStatusSet().toString();
}

// A delta reply as a compatible server sends it.
Message deltaReply(const std::string& serverStatus, const FSSyncRecordList& records) {
    // The payload is the record row from payloadOf; LocalStatus is a fixed text so tests can see
    // it copied into the worker, and version 2 is the one the worker accepts, as the version test
    // shows with 1 and with none.
    Message reply("sync", "GETSYNCDELTA");
    reply.setRawData(payloadOf(records));
    Quillo::VariantRow& row = reply.getRow("DataSync");
    row["LocalStatus"] = VariantField("client-status");
    row["RemoteStatus"] = VariantField(serverStatus);
    row["RemotePeer"] = VariantField("SYNCSERVER");
    row["DOWNLOADBASEPATH"] = VariantField("/files");
    row["QUILLO_SYNC_PROTOCOL_VERSION"] = VariantField("2");
    return reply;
}

// Each test starts connected and holding the server lock, because SetUp asserts doLock after the
// base fixture is ready.
class DeltaTest : public ConnectedWorkerFixture {
protected:
    void SetUp() override {
        ConnectedWorkerFixture::SetUp();
        // An ASSERT failure in the base SetUp only leaves that function, so this check stops a
        // broken fixture from going on to doLock.
        if (HasFatalFailure())
            return;
        // The granted lock also sets the interval to 120; RefusedDelta relies on that value.
        ASSERT_TRUE(worker->doLock());
    }

    // Gives the client a folder, a file of 2048 bytes and a deleted file.
    void addLocalChanges() {
        client.addFolderRecord("docs");
        client.addFileRecord("docs/a.txt", 2048);
        client.addFileRecord("old.txt", 10);
        // The deleted file stays a record, so a status set that covers nothing yields three
        // records to send: the folder, the file and the tombstone.
        client.deleteRecord("old.txt");
    }

    // Lists and fields with values no reply of these tests carries.
    void markState() {
        worker->remoteStatus = "marked-remote";
        worker->localStatus = "marked-local";
        worker->remotePeer = "marked-peer";
        worker->downloadBasePath = "marked-base";
        worker->downloadList.assign(1, makeRecord("marked-download", 1, 1));
        worker->sendList.assign(1, makeRecord("marked-send", 1, 1));
    }
    // Checks only the two lists; the string fields are checked one by one where a test expects
    // them kept or replaced.
    void expectMarkedLists() {
        EXPECT_EQ(std::vector<std::string>{"marked-download"}, pathsOf(worker->downloadList));
        EXPECT_EQ(std::vector<std::string>{"marked-send"}, pathsOf(worker->sendList));
    }
};

} // namespace

// doGetSyncDelta returns false when there is nothing to download or send, while received and
// deltaFetched show that a good reply still came.
TEST_F(DeltaTest, EmptyAccountGivesAGoodDeltaWithNothingToDo) {
    worker->interval = 480;
    bool received = false;
    EXPECT_FALSE(worker->doGetSyncDelta(received));
    EXPECT_TRUE(received);
    EXPECT_TRUE(worker->deltaFetched);
    // A good delta moves the interval from 480 down to the short 120.
    EXPECT_EQ(120, worker->interval);
    EXPECT_TRUE(worker->downloadList.empty());
    EXPECT_TRUE(worker->sendList.empty());
    EXPECT_EQ("SYNCSERVER", worker->remotePeer);
    EXPECT_FALSE(worker->downloadBasePath.empty());
    EXPECT_TRUE(log->has("doGetSyncDelta"));
    EXPECT_TRUE(log->has("FS Need to Download : 0"));
    EXPECT_TRUE(log->has("FS Need to Update : 0"));
    EXPECT_EQ(0, log->errorCount()) << log->dump();
}

TEST_F(DeltaTest, RefusedDeltaChangesNothingButTheInterval) {
    QuilloDev::DevFault fault;
    fault.deltaFail = true;
    server->setFault(kDeltaRoute, fault);
    markState();
    bool received = false;
    EXPECT_FALSE(worker->doGetSyncDelta(received));
    EXPECT_FALSE(received);
    EXPECT_FALSE(worker->deltaFetched);
    // This test does not set the interval; the lock in SetUp left it at 120, so 480 shows the
    // refusal itself set the long interval.
    EXPECT_EQ(480, worker->interval);
    EXPECT_EQ("marked-remote", worker->remoteStatus);
    EXPECT_EQ("marked-local", worker->localStatus);
    EXPECT_EQ("marked-peer", worker->remotePeer);
    EXPECT_EQ("marked-base", worker->downloadBasePath);
    expectMarkedLists();
    EXPECT_EQ(1, log->count("Failed to get Delta.. proceeding..")) << log->dump();
    // A refused delta is only logged; no notification reaches the user, unlike the version
    // mismatch below.
    EXPECT_TRUE(takeNotifications(*worker).empty());
}

TEST_F(DeltaTest, IncompatibleVersionStoresTheFieldsAndKeepsTheLists) {
    for (const char* version : {"1", "-"}) { // "-": the field is missing
        SCOPED_TRACE(version);
        log->clear();
        QuilloDev::DevFault fault;
        fault.protocolVersion = version;
        server->setFault(kDeltaRoute, fault);
        markState();
        // Each pass starts at 120 so the move to 480 is visible on both passes.
        worker->interval = 120;
        bool received = false;
        EXPECT_FALSE(worker->doGetSyncDelta(received));
        EXPECT_FALSE(received);
        EXPECT_EQ(480, worker->interval);
        EXPECT_EQ("SYNCSERVER", worker->remotePeer);
        // The reply's status fields and base path are stored even though its version is refused,
        // while neither list is replaced.
        EXPECT_NE("marked-remote", worker->remoteStatus);
        EXPECT_NE("marked-local", worker->localStatus);
        EXPECT_NE("marked-base", worker->downloadBasePath);
        expectMarkedLists();
        EXPECT_EQ(1, log->count("Server Protocol version mismatch!")) << log->dump();
        // Exactly one notification per pass, since takeNotifications empties the queue each time.
        EXPECT_EQ(std::vector<std::string>{"Error: Incompatible Version"}, takeNotifications(*worker));
    }
}

TEST_F(DeltaTest, PayloadRecordsKeepTheServersOrder) {
    addLocalChanges();
    // The order is not sorted by path, so a worker that sorted the list would fail the comparison
    // below.
    const FSSyncRecordList records{makeRecord("c/z.txt", 1, 5), makeRecord("a.txt", 1, 7),
                                   makeRecord("b", 0, 0)};
    server->setFault(kDeltaRoute,
                     replyWith(messageBytes(deltaReply(localStatusText(client), records)), kMessageType));
    bool received = false;
    EXPECT_TRUE(worker->doGetSyncDelta(received));
    EXPECT_TRUE(received);
    EXPECT_EQ((std::vector<std::string>{"c/z.txt", "a.txt", "b"}), pathsOf(worker->downloadList));
    FSSyncRecordPtr first = boost::dynamic_pointer_cast<FSSyncRecord>(worker->downloadList[0]);
    ASSERT_TRUE(first);
    // makeRecord's third argument comes back as the record's size.
    EXPECT_EQ(5, first->getSize());
    // Each downloaded record takes the reply's RemotePeer as its updatedPeer.
    EXPECT_EQ("SYNCSERVER", first->updatedPeer);
    // The server's status covers every local change.
    EXPECT_TRUE(worker->sendList.empty());
    // The reply's LocalStatus is copied into the worker as it stands.
    EXPECT_EQ("client-status", worker->localStatus);
    EXPECT_EQ("/files", worker->downloadBasePath);
    EXPECT_TRUE(log->has("FS Need to Download : 3"));
}

TEST_F(DeltaTest, SendListFollowsTheServersStatusSet) {
    addLocalChanges();
    struct Case {
        const char* what;
        bool covering;
        bool result;
        std::size_t sent;
    };
    // Same store, two server status sets: a covering one leaves nothing to send and the call
    // returns false; an empty one sends all three local records and returns true; neither reply
    // has records to download.
    for (const Case& c :
         {Case{"server knows everything", true, false, 0}, Case{"server knows nothing", false, true, 3}}) {
        SCOPED_TRACE(c.what);
        const std::string status = c.covering ? localStatusText(client) : "";
        server->setFault(kDeltaRoute, replyWith(messageBytes(deltaReply(status, {})), kMessageType));
        bool received = false;
        EXPECT_EQ(c.result, worker->doGetSyncDelta(received));
        EXPECT_TRUE(received);
        EXPECT_TRUE(worker->deltaFetched);
        EXPECT_EQ(c.sent, worker->sendList.size());
        EXPECT_TRUE(worker->downloadList.empty());
    }
}

TEST_F(DeltaTest, RecordsWrittenBetweenTwoDeltasAreSent) {
    addLocalChanges();
    // Taken once, before new.txt is added, so the same reply stops covering the store after that
    // record is written.
    const std::string covering = localStatusText(client);
    server->setFault(kDeltaRoute, replyWith(messageBytes(deltaReply(covering, {})), kMessageType));
    bool received = false;
    EXPECT_FALSE(worker->doGetSyncDelta(received));
    // received is left true by the first call; this call checks only the return value.
    EXPECT_FALSE(worker->doGetSyncDelta(received)) << "an unchanged store, the same server";
    EXPECT_TRUE(worker->sendList.empty());

    // The server's status set no longer covers the store once a record changed locally.
    client.addFileRecord("docs/new.txt", 5);
    EXPECT_TRUE(worker->doGetSyncDelta(received));
    // Only the record written after the covering status was taken goes to the send list; the three
    // older ones stay covered.
    EXPECT_EQ(std::vector<std::string>{"docs/new.txt"}, pathsOf(worker->sendList));
}

TEST_F(DeltaTest, BadPayloadFieldsAreSkipped) {
    // The payload row is built by hand so its fields can have wrong types and gaps in their names,
    // which payloadOf never produces.
    Message reply = deltaReply("", {});
    Quillo::VariantRow row;
    row["0"] = VariantField(makeRecord("kept-1.txt", 1, 1)->toRawData());
    row["1"] = VariantField(std::int32_t(7)); // not a record
    row["3"] = VariantField(makeRecord("never-read.txt", 1, 1)->toRawData());
    // The buffer is sized from the row before writing; a failed write ends the test, since the
    // reply would not hold the intended row.
    Quillo::RawDataPtr bytes(new Quillo::RawData(row.getSize()));
    ASSERT_TRUE(row.write(*bytes));
    reply.setRawData(bytes);
    server->setFault(kDeltaRoute, replyWith(messageBytes(reply), kMessageType));

    bool received = false;
    EXPECT_TRUE(worker->doGetSyncDelta(received));
    // Three fields: "0" is read, "1" holds no record, "2" is missing.
    EXPECT_EQ(std::vector<std::string>{"kept-1.txt"}, pathsOf(worker->downloadList));
    // Two errors, one for field "1" and one for the missing "2"; fields are looked up by the
    // indexes 0 to 2, so "3" is never read.
    EXPECT_EQ(2, log->errorCount()) << log->dump();
}

TEST_F(DeltaTest, MalformedReplyBytesAreAFailedRequest) {
    server->setFault(kDeltaRoute, replyWith("this is no message", kMessageType));
    markState();
    bool received = false;
    EXPECT_FALSE(worker->doGetSyncDelta(received));
    EXPECT_FALSE(received);
    // Bytes that do not parse as a Message count as a failed request: the connected flag drops and
    // the state set by markState stays.
    EXPECT_FALSE(worker->connected);
    EXPECT_EQ(1, log->errorCount()) << log->dump();
    EXPECT_EQ("marked-remote", worker->remoteStatus);
    expectMarkedLists();
}

TEST_F(DeltaTest, DeltaRequestCarriesTheLocalStatusSet) {
    addLocalChanges();
    // A scripted server replaces the devserver so the raw request can be read; the account map's
    // url is the base the connector sends to.
    ScriptedHttpServer scripted;
    ScriptedHttpServer::Reply reply;
    reply.contentType = kMessageType;
    reply.body = messageBytes(deltaReply("", {}));
    scripted.setReply(reply);
    (*worker->accounts.front())["url"] = scripted.baseUrl();

    bool received = false;
    EXPECT_TRUE(worker->doGetSyncDelta(received));
    std::vector<ScriptedHttpServer::Request> seen = scripted.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    // The friendly name is percent-encoded in the query and the client id is appended as it
    // stands.
    EXPECT_EQ("/app/sync/getsyncdelta?friendly=Test%20PC&name=" + clientId, seen[0].uri);
    EXPECT_EQ("application/x-www-form-urlencoded", seen[0].contentType);
    Message sent(seen[0].body.data(), seen[0].body.size());
    ASSERT_TRUE(sent.isValid());
    EXPECT_EQ("sync", sent.getApplication());
    EXPECT_EQ("GETSYNCDELTA", sent.getCommand());
    // The client's own status set travels in the field named RemoteStatus.
    EXPECT_EQ(localStatusText(client), sent.getRow("DataSync").getField("RemoteStatus").getString());
}

TEST_F(DeltaTest, BeginTransactionWithoutStatusSendsEverything) {
    addLocalChanges();
    Message reply("sync", "BEGINTRANSACTION");
    reply.setRawData(payloadOf({makeRecord("docs/a.txt", 1, 1024)}));
    server->setFault(kBeginRoute, replyWith(messageBytes(reply), kMessageType));
    // Set to a covering status first, so the test shows that a reply with no status resets it to
    // empty and all three records go.
    worker->remoteStatus = localStatusText(client);

    EXPECT_TRUE(worker->doBeginTransaction());
    EXPECT_EQ("", worker->remoteStatus);
    EXPECT_EQ(3u, worker->sendList.size());
    // Only the server file that is also on the send list is kept, with the server's size of 1024
    // rather than the local 2048.
    ASSERT_EQ(1u, worker->serverFiles.size());
    EXPECT_EQ("docs/a.txt", worker->serverFiles[0].getFullPath());
    EXPECT_EQ(1024, worker->serverFiles[0].getSize());
    EXPECT_TRUE(log->has("doBeginTransaction"));
}

// The server names every file it holds, far more than one transaction sends: its list is taken as
// it arrives, with the send list made from the status set at the head of the reply before the list
// comes, so that the list is never held whole.
TEST_F(DeltaTest, TheServersListOfItsFilesIsTakenAsItArrives) {
    addLocalChanges();
    FSSyncRecordList held;
    // 3000 files the client does not have, plus the one it is about to send.
    for (int i = 0; i < 3000; ++i)
        held.push_back(makeRecord("other/f" + std::to_string(i) + ".txt", 1, 100));
    held.push_back(makeRecord("docs/a.txt", 1, 1024));
    Message begin("sync", "BEGINTRANSACTION");
    begin.setRawData(payloadOf(held));
    begin.getRow("DataSync")["RemoteStatus"] = VariantField("");

    ScriptedHttpServer scripted;
    ScriptedHttpServer::Reply reply;
    reply.contentType = kMessageType;
    reply.body = messageBytes(begin);
    // The scripted server sends a third of the body, runs beforeRest, then sends the rest.
    reply.holdAfter = reply.body.size() / 3;
    const std::uint64_t loadedBefore = db->getRecordsLoaded();
    bool sendListBeforeTheRest = false;
    // Waits up to 5000 for the store's load counter to move while the rest of the body is held
    // back; true means the send list was built from the store before the list was read through.
    reply.beforeRest = [&] {
        sendListBeforeTheRest = waitUntil([&] { return db->getRecordsLoaded() > loadedBefore; }, 5000);
    };
    scripted.setReply(reply);
    (*worker->accounts.front())["url"] = scripted.baseUrl();

    ASSERT_TRUE(worker->doBeginTransaction()) << log->dump();
    EXPECT_TRUE(sendListBeforeTheRest) << "the whole list was read before the send list was made";
    // Three records to send, because the empty RemoteStatus covers nothing.
    EXPECT_EQ(3u, worker->sendList.size());
    // Of the 3001 files named, only docs/a.txt is on the send list, so only it is kept.
    ASSERT_EQ(1u, worker->serverFiles.size());
    EXPECT_EQ("docs/a.txt", worker->serverFiles[0].getFullPath());
    EXPECT_EQ(1024, worker->serverFiles[0].getSize());
    EXPECT_EQ(0, log->errorCount()) << log->dump();
}

// A begin-transaction reply read as it arrives fails as one read whole does, and a list that is
// no row is dropped while the transaction goes on.
TEST_F(DeltaTest, BeginTransactionRepliesThatAreNotSound) {
    addLocalChanges();
    Message sound("sync", "BEGINTRANSACTION");
    sound.getRow("DataSync")["RemoteStatus"] = VariantField("");
    sound.setRawData(payloadOf({makeRecord("docs/a.txt", 1, 1024)}));
    const std::string soundBytes = messageBytes(sound);
    Message noRow = sound;
    noRow.setRawData(Quillo::RawDataPtr(new Quillo::RawData("no row here", 11)));
    // A list that claims 4 GiB and brings blanks until the reply passes its bound.
    std::string endless = soundBytes;
    const std::size_t payloadSize = sound.getRawData()->getSize();
    // The four bytes right ahead of the payload, which the comment above treats as the list's
    // length, are set to all 0xFF.
    endless.replace(endless.size() - payloadSize - 4, 4, std::string(4, '\xFF'));

    struct Case {
        const char* what;
        std::string body;
        // padding and declared follow the scripted Reply: a declared length of -1 sends the real
        // length and -2 sends none.
        std::int64_t padding;
        std::int64_t declared;
        bool accepted;
        const char* error; // the one error line, or "" for none
    };
    // The padding of 104857600 bytes matches the reply bound in the lock tests; with no declared
    // length the read fails once the bound is passed.
    const Case cases[] = {
        {"sound", soundBytes, 0, -1, true, ""},
        {"bytes that are no message", "this is no message", 0, -1, false, "doBeginTransaction Bad message in reply"},
        {"cut inside the list", soundBytes.substr(0, soundBytes.size() - 9), 0, -1, false,
         "doBeginTransaction Bad message in reply"},
        {"a list that is no row", messageBytes(noRow), 0, -1, true,
         "doBeginTransaction Payload is not a record row, ignored"},
        {"undeclared, past the bound", endless, 104857600, -2, false,
         "doBeginTransaction Bad response Get Content Length "},
    };
    ScriptedHttpServer scripted;
    (*worker->accounts.front())["url"] = scripted.baseUrl();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        markState();
        worker->serverFiles.clear();
        // Reset on each pass, since a rejected reply clears the flag.
        worker->connected = true;
        ScriptedHttpServer::Reply reply;
        reply.contentType = kMessageType;
        reply.body = c.body;
        reply.padding = c.padding;
        reply.declaredLength = c.declared;
        scripted.setReply(reply);

        EXPECT_EQ(c.accepted, worker->doBeginTransaction());
        EXPECT_EQ(c.accepted, worker->connected);
        // A case logs at most one error, and when it does, it is exactly the line in the table.
        EXPECT_EQ(*c.error ? 1 : 0, log->errorCount()) << log->dump();
        if (*c.error) {
            EXPECT_EQ(1, log->count(c.error)) << log->dump();
        }
        if (!c.accepted) {
            // A rejected reply leaves remoteStatus and the send list as markState set them.
            EXPECT_EQ("marked-remote", worker->remoteStatus);
            EXPECT_EQ(std::vector<std::string>{"marked-send"}, pathsOf(worker->sendList));
            continue;
        }
        EXPECT_EQ("", worker->remoteStatus);
        EXPECT_EQ(3u, worker->sendList.size());
        // The no-row case goes on with its send list but drops the server's list, so no server
        // file is kept.
        EXPECT_EQ(std::string(c.what) == "sound" ? 1u : 0u, worker->serverFiles.size());
    }
}

TEST_F(DeltaTest, EndTransactionReplies) {
    addLocalChanges();
    struct Case {
        const char* what;
        std::string body;
        bool accepted;
        std::string errorLine;
        std::string notification;
    };
    // Only a result of 1 or lower-case true is accepted; TRUE is refused, and the message
    // exceededsyncsize also gives the quota notification.
    const Case cases[] = {
        {"result 1", "<command><result>1</result></command>", true, "", ""},
        {"result true", "<reply><command><result>true</result></command></reply>", true, "", ""},
        {"result TRUE", "<command><result>TRUE</result><message>no</message></command>", false,
         "FS END TRANSACTION FAILED: no", ""},
        {"quota", "<command><result>0</result><message>exceededsyncsize</message></command>", false,
         "FS END TRANSACTION FAILED: exceededsyncsize", "Exceed Sync Quota: Upgrade"},
        {"other refusal", "<command><result>0</result><message>busy</message></command>", false,
         "FS END TRANSACTION FAILED: busy", ""},
        {"no command record", "<reply/>", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        // Activities are cleared for each case, so each case counts only its own.
        ASSERT_TRUE(db->clearActivities());
        server->setFault(kEndRoute, replyWith(c.body));
        Quillo::DataSyncStore store;
        db->loadDataStore(clientId, store);
        // Comparing the whole store with an empty status set gives all three local records, the
        // same send list a delta from a server that knows nothing gives.
        worker->sendList = Quillo::DataSyncManager().getDeltaRecordSet(store, Quillo::DataSyncStatusSet());
        ASSERT_EQ(3u, worker->sendList.size());

        EXPECT_EQ(c.accepted, worker->doEndTransaction());
        Quillo::Sync::FSActivityList activities;
        ASSERT_TRUE(db->getActivities(activities));
        // A refusal that names no record is narrowed down to each record alone; each is then
        // held back with one error entry of its own.
        activities.erase(std::remove_if(activities.begin(), activities.end(),
                                        [](const Quillo::Sync::FSActivityPtr& a) { return a->type == 5; }),
                         activities.end());
        if (c.accepted) {
            // Only the changed file: not the folder, not the tombstone.
            ASSERT_EQ(1u, activities.size());
            // 2048 bytes from addLocalChanges are shown as 2.00 KB.
            EXPECT_EQ("docs/a.txt (2.00 KB)", activities[0]->message);
            EXPECT_EQ("docs/a.txt", activities[0]->fullPath);
            EXPECT_EQ(2, activities[0]->type);
            EXPECT_EQ(2, activities[0]->level);
            EXPECT_EQ(friendlyName, activities[0]->friendlyName);
        } else {
            EXPECT_TRUE(activities.empty());
        }
        if (c.errorLine.empty())
            EXPECT_EQ(0, log->errorCount()) << log->dump();
        else
            EXPECT_LE(1, log->count(c.errorLine)) << log->dump();
        std::vector<std::string> notes = takeNotifications(*worker);
        if (!c.notification.empty()) {
            EXPECT_EQ(1, std::count(notes.begin(), notes.end(), c.notification));
        } else if (c.accepted || c.errorLine.empty()) {
            EXPECT_TRUE(notes.empty());
        }
    }
}

TEST_F(DeltaTest, EmptySendListStillSendsAMessage) {
    ScriptedHttpServer scripted;
    ScriptedHttpServer::Reply reply;
    reply.body = "<command><result>1</result></command>";
    scripted.setReply(reply);
    (*worker->accounts.front())["url"] = scripted.baseUrl();
    // This value comes back in the request's LocalStatus field, and the client's own status set
    // goes in RemoteStatus.
    worker->remoteStatus = "server-status";
    worker->sendList.clear();

    EXPECT_TRUE(worker->doEndTransaction());
    std::vector<ScriptedHttpServer::Request> seen = scripted.requests();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST", seen[0].method);
    EXPECT_EQ("/app/sync/endtransaction?friendly=Test%20PC&name=" + clientId, seen[0].uri);
    Message sent(seen[0].body.data(), seen[0].body.size());
    ASSERT_TRUE(sent.isValid());
    EXPECT_EQ("ENDTRANSACTION", sent.getCommand());
    ASSERT_TRUE(sent.getRawData());
    Quillo::VariantRow payload;
    // The payload is still attached and reads as a row with no fields.
    EXPECT_TRUE(payload.read(*sent.getRawData()));
    EXPECT_EQ(0u, payload.getNumFields());
    Quillo::VariantRow& fields = sent.getRow("DataSync");
    EXPECT_EQ("DeltaList", fields.getField("Operation").getString());
    EXPECT_EQ("FSDATASTORE", fields.getField("StoreName").getString());
    EXPECT_EQ(localStatusText(client), fields.getField("RemoteStatus").getString());
    EXPECT_EQ("server-status", fields.getField("LocalStatus").getString());
    EXPECT_EQ(clientId, fields.getField("RemotePeer").getString());
    EXPECT_EQ("SYNCSERVER", fields.getField("LocalPeer").getString());
}

TEST_F(DeltaTest, TransactionRoundTripReachesASecondClient) {
    client.addFolderRecord("docs");
    client.addFileRecord("docs/a.txt", 5);
    // stageUpload gives docs/a.txt the bytes the server is later read back for.
    stageUpload(client, "docs/a.txt", "hello");

    bool received = false;
    ASSERT_TRUE(worker->doGetSyncDelta(received));
    // The folder and the file; nothing is deleted in this test.
    EXPECT_EQ(2u, worker->sendList.size());
    ASSERT_TRUE(worker->doBeginTransaction());
    ASSERT_EQ(1u, worker->serverFiles.size());
    EXPECT_EQ("docs/a.txt", worker->serverFiles[0].getFullPath());
    // Beginning the transaction leaves the send list the delta made.
    EXPECT_EQ(2u, worker->sendList.size());
    ASSERT_TRUE(worker->doEndTransaction()) << log->dump();
    EXPECT_EQ("hello", readServer("docs/a.txt"));

    // The server now knows every local change.
    received = false;
    EXPECT_FALSE(worker->doGetSyncDelta(received));
    EXPECT_TRUE(received);
    EXPECT_TRUE(worker->sendList.empty());
    // Releasing the lock lets the second worker's doLock succeed.
    EXPECT_TRUE(worker->doUnlock());

    TestClient other = makeClient("Other PC");
    boost::shared_ptr<FSWorker> second = makeWorker(other);
    ASSERT_TRUE(second->doLock());
    received = false;
    // true, because the second client has records to download.
    EXPECT_TRUE(second->doGetSyncDelta(received));
    std::vector<std::string> paths = pathsOf(second->downloadList);
    // Sorted, since this test does not check the server's order.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ((std::vector<std::string>{"docs", "docs/a.txt"}), paths);
    EXPECT_EQ(0, log->errorCount()) << log->dump();
}

// A cycle holds what it sends, not the whole store: with many records the server already has, the
// delta, the local application of an empty delta and the transaction read only the new record,
// and of the server's files only that one is kept.
TEST_F(DeltaTest, ACycleReadsOnlyTheRecordsItSends) {
    client.addFolderRecord("docs");
    for (int i = 0; i < 40; ++i) {
        const std::string path = "docs/f" + std::to_string(i) + ".txt";
        client.addFileRecord(path, 5);
        stageUpload(client, path, "hello");
    }
    bool received = false;
    ASSERT_TRUE(worker->doGetSyncDelta(received));
    ASSERT_TRUE(worker->doBeginTransaction());
    ASSERT_TRUE(worker->doEndTransaction()) << log->dump();

    client.addFileRecord("docs/new.txt", 5);
    stageUpload(client, "docs/new.txt", "hello");
    // Counted after the first full cycle, so the bound below measures only the second one.
    const std::uint64_t before = db->getRecordsLoaded();
    ASSERT_TRUE(worker->doGetSyncDelta(received));
    EXPECT_EQ(std::vector<std::string>{"docs/new.txt"}, pathsOf(worker->sendList));
    // Runs between the delta and the transaction, as a cycle does, and is counted in the same
    // bound.
    EXPECT_TRUE(worker->doEndSync());
    ASSERT_TRUE(worker->doBeginTransaction());
    EXPECT_EQ(std::vector<std::string>{"docs/new.txt"}, pathsOf(worker->sendList));
    // Of the 41 files the server names as held, only the one to send is kept for the uploads.
    ASSERT_EQ(1u, worker->serverFiles.size());
    EXPECT_EQ("docs/new.txt", worker->serverFiles[0].getFullPath());
    ASSERT_TRUE(worker->doEndTransaction()) << log->dump();
    // At most two record loads across delta, end sync, begin and end for one record to send,
    // against 42 records in the store.
    EXPECT_LE(db->getRecordsLoaded() - before, 2u) << "records read for one record to send";
    EXPECT_EQ("hello", readServer("docs/new.txt"));

    received = false;
    // After the upload the server's status set covers the store again.
    EXPECT_FALSE(worker->doGetSyncDelta(received));
    EXPECT_TRUE(received);
    EXPECT_TRUE(worker->sendList.empty());
    EXPECT_EQ(0, log->errorCount()) << log->dump();
}
