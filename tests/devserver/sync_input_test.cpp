/*
 * Feeds the development sync server input it has to refuse or carry back unchanged, and checks
 * what is left afterwards. One test turns a record into a variant row and raw bytes and reads it
 * back. The other two drive the server's routes through the harness's Server and Client with
 * hostile paths and malformed bodies, then check the replies, the disk and the account's state.
 * Both server tests take the lock first, because the routes answer only the lock holder.
 */
#include "sync_harness.h"

using namespace SyncTest;

namespace {

// Every file and folder under the test's temporary folder outside the account's synced files
// and staging folders: nothing may appear there from a hostile path.
std::vector<std::string> strayEntries(const Server& server) {
    std::vector<std::string> stray;
    // The account root's parent is the test's temporary folder, so every name there except "alice"
    // counts as stray.
    Poco::File parent(Poco::Path(server.root()).parent());
    std::vector<std::string> names;
    parent.list(names);
    for (const auto& name : names)
        if (name != "alice")
            stray.push_back(name);
    Poco::File(server.root()).list(names);
    for (const auto& name : names)
        if (name != "files" && name != "uploads" && name.rfind("syncserver.db", 0) != 0)
            stray.push_back("alice/" + name);
    return stray;
}

} // namespace

TEST(SyncInput, RecordRowCarriesTheNineKeysWithTheirTypes) {
    SyncStoreRecord record;
    record.objId = Quillo::Util::createUUIDFromString("a/b.txt");
    record.updatedVersion = 7;
    record.updatedPeer = "client-a";
    record.createdVersion = 3;
    record.createdPeer = "client-b";
    record.deleted = 1;
    record.type = SyncStoreRecord::TYPE_FILE;
    record.name = "b.txt";
    record.parent = "a";
    record.fullPath = "a/b.txt";
    // A size above the 32-bit range checks that FSSIZE really holds 64 bits.
    record.size = 5000000000LL;
    record.modified = recordTime(1700000000);
    record.attribs = "x,";
    record.flags = "f";
    record.friendly = "Ann's PC";

    Quillo::VariantRow row = record.toVariantRow();
    using Quillo::VariantField;
    // Each key is checked for its presence and for its field type, so a key written with the wrong
    // type fails even when its value would read back.
    const std::pair<const char*, VariantField::Type> keys[] = {
        {"FSTYPE", VariantField::INT32},      {"FSNAME", VariantField::STRING},
        {"FSPARENT", VariantField::STRING},   {"FSFULLPATH", VariantField::STRING},
        {"FSSIZE", VariantField::INT64},      {"FSMODIFIED", VariantField::INT64},
        {"FSATTRIBS", VariantField::STRING},  {"FSFLAGS", VariantField::STRING},
        {"FSFRIENDLY", VariantField::STRING},
    };
    for (const auto& key : keys) {
        ASSERT_TRUE(row.hasField(key.first)) << key.first;
        EXPECT_EQ(key.second, row.getField(key.first).getType()) << key.first;
    }
    // The total count catches any extra or missing field that the key list alone would not notice.
    EXPECT_EQ(9u + 6u, row.getNumFields()) << "the nine keys plus the base fields";

    // A second round trip goes through raw bytes rather than the row, and every member must come
    // back.
    Quillo::RawDataPtr bytes = record.toRawData();
    SyncStoreRecord back;
    back.fromRawData(bytes);
    EXPECT_EQ(record.objId, back.objId);
    EXPECT_EQ(7, back.updatedVersion);
    EXPECT_EQ("client-a", back.updatedPeer);
    EXPECT_EQ(3, back.createdVersion);
    EXPECT_EQ("client-b", back.createdPeer);
    EXPECT_TRUE(back.isDeleted());
    // Comparing with 1 rather than TYPE_FILE pins the constant's stored number.
    EXPECT_EQ(1, back.type);
    EXPECT_EQ("b.txt", back.name);
    EXPECT_EQ("a", back.parent);
    EXPECT_EQ("a/b.txt", back.fullPath);
    EXPECT_EQ(5000000000LL, back.size);
    EXPECT_EQ(record.modified, back.modified);
    EXPECT_EQ("x,", back.attribs);
    EXPECT_EQ("f", back.flags);
    EXPECT_EQ("Ann's PC", back.friendly);
    EXPECT_TRUE(back.toVariantRow() == row);
}

TEST(SyncInput, PathsThatLeaveTheAccountAreRefused) {
    Server server;
    Client a(server, "client-a");
    // The secret file sits beside the account folder; at the end it must be unchanged and be the
    // only stray entry.
    const std::string secret = Poco::Path(server.root()).parent().toString() + "secret.txt";
    writeFile(secret, "outside");
    ASSERT_EQ("true", a.lock()["success"]);

    // With download "1" a path names the download base "/files"; with "0" it is relative to the
    // client's staging folder. Every case climbs out, is absolute, doubles a separator, uses a dot
    // segment or backslashes, or is empty, and each must give result 0.
    const char* checksumPaths[][2] = {
        {"1", "/files/../syncserver.db"},
        {"1", "/files/..\\..\\secret.txt"},
        {"1", "/files//x"},
        {"1", "/files/./x"},
        {"1", "/../secret.txt"},
        {"0", "../../secret.txt"},
        {"0", "..\\..\\..\\secret.txt"},
        {"0", "/etc/passwd"},
        {"0", "a/../../../secret.txt"},
        {"0", ""},
    };
    for (const auto& c : checksumPaths) {
        XmlRecord reply = firstRecord(
            server.call("GET", "getchecksum",
                        a.query({{"download", c[0]}, {"fullpath", c[1]}, {"start", "0"}, {"length", "1"}})),
            "command");
        EXPECT_EQ("0", reply["result"]) << c[1];
    }
    for (const char* path : {"../secret.txt", "..\\secret.txt", "/abs", "a/./b", ""}) {
        XmlRecord reply = firstRecord(
            server.call("GET", "skipupload", a.query({{"fullpath", path}, {"size", "7"}})), "command");
        EXPECT_EQ("0", reply["result"]) << path;
    }

    // Records whose paths climb out, are absolute or use the other separator.
    a.stage("escape.txt", "x");
    // None of these records has a staged upload except escape.txt, yet the only reason expected
    // for each is badpath, so path checks come before upload checks.
    for (const char* path :
         {"../escape.txt", "../../escape.txt", "/escape.txt", "a/../../escape.txt", "a\\..\\..\\escape.txt",
          "a//b", "./escape.txt", "", "../\xff\x01", "../<R&D> \"q\" 'x'"}) {
        SyncStoreRecordPtr record = a.addFile(path, "x");
        (void)record;
    }
    ASSERT_TRUE(a.begin());
    XmlRecords reply = a.end();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ("0", reply[0]["result"]);
    // One leading result record plus one refusal for each of the ten records.
    EXPECT_EQ(11u, reply.size());
    bool sanitised = false, markup = false;
    for (std::size_t i = 1; i < reply.size(); ++i) {
        EXPECT_EQ("badpath", reply[i]["message"]) << reply[i]["fullpath"];
        // The two bytes that XML cannot carry come back as two question marks.
        sanitised = sanitised || reply[i]["fullpath"] == "../??";
        markup = markup || reply[i]["fullpath"] == "../<R&D> \"q\" 'x'";
    }
    EXPECT_TRUE(markup) << "markup characters are escaped and read back as they were";
    EXPECT_TRUE(sanitised) << "bytes XML cannot carry are replaced, so the reply still parses";

    EXPECT_EQ("outside", readFile(secret));
    std::vector<std::string> stray = strayEntries(server);
    // A refused transaction writes nothing outside the account and nothing into its files folder.
    EXPECT_EQ((std::vector<std::string>{"secret.txt"}), stray);
    std::vector<std::string> stored;
    Poco::File(server.root() + "/files").list(stored);
    EXPECT_TRUE(stored.empty());
}

TEST(SyncInput, MalformedBodiesGetAnErrorAndTheAccountKeepsWorking) {
    Server server;
    Client a(server, "client-a");
    a.addFile("kept.txt", "kept");
    ASSERT_EQ("1", a.cycle()["result"]);
    ASSERT_EQ("true", a.lock()["success"]);

    // A valid body with an empty RemoteStatus; its halves and a trailing byte give two of the
    // broken bodies.
    Quillo::Message good("sync", "GETSYNCDELTA");
    good.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField("");
    const std::string whole = bodyOf(good);
    Quillo::Message badStatus("sync", "GETSYNCDELTA");
    badStatus.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField("client-a:x;;");
    Quillo::Message otherCommand("sync", "SOMETHINGELSE");

    // Every broken delta body must get HTTP 400 and a command result of 0.
    const std::string deltaBodies[] = {
        "",          "garbage",         std::string("\0\0\0\0", 4), whole.substr(0, whole.size() / 2),
        whole + "x", bodyOf(badStatus), bodyOf(otherCommand),
    };
    for (const std::string& body : deltaBodies) {
        DevReply reply = server.call("POST", "getsyncdelta", a.query(), body);
        EXPECT_EQ(400, reply.status);
        EXPECT_EQ("0", firstRecord(reply, "command")["result"]);
    }
    // The delta route accepts only POST, so a GET gets 405.
    EXPECT_EQ(405, server.call("GET", "getsyncdelta", a.query()).status);

    // End-transaction bodies: broken message, broken payload row, a payload whose fields are not
    // "0".."n-1", a status set that does not parse, and a record row that is not a record.
    Quillo::Message brokenPayload = a.endMessage();
    // The message stays valid while its payload is seven bytes that do not form a row.
    brokenPayload.setRawData(Quillo::RawDataPtr(new Quillo::RawData("QR\x01junk", 7)));
    Quillo::Message wrongNames = a.endMessage();
    {
        Quillo::VariantRow row;
        // The payload's only field is named "1", so field "0" is missing.
        row["1"] = Quillo::VariantField(a.held("kept.txt")->toRawData());
        Quillo::RawDataPtr data(new Quillo::RawData(row.getSize()));
        row.write(*data);
        wrongNames.setRawData(data);
    }
    Quillo::Message wrongStatus = a.endMessage();
    // A status set of ";" does not parse, which the server reports as badstatus rather than
    // badmessage.
    wrongStatus.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField(";");
    Quillo::Message notARecord = a.endMessage();
    {
        Quillo::VariantRow row;
        row["0"] = Quillo::VariantField("not a record row");
        Quillo::RawDataPtr data(new Quillo::RawData(row.getSize()));
        row.write(*data);
        notARecord.setRawData(data);
    }
    const struct {
        std::string body;
        const char* message;
    } endBodies[] = {
        {"", "badmessage"},
        {"\x51\x4d\x01\xff\xff", "badmessage"},
        {bodyOf(brokenPayload), "badmessage"},
        {bodyOf(wrongNames), "badmessage"},
        {bodyOf(wrongStatus), "badstatus"},
        {bodyOf(otherCommand), "badmessage"},
    };
    // Unlike the delta route, end-transaction refusals come with HTTP 200 and carry their reason
    // in the message.
    for (const auto& c : endBodies) {
        DevReply reply = server.call("POST", "endtransaction", a.query(), c.body);
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ("0", firstRecord(reply, "command")["result"]);
        EXPECT_EQ(c.message, firstRecord(reply, "command")["message"]);
    }
    XmlRecords refused =
        parseRecords(server.call("POST", "endtransaction", a.query(), bodyOf(notARecord)).body, "command");
    // A payload that parses but holds a non-record yields the command record plus one refusal for
    // that record.
    ASSERT_EQ(2u, refused.size());
    EXPECT_EQ("badrecord", refused[1]["message"]);

    // Unknown routes and query values that are not numbers.
    EXPECT_EQ(404, server.call("GET", "nosuchroute", a.query()).status);
    // A size with trailing non-digits is refused rather than read as 4.
    EXPECT_EQ("0", firstRecord(
                       server.call("GET", "skipupload", a.query({{"fullpath", "kept.txt"}, {"size", "4x"}})),
                       "command")["result"]);

    // Nothing of that disturbed the account.
    Quillo::Message delta = a.getDelta();
    EXPECT_EQ("GETSYNCDELTA", delta.getCommand());
    EXPECT_TRUE(a.sendList.empty());
    EXPECT_EQ("kept", readFile(server.stored("kept.txt")));
    EXPECT_EQ("client-a:1", a.serverStatus);
}
