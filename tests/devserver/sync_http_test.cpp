// The sync application behind the real HTTP server: sessions, query decoding, message bodies,
// uploads staged by the upload route, and faults handed through to the application.

#include "sync_http_support.h"

using namespace SyncHttpSupport;

TEST(SyncHttp, UploadedFileIsStoredAndOfferedToTheNextClient) {
    CoreTest::ServerFixture fixture(
        [](QuilloDev::DevServerOptions& options) { options.enableFaults = true; });
    const std::string cookie = CoreTest::loginProfile(fixture.port, "alice", "alice pw&=+");
    ASSERT_FALSE(cookie.empty());
    HttpClient a(fixture.port, cookie, "client-a (laptop)");

    EXPECT_EQ(401, CoreTest::exchange(fixture.port, "GET", "/app/sync/lock?name=x").status)
        << "no session, no lock";

    SyncTest::XmlRecord lock = first(a.get("lock"), "lock");
    ASSERT_EQ("true", lock["success"]);
    ASSERT_EQ("/uploads/client-a (laptop)", lock["uploadpath"]);
    EXPECT_EQ("2", lock["syncversion"]);

    // The client's record of a new file, sent after its upload.
    Quillo::DataSyncStore store;
    store.setPeer("client-a (laptop)");
    SyncTest::SyncStoreRecordPtr record(new SyncTest::SyncStoreRecord);
    record->objId = Quillo::Util::createUUIDFromString("docs/report.txt");
    record->type = SyncTest::SyncStoreRecord::TYPE_FILE;
    record->name = "report.txt";
    record->parent = "docs";
    record->fullPath = "docs/report.txt";
    record->size = 6;
    record->modified = SyncTest::recordTime(1700000000);
    ASSERT_TRUE(store.addNewRecord(record));

    Quillo::Message begin = message(a.get("begintransaction"));
    ASSERT_TRUE(begin.isValid());
    EXPECT_EQ("", SyncTest::field(begin, "RemoteStatus"));

    CoreTest::Reply uploaded = CoreTest::upload(fixture.port, cookie, encode(lock["uploadpath"] + "/docs"),
                                                "report.txt", "report", "");
    ASSERT_EQ(200, uploaded.status) << uploaded.body;

    Quillo::Message end("sync", "ENDTRANSACTION");
    end.setRawData(SyncTest::payloadOf({record}));
    end.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField(store.getSyncStatusSet().toString());
    end.getRow("DataSync")["RemotePeer"] = Quillo::VariantField("client-a (laptop)");
    EXPECT_EQ("1", first(a.post("endtransaction", end), "command")["result"]);
    EXPECT_EQ("report", CoreTest::readFile(fixture.server->filesRoot("alice") + "/docs/report.txt"));

    // Checksum over the stored file through the download base path, in the other separator form.
    std::string crc;
    ASSERT_TRUE(Quillo::Util::getFileCRC(fixture.server->filesRoot("alice") + "/docs/report.txt", crc, 0, 6));
    SyncTest::XmlRecord sum =
        first(a.get("getchecksum",
                    "&download=1&fullpath=" + encode("\\files\\docs\\report.txt") + "&start=0&length=6"),
              "command");
    EXPECT_EQ("1", sum["result"]);
    EXPECT_EQ(crc, sum["message"]);
    EXPECT_EQ("true", first(a.get("unlock"), "unlock")["success"]);

    // Another client of the account gets the record; a fault on the route reaches the application.
    HttpClient b(fixture.port, cookie, "client-b");
    ASSERT_EQ("true", first(b.get("lock"), "lock")["success"]);
    Quillo::Message ask("sync", "GETSYNCDELTA");
    ask.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField("");
    Quillo::Message delta = message(b.post("getsyncdelta", ask));
    ASSERT_TRUE(delta.isValid());
    std::vector<SyncTest::SyncStoreRecordPtr> records = SyncTest::payloadRecords(delta);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("docs/report.txt", records[0]->fullPath);
    EXPECT_EQ("/files", SyncTest::field(delta, "DOWNLOADBASEPATH"));

    QuilloDev::DevFault fault;
    fault.deltaFail = true;
    fixture.server->setFault("/app/sync/getsyncdelta", fault);
    Quillo::Message refused = message(b.post("getsyncdelta", ask));
    EXPECT_EQ("GETDELTAFAIL", refused.getCommand());
}

// A full disk (here the test budget of --disk-limit) refuses the upload that does not fit, and the
// end of the transaction names that record with its own reason; an upload of the path that does
// fit later takes the mark away again.
TEST(SyncHttp, UploadOutOfSpaceIsNamedDiskFullAtTheEnd) {
    CoreTest::ServerFixture fixture([](QuilloDev::DevServerOptions& options) {
        options.enableFaults = true;
        options.diskLimitBytes = 10;
    });
    const std::string cookie = CoreTest::loginProfile(fixture.port, "alice", "alice pw&=+");
    HttpClient a(fixture.port, cookie, "pc");
    ASSERT_EQ("true", first(a.get("lock"), "lock")["success"]);
    Quillo::DataSyncStore store;
    store.setPeer("pc");
    const auto fits = fileRecord(store, "a.txt", 6);
    const auto tooBig = fileRecord(store, "b.txt", 6);
    ASSERT_TRUE(message(a.get("begintransaction")).isValid());

    EXPECT_EQ(200,
              CoreTest::upload(fixture.port, cookie, encode("/uploads/pc"), "a.txt", "aaaaaa", "").status);
    const CoreTest::Reply full =
        CoreTest::upload(fixture.port, cookie, encode("/uploads/pc"), "b.txt", "bbbbbb", "");
    EXPECT_EQ(400, full.status);
    EXPECT_NE(std::string::npos, full.body.find("no space left")) << full.body;
    const std::string staged = fixture.dir.path() + "/storage/alice/uploads/pc/b.txt";
    EXPECT_EQ("bbbb", CoreTest::readFile(staged)) << "what fitted stays for a resume";

    SyncTest::XmlRecords reply =
        SyncTest::parseRecords(a.post("endtransaction", endMessage(store, {fits, tooBig})).body, "command");
    ASSERT_EQ(2u, reply.size());
    EXPECT_EQ("0", reply[0]["result"]);
    EXPECT_EQ("diskfull", reply[0]["message"]);
    EXPECT_EQ("b.txt", reply[1]["fullpath"]);
    EXPECT_EQ("diskfull", reply[1]["message"]);

    // A smaller file of that path fits: the mark is gone, and what is missing now is the upload.
    EXPECT_EQ(200, CoreTest::upload(fixture.port, cookie, encode("/uploads/pc"), "b.txt", "bb", "").status);
    reply =
        SyncTest::parseRecords(a.post("endtransaction", endMessage(store, {fits, tooBig})).body, "command");
    ASSERT_EQ(2u, reply.size());
    EXPECT_EQ("notuploaded", reply[1]["message"]);

    // The user deletes b.txt: the next end names only a.txt, and b.txt's upload no longer holds the
    // disk, so that a file as large as the room left after a.txt fits.
    reply = SyncTest::parseRecords(a.post("endtransaction", endMessage(store, {fits})).body, "command");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ("1", reply[0]["result"]);
    EXPECT_FALSE(TestSupport::fileExists(staged));
    EXPECT_EQ(200, CoreTest::upload(fixture.port, cookie, encode("/uploads/pc"), "c.txt", "cccc", "").status);
}
