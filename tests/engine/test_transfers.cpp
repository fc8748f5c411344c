// Downloads into the cache folder against the devserver, and the two requests that decide resumes.

#include "engine/FSWorker.h"

#include "basekit/Util.h"
#include "support/EngineFixture.h"
#include "support/TransferSupport.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

using namespace TransferTest;
using Quillo::Sync::FSSyncRecordPtr;
using Quillo::Sync::FSWorker;
using QuilloDev::DevFault;
using QuilloTest::fileExists;
using QuilloTest::LogCapture;
using QuilloTest::readFile;
using QuilloTest::waitUntil;
using QuilloTest::writeFile;

namespace {

// Runs of digits, lowercase and uppercase letters make any 15-byte prefix differ from a
// same-length run of one repeated byte, so the table can tell a matching partial copy from a wrong
// one.
const std::string kContent = "0123456789abcdefghijABCDEFGHIJklmnopqrst"; // 40 bytes
// A server time with a fraction that the local file system may not keep.
const std::int64_t kServerTime = kBaseTime + 5 * kSecond + 1234567;

// Makes the devserver answer with the given HTTP status for the next `remaining` requests on the
// faulted path; in the table, a 500 with 1 remaining gives one failed request and then one good
// one.
DevFault statusFault(int status, int remaining) {
    DevFault fault;
    fault.status = status;
    fault.remaining = remaining;
    return fault;
}

// Replaces the reply body with the given bytes, sent as octet-stream, so the worker gets a body
// whose length differs from what the record promises. For example, "xyz" is 3 bytes where a resume
// from 15 of 40 expects 25.
DevFault bodyFault(const std::string& body, int remaining) {
    DevFault fault;
    fault.replaceBody["body"] = body;
    fault.replaceBody["type"] = "application/octet-stream";
    fault.remaining = remaining;
    return fault;
}

// Each test gets a worker that is connected, holds the lock and downloads from "/files". The
// worker is built only after the base fixture's SetUp, and it is dropped before the base TearDown.
class TransferFixture : public QuilloTest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        worker = makeWorker();
        ASSERT_TRUE(worker->connected);
        ASSERT_TRUE(worker->doLock()); // the checksum and skip requests need the lock
        worker->downloadBasePath = "/files";
    }
    void TearDown() override {
        // Releasing the worker first means it goes away while the server and folders made by
        // EngineFixture still exist.
        worker.reset();
        EngineFixture::TearDown();
    }

    // Downloads land under the data folder's cache directory, never in the sync folder (checked at
    // the end of the table test).
    std::string cached(const std::string& relative) const { return dataFolder + "/.quillocache/" + relative; }

    // Puts the content on the devserver and returns a record whose size equals the content's
    // length and whose time is kServerTime. Size checks therefore pass unless a fault changes the
    // body. Attribs pass through unchanged; "x," is used below for an executable.
    FSSyncRecordPtr serverFile(const std::string& relative, const std::string& content,
                               const std::string& attribs = "") {
        writeServer(relative, content);
        RecordSpec wanted;
        wanted.fullPath = relative;
        wanted.size = static_cast<std::int64_t>(content.size());
        wanted.modified = kServerTime;
        wanted.attribs = attribs;
        return makeRecord(wanted);
    }

    // Replaces the worker's whole download list, then runs one pass; the pass's bool is the
    // result.
    bool download(const std::vector<FSSyncRecordPtr>& records) {
        worker->downloadList.assign(records.begin(), records.end());
        return worker->doDownloadFiles();
    }

    // The devserver's counters run for the whole test, so a test that loops must take a baseline
    // (see `before` below).
    int downloads() const { return server->requestCount("/core/downloadfile"); }
    int checksums() const { return server->requestCount("/app/sync/getchecksum"); }

    boost::shared_ptr<FSWorker> worker;
};

// --- the download decision table -------------------------------------------------------------------

struct DownloadCase {
    // One row of the table. faultRemaining limits how many download requests the fault hits. Each
    // entry of `lines` must appear exactly once in the log, and finalContent is checked only when
    // the result is true.
    const char* what;
    bool hasCache;
    std::string cacheContent;
    int faultStatus;       // on /core/downloadfile, 0: none
    std::string faultBody; // the same, with a canned body
    int faultRemaining;
    bool result;
    int downloads;
    int checksums;
    std::vector<std::string> lines; // logged exactly
    std::string finalContent;       // of the cached copy
};
// gtest prints the case's description instead of a dump of the struct's bytes.
void PrintTo(const DownloadCase& c, std::ostream* out) {
    *out << c.what;
}


class DownloadTable : public TransferFixture, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTable, FetchesOnlyWhatTheCacheLacks) {
    const DownloadCase& c = GetParam();
    LogCapture log;
    FSSyncRecordPtr record = serverFile("dir/f.txt", kContent);
    if (c.hasCache)
        writeFile(cached("dir/f.txt"), c.cacheContent);
    // A fault is set only when a row asks for one; a canned body takes precedence over a status.
    if (c.faultStatus || !c.faultBody.empty()) {
        DevFault fault = c.faultBody.empty() ? statusFault(c.faultStatus, c.faultRemaining)
                                             : bodyFault(c.faultBody, c.faultRemaining);
        server->setFault("/core/downloadfile", fault);
    }

    // The captured log is streamed into the failure message so a wrong result shows what the
    // worker did.
    EXPECT_EQ(c.result, download({record})) << log.dump();
    EXPECT_EQ(c.downloads, downloads());
    EXPECT_EQ(c.checksums, checksums());
    for (const std::string& line : c.lines)
        EXPECT_EQ(1, log.count(line)) << line << "\n" << log.dump();
    // Only a successful pass has a complete cached copy, and it writes exactly one "After Set: "
    // line for the single file.
    if (c.result) {
        EXPECT_EQ(c.finalContent, readFile(cached("dir/f.txt")));
        EXPECT_EQ(1, log.countPrefix("After Set: ")) << log.dump();
    }
    EXPECT_FALSE(fileExists(syncFolder + "/dir/f.txt")); // downloads go to the cache only
}

// The resume offset of 15 in the expected log lines comes from this prefix's length.
const std::string kPrefix = kContent.substr(0, 15);
// Logged when the ranged request fails and the worker falls back to a whole download.
const std::string kResumeFailed = "Resume Download. Will try normal download. FAILED: f.txt";

// Traced counts: a cached copy of the record's size costs one checksum, and 0 downloads if it
// matches. A 15-byte prefix costs one checksum for 15 bytes, then one ranged download of the other
// 25. If that ranged request fails, one whole download follows, giving 2 downloads. A longer copy
// gets no checksum and is fetched whole. Tests are named Case0..Case11 by index, so reordering
// rows renames them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadTable,
    ::testing::Values(
        DownloadCase{"no cached copy", false, "", 0, "", 0, true, 1, 0, {"Download OK: f.txt"}, kContent},
        DownloadCase{"the record's size, same bytes: taken after the checksum agrees",
                     true,
                     kContent,
                     0,
                     "",
                     0,
                     true,
                     0,
                     1,
                     {"Download Exists in cache: dir/f.txt"},
                     kContent},
        DownloadCase{
            "the record's size, other bytes (an older version): fetched again",
            true,
            std::string(40, 'z'),
            0,
            "",
            0,
            true,
            1,
            1,
            {"Cached copy differs from the server's, downloading again: dir/f.txt", "Download OK: f.txt"},
            kContent},
        DownloadCase{"shorter, same bytes: resumed",
                     true,
                     kPrefix,
                     0,
                     "",
                     0,
                     true,
                     1,
                     1,
                     {"Checksum Matches, Resume Download from 15", "Resume Download OK: f.txt"},
                     kContent},
        DownloadCase{"shorter, other bytes: whole",
                     true,
                     "XXXXXXXXXXXXXXX",
                     0,
                     "",
                     0,
                     true,
                     1,
                     1,
                     {"Download OK: f.txt"},
                     kContent},
        DownloadCase{"ranged download fails: whole",
                     true,
                     kPrefix,
                     500,
                     "",
                     1,
                     true,
                     2,
                     1,
                     {kResumeFailed, "Download OK: f.txt"},
                     kContent},
        DownloadCase{"ranged download with the wrong size: whole",
                     true,
                     kPrefix,
                     0,
                     "xyz",
                     1,
                     true,
                     2,
                     1,
                     {"Size Mismatch after Resume Download FAILED: f.txt Bad File Size", kResumeFailed,
                      "Download OK: f.txt"},
                     kContent},
        DownloadCase{"longer copy: whole, cut to size",
                     true,
                     kContent + " and an old tail",
                     0,
                     "",
                     0,
                     true,
                     1,
                     0,
                     {"Download OK: f.txt"},
                     kContent},
        DownloadCase{"empty cached copy: resumed from 0",
                     true,
                     "",
                     0,
                     "",
                     0,
                     true,
                     1,
                     1,
                     {"Checksum Matches, Resume Download from 0", "Resume Download OK: f.txt"},
                     kContent},
        DownloadCase{
            "one failure, then success", false, "", 500, "", 1, true, 2, 0, {"Download OK: f.txt"}, kContent},
        DownloadCase{"two failures", false, "", 500, "", 2, false, 2, 0, {"Download FAILED: f.txt"}, ""},
        DownloadCase{"whole download with the wrong size",
                     false,
                     "",
                     0,
                     "short",
                     -1,
                     false,
                     1,
                     0,
                     {"Download FAILED: f.txt Bad File Size"},
                     ""}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return "Case" + std::to_string(info.index); });

// --- finishing, lists and stops ------------------------------------------------------------------------

TEST_F(TransferFixture, ADownloadedFileGetsTheRecordsTimeAndAttributes) {
    // The "x," attribs must give the owner execute bit. The zero-byte record must still yield an
    // existing, empty file.
    FSSyncRecordPtr tool = serverFile("bin/tool.sh", "#!/bin/sh\n", "x,");
    FSSyncRecordPtr empty = serverFile("empty.txt", "");
    ASSERT_TRUE(download({tool, empty}));
    struct stat st;
    ASSERT_EQ(0, ::stat(cached("bin/tool.sh").c_str(), &st));
    EXPECT_NE(0u, st.st_mode & S_IXUSR);
    // kServerTime carries 1234567 past a whole second, and the expected time drops exactly that
    // part.
    EXPECT_EQ(kServerTime - 1234567,
              modifiedOf(cached("bin/tool.sh"))); // the file system keeps whole seconds
    EXPECT_TRUE(fileExists(cached("empty.txt")));
    EXPECT_EQ("", readFile(cached("empty.txt")));
}

// The status names the last file record handled, while the counter counts every record. In the
// first list b.txt is third, giving (3/3). In the second, c.txt is first, and the folder and
// deleted records after it leave the name alone, giving (1/3). The 3 downloads are a, b and c
// only.
TEST_F(TransferFixture, StatusCountsEveryRecordButOnlyFilesSetOne) {
    FSSyncRecordPtr a = serverFile("a.txt", "a");
    FSSyncRecordPtr b = serverFile("b.txt", "b");
    ASSERT_TRUE(download({folderRecord("folder"), a, b}));
    EXPECT_EQ("DL: (3/3) b.txt", worker->getSyncStatus());

    ASSERT_TRUE(download({serverFile("c.txt", "c"), folderRecord("folder"), deletedRecord("gone.txt")}));
    EXPECT_EQ("DL: (1/3) c.txt", worker->getSyncStatus());
    EXPECT_EQ(3, downloads());
}

// An empty list still succeeds and creates the cache folder. A stop flag set before the call makes
// the pass fail without a single request.
TEST_F(TransferFixture, AnEmptyListStillMakesTheCacheFolder) {
    EXPECT_TRUE(download({}));
    EXPECT_TRUE(Poco::File(dataFolder + "/.quillocache").isDirectory());

    worker->stopRequested = true;
    EXPECT_FALSE(download({serverFile("a.txt", "a")}));
    EXPECT_EQ(0, downloads());
}

// A plain file at the cache folder's path blocks its creation, so the pass fails and logs this
// once.
TEST_F(TransferFixture, ACacheFolderThatCannotBeMadeEndsTheLoop) {
    LogCapture log;
    writeFile(dataFolder + "/.quillocache", "a file in the way");
    EXPECT_FALSE(download({serverFile("a.txt", "a")}));
    EXPECT_EQ(1, log.count("Failed creating sync cache directory!")) << log.dump();
}

// Each path's kind is swapped: a cached folder must give way to a file, and a cached file to a
// folder. Both fetches succeed with one request each.
TEST_F(TransferFixture, ACachedEntryOfAnotherKindMakesWay) {
    // Left by cycles that did not finish, before the server changed the path's kind.
    writeFile(cached("was-folder/inside.txt"), "an old copy inside");
    writeFile(cached("was-file"), "an old file");
    FSSyncRecordPtr file = serverFile("was-folder", "now a file");
    FSSyncRecordPtr inside = serverFile("was-file/now-inside.txt", "inside a folder");
    ASSERT_TRUE(download({file, inside}));
    EXPECT_EQ("now a file", readFile(cached("was-folder")));
    EXPECT_EQ("inside a folder", readFile(cached("was-file/now-inside.txt")));
    EXPECT_EQ(2, downloads());
}

// a.txt is already complete in the cache, so only its checksum is asked. b.txt meets both 404s,
// fails, and ends the loop before c.txt. With the fault used up, the second pass fetches b and c,
// making 2 + 2 = 4 downloads.
TEST_F(TransferFixture, AFailedFileEndsTheLoopAndKeepsWhatIsComplete) {
    FSSyncRecordPtr a = serverFile("a.txt", "aaaa");
    writeFile(cached("a.txt"), "aaaa");
    FSSyncRecordPtr b = serverFile("b.txt", "bbbb");
    FSSyncRecordPtr c = serverFile("c.txt", "cccc");
    server->setFault("/core/downloadfile", statusFault(404, 2));
    EXPECT_FALSE(download({a, b, c}));
    EXPECT_EQ("aaaa", readFile(cached("a.txt")));
    EXPECT_FALSE(fileExists(cached("c.txt")));

    // The next cycle finds the complete copy and fetches the rest.
    EXPECT_TRUE(download({a, b, c}));
    EXPECT_EQ("bbbb", readFile(cached("b.txt")));
    EXPECT_EQ("cccc", readFile(cached("c.txt")));
    EXPECT_EQ(4, downloads());
}

// The first download stalls 300 ms. The second thread sets stopRequested once the worker logs that
// a.txt started, so a.txt still finishes but b.txt is never begun.
TEST_F(TransferFixture, AStopDuringADownloadEndsTheLoopAfterThatFile) {
    LogCapture log;
    FSSyncRecordPtr a = serverFile("a.txt", kContent);
    FSSyncRecordPtr b = serverFile("b.txt", kContent);
    DevFault slow;
    slow.stallMs = 300;
    slow.remaining = 1;
    server->setFault("/core/downloadfile", slow);
    // The lambda captures the log and worker by reference; join below keeps both alive until it
    // returns.
    std::thread stopper([&] {
        waitUntil([&] { return log.countPrefix("downloadFile : Downloading file [a.txt]") > 0; });
        worker->stopRequested = true;
    });
    const bool result = download({a, b});
    stopper.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(kContent, readFile(cached("a.txt")));
    EXPECT_FALSE(fileExists(cached("b.txt")));
}

// Four record paths would leave the cache folder: through a parent, two levels up, by absolute
// path, and by a dot-dot after a subfolder. Each is skipped with one log line, while the pass
// still succeeds and fetches only ok.txt. The canary outside keeps its content.
TEST_F(TransferFixture, AServerRecordWithAnEscapingPathIsNotFetched) {
    LogCapture log;
    writeServer("ok.txt", "ok");
    writeFile(temp->path() + "/outside.txt", "canary");
    FSSyncRecordPtr ok = fileRecord("ok.txt", 2);
    std::vector<FSSyncRecordPtr> bad{fileRecord("../evil.txt", 4), fileRecord("../../outside.txt", 4),
                                     fileRecord(dataFolder + "/abs.txt", 4), fileRecord("a/../../x.txt", 4)};
    std::vector<FSSyncRecordPtr> list = bad;
    list.push_back(ok);
    ASSERT_TRUE(download(list)) << log.dump();
    EXPECT_EQ("ok", readFile(cached("ok.txt")));
    EXPECT_EQ(1, downloads());
    EXPECT_EQ(static_cast<int>(bad.size()), log.countPrefix("Unsafe path from server, record skipped: "));
    EXPECT_FALSE(fileExists(dataFolder + "/evil.txt"));
    EXPECT_FALSE(fileExists(dataFolder + "/abs.txt"));
    EXPECT_FALSE(fileExists(dataFolder + "/x.txt"));
    EXPECT_EQ("canary", readFile(temp->path() + "/outside.txt"));
}

// A server that keeps sending after the file's end cannot fill the disk: the download reads one
// byte past the record's size, fails, and takes back what it wrote; a resumed one keeps the part
// it started from until the whole download fails the same way.
TEST_F(TransferFixture, ABodyLongerThanTheRecordFailsAndLeavesNothingBehind) {
    // Expected request counts per mode: whole means two whole attempts, and resumed means one
    // ranged attempt and then two whole ones. Each reply is dropped as too long.
    struct Case {
        const char* what;
        bool hasCache;
        int downloads;
    };
    for (const Case& c : {Case{"whole", false, 2}, Case{"resumed, then whole", true, 3}}) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FSSyncRecordPtr record = serverFile("dir/f.txt", kContent);
        if (c.hasCache)
            writeFile(cached("dir/f.txt"), kContent.substr(0, 15));
        DevFault endless;
        // 64 MiB (1 << 26 bytes) past the body.
        endless.extraBytes = std::int64_t(64) << 20; // as good as endless next to a 40-byte file
        server->setFault("/core/downloadfile", endless);
        // The counter spans both loop iterations.
        const int before = downloads();

        EXPECT_FALSE(download({record}));
        EXPECT_EQ(c.downloads, downloads() - before);
        EXPECT_EQ(c.downloads,
                  log.countPrefix("downloadFile : Reply longer than the file, download dropped: "))
            << log.dump();
        EXPECT_EQ(1, log.count("Download FAILED: f.txt")) << log.dump();
        EXPECT_FALSE(fileExists(cached("dir/f.txt")));
        // Clearing the fault lets the next iteration start against a normal server.
        server->clearFaults();
    }
}

// --- the two requests -------------------------------------------------------------------------------

struct ReplyCase {
    // The reply body sent for both the checksum and the skip request; accepted is whether both
    // calls must report success.
    std::string body;
    bool accepted;
};
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << (c.accepted ? "accepted" : "refused");
}

class RequestReplies : public TransferFixture, public ::testing::WithParamInterface<ReplyCase> {};

// Builds a command reply whose result element decides success; the message "abc" is what an
// accepted checksum call stores.
std::string commandBody(const std::string& result, const std::string& message) {
    return "<?xml version=\"1.0\"?>\n<command><result>" + result + "</result><message>" + message +
           "</message></command>\n";
}

// Both endpoints get the same body. A refused reply must leave the out-parameter as it was. "FS
// Skip Fail" is logged twice across the two calls only when the body has a command element. The
// worker stays connected whatever the reply says, unlike the 503 case below.
TEST_P(RequestReplies, OnlyTrueOrOneIsSuccess) {
    const ReplyCase& c = GetParam();
    LogCapture log;
    FSSyncRecordPtr record = fileRecord("dir/f.txt", 9);
    DevFault fault;
    fault.replaceBody["body"] = c.body;
    server->setFault("/app/sync/getchecksum", fault);
    server->setFault("/app/sync/skipupload", fault);

    std::string checksum = "untouched";
    EXPECT_EQ(c.accepted, worker->getCheckSum(record, 5, checksum, true));
    EXPECT_EQ(c.accepted ? "abc" : "untouched", checksum);
    EXPECT_EQ(c.accepted, worker->doSkipUpload(record));

    const bool hasCommand = c.body.find("<command>") != std::string::npos;
    EXPECT_EQ(c.accepted ? 1 : 0, log.count("GetRemote Checksum: abc")) << log.dump();
    EXPECT_EQ(c.accepted ? 1 : 0, log.count("FS Skip OK: dir/f.txt")) << log.dump();
    EXPECT_EQ(!c.accepted && hasCommand ? 2 : 0, log.count("FS Skip Fail: dir/f.txt")) << log.dump();
    EXPECT_TRUE(worker->connected);
}

// Only an exact "1" or "true" is accepted, so "TRUE" and "yes" are refused. The last body has
// result 1, but outside a command element, and is refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReplies,
    ::testing::Values(ReplyCase{commandBody("1", "abc"), true}, ReplyCase{commandBody("true", "abc"), true},
                      ReplyCase{commandBody("TRUE", "abc"), false},
                      ReplyCase{commandBody("yes", "abc"), false}, ReplyCase{commandBody("0", "abc"), false},
                      ReplyCase{"<?xml version=\"1.0\"?>\n<other><result>1</result></other>\n", false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return "Case" + std::to_string(info.index); });

// A checksum for 15 bytes must equal the local CRC of the file's first 15 bytes and differ from
// the checksum for all 40. This is what lets a prefix match decide a resume.
TEST_F(TransferFixture, TheServersChecksumCoversTheFirstBytesOfTheFile) {
    writeServer("dir/f.txt", kContent);
    std::string whole, part, local;
    ASSERT_TRUE(worker->getCheckSum(fileRecord("dir/f.txt", 40), 40, whole, true));
    ASSERT_TRUE(worker->getCheckSum(fileRecord("dir/f.txt", 40), 15, part, true));
    writeFile(cached("probe"), kPrefix);
    ASSERT_TRUE(Quillo::Util::getFileCRC(cached("probe"), local, 0, 15));
    EXPECT_EQ(local, part);
    EXPECT_NE(whole, part);

    // A missing server file fails the call. A 503 fails it too and also marks the worker
    // disconnected.
    EXPECT_FALSE(worker->getCheckSum(fileRecord("missing.txt", 4), 4, whole, true));
    server->setFault("/app/sync/getchecksum", statusFault(503, 1));
    EXPECT_FALSE(worker->getCheckSum(fileRecord("dir/f.txt", 40), 15, part, true));
    EXPECT_FALSE(worker->connected);
}

} // namespace
