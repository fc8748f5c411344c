// Uploads against the devserver: skip, resume and whole uploads of the send list.

#include "engine/FSWorker.h"

#include "support/EngineFixture.h"
#include "support/TransferSupport.h"

#include <gtest/gtest.h>

using namespace TransferTest;
using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSSyncRecordPtr;
using Quillo::Sync::FSWorker;
using QuilloDev::DevFault;
using QuilloTest::LogCapture;
using QuilloTest::readFile;

namespace {

std::string bytes(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += static_cast<char>('a' + (i * 7) % 26);
    return text;
}

// Where the bytes the begin-transaction reply lists for a path lie on the server: staged by this
// client, held as the account's synced file, or nowhere (a listing out of date).
enum class Where { Staged, Held, Nowhere };

class UploadFixture : public QuilloTest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        worker = makeWorker();
        ASSERT_TRUE(worker->doLock()); // gives the upload folder and lets the sync requests through
    }
    void TearDown() override {
        worker.reset();
        EngineFixture::TearDown();
    }

    // A local file and its record, as the send list holds it.
    FSSyncRecordPtr localFile(const std::string& relative, const std::string& content) {
        client.writeLocal(relative, content);
        return fileRecord(relative, static_cast<std::int64_t>(content.size()));
    }

    // What the begin-transaction reply would list: the server holds `content` of the file.
    void serverHolds(const std::string& relative, const std::string& content, Where where = Where::Staged) {
        if (where == Where::Staged)
            stageUpload(client, relative, content);
        if (where == Where::Held)
            writeServer(relative, content);
        FSSyncRecord held(*fileRecord(relative, static_cast<std::int64_t>(content.size())));
        worker->serverFiles.push_back(held);
    }

    bool send(const std::vector<FSSyncRecordPtr>& records) {
        worker->sendList.assign(records.begin(), records.end());
        return worker->doSendFiles();
    }

    int uploads() const { return server->requestCount("/upload"); }
    int checksums() const { return server->requestCount("/app/sync/getchecksum"); }
    int skips() const { return server->requestCount("/app/sync/skipupload"); }

    boost::shared_ptr<FSWorker> worker;
};

struct UploadCase {
    const char* what;
    std::size_t localSize;
    bool serverHasPart;
    std::size_t serverSize;
    bool partMatches; // the server's part is the start of the local file
    Where where;
    int checksums;
    int skips;
    int uploads;
    std::string line; // logged exactly, with the local file's path for "%"
};
const Where kStaged = Where::Staged;
const Where kHeld = Where::Held;
const Where kNowhere = Where::Nowhere;

void PrintTo(const UploadCase& c, std::ostream* out) {
    *out << c.what;
}

class UploadTable : public UploadFixture, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadTable, SendsOnlyWhatTheServerLacks) {
    const UploadCase& c = GetParam();
    LogCapture log;
    const std::string content = bytes(c.localSize);
    FSSyncRecordPtr record = localFile("dir/f.bin", content);
    if (c.serverHasPart)
        serverHolds("dir/f.bin",
                    c.partMatches ? content.substr(0, c.serverSize) : std::string(c.serverSize, '#'),
                    c.where);

    EXPECT_TRUE(send({record})) << log.dump();
    EXPECT_EQ(c.checksums, checksums());
    EXPECT_EQ(c.skips, skips());
    EXPECT_EQ(c.uploads, uploads());
    std::string line = c.line;
    const std::string::size_type mark = line.find('%');
    if (mark != std::string::npos)
        line.replace(mark, 1, client.localPath("dir/f.bin"));
    EXPECT_EQ(1, log.count(line)) << line << "\n" << log.dump();
    // Whatever the way, the server ends up holding the whole local file.
    EXPECT_EQ(content, readFile(stagedPath(client, "dir/f.bin")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadTable,
    ::testing::Values(
        UploadCase{"nothing on the server", 100, false, 0, false, kNowhere, 0, 0, 1, "FS Upload OK: %"},
        UploadCase{"same size and bytes, skip accepted", 100, true, 100, true, kStaged, 1, 1, 0,
                   "FS Skip OK: dir/f.bin"},
        UploadCase{"same size and bytes, held", 100, true, 100, true, kHeld, 1, 1, 0,
                   "FS Skip OK: dir/f.bin"},
        UploadCase{"same size, other bytes", 100, true, 100, false, kStaged, 1, 0, 1,
                   "Local and Remote Checksum Don't Match: Doing Full Upload "},
        UploadCase{"same size, other bytes held", 100, true, 100, false, kHeld, 1, 0, 1,
                   "Local and Remote Checksum Don't Match: Doing Full Upload "},
        UploadCase{"same size, nothing there to compare", 100, true, 100, true, kNowhere, 1, 0, 1,
                   "FS Upload OK: %"},
        UploadCase{"1000 of which 400 held", 1000, true, 400, true, kStaged, 1, 0, 1,
                   "Local and Remote Checksum Match: Resuming Upload from 400"},
        UploadCase{"1000 continuing the 400 of the held file", 1000, true, 400, true, kHeld, 1, 0, 1,
                   "FS Resume Upload OK: %"},
        UploadCase{"11 bytes of which 4 held", 11, true, 4, true, kStaged, 1, 0, 1, "FS Resume Upload OK: %"},
        UploadCase{"10 bytes go whole", 10, true, 4, true, kStaged, 0, 0, 1, "FS Upload OK: %"},
        UploadCase{"checksums differ", 50, true, 20, false, kStaged, 1, 0, 1,
                   "Local and Remote Checksum Don't Match: Doing Full Upload "},
        UploadCase{"empty part on the server", 50, true, 0, true, kStaged, 1, 0, 1, "FS Upload OK: %"},
        UploadCase{"smaller than the server's part", 5, true, 8, false, kStaged, 0, 0, 1, "FS Upload OK: %"}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return "Case" + std::to_string(info.index); });

namespace {

// Deadlines of a test's size: a reply of the connector must be whole within 300 ms, a sync
// request may take its time while it keeps moving.
Quillo::Sync::EngineTiming patientSyncTiming(std::int64_t syncReplyMs) {
    Quillo::Sync::EngineTiming timing;
    timing.network.smallReplyMs = 300;
    timing.network.syncReplyMs = syncReplyMs;
    return timing;
}

} // namespace

// To answer getchecksum the server reads the part it holds, which for a part of several GB takes
// far longer than a small reply may: a reply that comes later than that, within the sync
// requests' own bound, keeps the resume and the login.
TEST_F(UploadFixture, ALateChecksumKeepsTheResumeAndTheLogin) {
    worker = makeWorker(patientSyncTiming(10000));
    ASSERT_TRUE(worker->doLock());
    const int logins = server->requestCount("/core/loginprofile");
    const std::string content = bytes(64 * 1024);
    FSSyncRecordPtr record = localFile("big.bin", content);
    serverHolds("big.bin", content.substr(0, 32 * 1024));
    DevFault late;
    late.stallMs = 1000;
    server->setFault("/app/sync/getchecksum", late);
    LogCapture log;

    EXPECT_TRUE(send({record}));
    EXPECT_EQ(1, log.count("Local and Remote Checksum Match: Resuming Upload from 32768")) << log.dump();
    EXPECT_EQ(1, log.count("FS Resume Upload OK: " + client.localPath("big.bin"))) << log.dump();
    EXPECT_EQ(1, uploads());
    EXPECT_EQ(content, readFile(stagedPath(client, "big.bin")));
    // Nothing failed, so nothing calls for a new login.
    EXPECT_TRUE(worker->connected);
    EXPECT_EQ(logins, server->requestCount("/core/loginprofile"));
}

TEST_F(UploadFixture, AChecksumReplyThatTricklesOrNeverEndsStillFails) {
    struct Case {
        const char* what;
        int trickleMs;
        bool endless;
        const char* failure;   // start of the frame's error line
        const char* orFailure; // another that ends it as well, or null
    };
    const Case cases[] = {
        // About 30 s for the whole reply, and never the bytes a window asks for.
        {"one byte every 200 ms", 200, false, "getCheckSum Poco Exception caught : Timeout", nullptr},
        // Moving fast, so the size bound ends it; on a slow machine (a sanitizer build) the window
        // may end it first, which bounds it just as well.
        {"no end", 0, true, "getCheckSum Bad response Get Content Length ",
         "getCheckSum Poco Exception caught : Timeout"},
    };
    worker = makeWorker(patientSyncTiming(1000));
    ASSERT_TRUE(worker->doLock());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = bytes(2000);
        FSSyncRecordPtr record = localFile("part.bin", content);
        serverHolds("part.bin", content.substr(0, 1000));
        DevFault fault;
        fault.trickleMs = c.trickleMs;
        fault.endless = c.endless;
        server->setFault("/app/sync/getchecksum", fault);
        LogCapture log;
        const int before = uploads();

        EXPECT_TRUE(send({record}));
        server->clearFaults();
        EXPECT_EQ(1, log.countPrefix(c.failure) + (c.orFailure ? log.countPrefix(c.orFailure) : 0))
            << log.dump();
        // Without the server's checksum the file goes whole, and the frame asks for a new login.
        EXPECT_EQ(1, log.count("FS Upload OK: " + client.localPath("part.bin"))) << log.dump();
        EXPECT_EQ(before + 1, uploads());
        EXPECT_EQ(content, readFile(stagedPath(client, "part.bin")));
        EXPECT_FALSE(worker->connected);
        worker->serverFiles.clear();
        worker->connected = true;
    }
}

TEST_F(UploadFixture, StatusTextsCountEveryRecordOfTheList) {
    FSSyncRecordPtr a = localFile("a.txt", "aaaa");
    ASSERT_TRUE(send({folderRecord("folder"), deletedRecord("gone.txt"), a}));
    EXPECT_EQ("UL: (3/3) a.txt", worker->getSyncStatus());
    EXPECT_EQ(1, uploads());

    FSSyncRecordPtr b = localFile("b.txt", "bbbb");
    serverHolds("b.txt", "bbbb");
    ASSERT_TRUE(send({b, folderRecord("folder")}));
    EXPECT_EQ("SKIP: (1/2) b.txt", worker->getSyncStatus());
    EXPECT_EQ(1, uploads());
}

TEST_F(UploadFixture, AFailedUploadDoesNotEndTheLoop) {
    LogCapture log;
    DevFault fault;
    fault.status = 500;
    fault.remaining = 1;
    server->setFault("/upload", fault);
    FSSyncRecordPtr a = localFile("a.txt", "aaaa");
    FSSyncRecordPtr b = localFile("b.txt", "bbbb");
    EXPECT_TRUE(send({a, b}));
    EXPECT_EQ(1, log.count("FS Upload FAILED: " + client.localPath("a.txt"))) << log.dump();
    EXPECT_EQ("bbbb", readFile(stagedPath(client, "b.txt")));
}

TEST_F(UploadFixture, AStopEndsTheLoopWithFalse) {
    worker->stopRequested = true;
    EXPECT_FALSE(send({localFile("a.txt", "aaaa")}));
    EXPECT_EQ(0, uploads());
    EXPECT_TRUE(send({}));
}

TEST_F(UploadFixture, ARecordWithAnEscapingPathIsNeverRead) {
    LogCapture log;
    QuilloTest::writeFile(temp->path() + "/secret.txt", "not for the server");
    FSSyncRecordPtr escaping = fileRecord("../../secret.txt", 18);
    EXPECT_TRUE(send({escaping, localFile("ok.txt", "ok")}));
    EXPECT_EQ(1, uploads());
    EXPECT_EQ(1, log.countPrefix("Unsafe path in send list, record skipped: ")) << log.dump();
}

} // namespace
