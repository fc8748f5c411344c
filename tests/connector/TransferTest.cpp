/*
 * Checks the connector's upload and download calls against a scripted server after a real profile
 * login. The checks cover the percent-encoded request URI, the Offset and Range headers, the
 * multipart body, how upload replies are read, failures of local files, and offsets past 4 GiB.
 * The Transfers fixture serves the profile login, builds a connector pointed at the server and
 * logs in during SetUp, so each test starts with the session cookie set. Each test then installs
 * an /upload or /core/downloadfile route and inspects the last recorded request and the local
 * file.
 */
#include "connector/QuilloConnector.h"

#include "TestSupport.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace QuilloTest;
using Poco::Net::HTTPServerResponse;
using Quillo::QuilloConnector;

namespace {

// Larger than 2^32 = 4294967296, so this offset cannot fit in 32 bits.
const Poco::Int64 kFiveThousandMillion = 5000000000LL;

struct Part {
    std::string name, filename, content;
};

// The parts of a multipart/form-data body as the server would read them.
std::vector<Part> multipartParts(const SeenRequest& request) {
    std::string mediaType;
    Poco::Net::NameValueCollection params;
    // The boundary comes from the Content-Type parameters. If it is missing, the reader gets an
    // empty boundary.
    Poco::Net::MessageHeader::splitParameters(request.header("Content-Type"), mediaType, params);
    std::istringstream in(request.body);
    Poco::Net::MultipartReader reader(in, params.get("boundary", ""));
    std::vector<Part> parts;
    while (reader.hasNextPart()) {
        Poco::Net::MessageHeader header;
        reader.nextPart(header);
        std::string disposition;
        Poco::Net::NameValueCollection dispositionParams;
        // The part's name and filename are read from the Content-Disposition parameters, and each
        // reads as "" when absent.
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition,
                                                  dispositionParams);
        std::ostringstream content;
        Poco::StreamCopier::copyStream(reader.stream(), content);
        parts.push_back(
            {dispositionParams.get("name", ""), dispositionParams.get("filename", ""), content.str()});
    }
    return parts;
}

class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        server.serveProfileLogin("alice");
        connector.reset(
            new QuilloConnector(account({{"url", server.url()}, {"profile", "alice"}, {"password", "pw"}})));
        ASSERT_TRUE(connector->Authenticate());
    }

    // Replaces the /upload route, so every later upload in the test gets this status and body.
    void uploadReplies(int status, const std::string& body) {
        server.on("/upload", [status, body](const SeenRequest&, HTTPServerResponse& r) {
            reply(r, status, body, "text/html");
        });
    }

    // Serves a fixed content, honouring "bytes=a-", "bytes=a-b" and "bytes=-n" when ranged is set.
    void serveDownload(const std::string& content, bool ranged) {
        server.on("/core/downloadfile", [content, ranged](const SeenRequest& req, HTTPServerResponse& r) {
            const std::string range = req.header("Range");
            // When the download is not ranged, even a request with a Range header gets 200 and the
            // whole content.
            if (!ranged || range.empty())
                return reply(r, 200, content, "application/octet-stream");
            // substr(6) skips "bytes=". On the 26 letters: "bytes=2-5" gives from 2 and to 5,
            // which is "CDEF"; "bytes=-3" gives from 23 and to 25, which is "XYZ"; "bytes=4-"
            // gives from 4 to the end.
            const std::string bounds = range.substr(6);
            const std::string::size_type dash = bounds.find('-');
            const std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
            std::size_t from, to;
            if (a.empty()) {
                from = content.size() - std::stoul(b);
                to = content.size() - 1;
            } else {
                from = std::stoul(a);
                to = b.empty() ? content.size() - 1 : std::stoul(b);
            }
            reply(r, 206, content.substr(from, to - from + 1), "application/octet-stream");
        });
    }

    ScriptedServer server;
    std::unique_ptr<QuilloConnector> connector;
    TempDir dir;
};

} // namespace

TEST_F(Transfers, UploadSendsOffsetHeaderAndPartFromTheOffset) {
    const std::string content = "0123456789abcdefghij";
    const std::string path = dir.file("report final.txt");
    writeFile(path, content);
    uploadReplies(200, "<html>Succeeded</html>");
    struct Case {
        Poco::Int64 offset;
        Poco::Int64 upTo; // the end of what is to go: a file that grew goes as long as meant
        std::string header, sent;
    };
    // An offset of -1 sends Offset "0". The upTo value bounds the part: {7, 12} sends bytes 7 to
    // 11, "789ab". An offset equal to the 20-byte length sends an empty part.
    const Case cases[] = {{-1, -1, "0", content},
                          {0, -1, "0", content},
                          {7, -1, "7", content.substr(7)},
                          {20, -1, "20", ""},
                          {-1, 12, "0", content.substr(0, 12)},
                          {7, 12, "7", content.substr(7, 5)},
                          {-1, 20, "0", content}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " up to " + std::to_string(c.upTo));
        ASSERT_TRUE(connector->uploadFile("/uploads/c1/dir a&b", path, "sync", c.offset, c.upTo));
        SeenRequest sent = server.requests("/upload").back();
        EXPECT_EQ(sent.method, "POST");
        // Every character of the remote path that is not a letter or digit is percent-encoded,
        // including '/', ' ' and '&'. appname and expandzip=0 always follow.
        EXPECT_EQ(sent.uri, "/upload?appname=sync&path=%2Fuploads%2Fc1%2Fdir%20a%26b&expandzip=0");
        EXPECT_EQ(sent.header("Offset"), c.header);
        EXPECT_EQ(sent.header("Cookie"), "qsession=abc123");
        EXPECT_EQ(sent.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(sent.header("Content-Type").find("multipart/form-data; boundary="), 0u);
        auto parts = multipartParts(sent);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].name, "attachment");
        // The part carries the local file's base name, with its space kept and not encoded.
        EXPECT_EQ(parts[0].filename, "report final.txt");
        EXPECT_EQ(parts[0].content, c.sent);
    }
}

// The table pins how an upload reply is judged. "Succeeded" or an upper-case "OK" anywhere in the
// body means success whatever the status, which is why "BROKEN" with status 500 passes. Otherwise
// the text of a "<!-- MESSAGE: ... -->" comment is logged, or the whole body if the comment has no
// end. A status of 401 or any status other than 200 adds a note before that text.
TEST_F(Transfers, UploadReplyRules) {
    const std::string path = dir.file("f.bin");
    writeFile(path, "data");
    struct Case {
        const char* name;
        int status;
        std::string body;
        bool ok;
        std::string logLine;
    };
    const Case cases[] = {
        {"Succeeded", 200, "Upload Succeeded", true, "uploadFile : File " + path + " upload successfully "},
        {"OK inside a word with a bad status", 500, "BROKEN", true, ""},
        {"message comment", 200, "<html><!-- MESSAGE: quota full --></html>", false,
         "uploadFile :  quota full "},
        {"marker without end keeps the whole body", 200, "<!-- MESSAGE: cut", false,
         "uploadFile : <!-- MESSAGE: cut"},
        {"401 prefixes the status note", 401, "denied", false,
         "uploadFile : Invalid Credentials : 401 : uploadFile : denied"},
        {"other status prefixes the status note", 503, "<!-- MESSAGE:busy-->", false,
         "uploadFile : Bad HTTP Status : 503 : uploadFile : busy"},
        {"lower-case ok is no success", 200, "ok", false, "uploadFile : ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploadReplies(c.status, c.body);
        // A fresh capture for each case, so hasLine() sees only that case's lines.
        LogCapture logs;
        EXPECT_EQ(connector->uploadFile("/uploads/c1", path, "sync", -1), c.ok);
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logs.hasLine(c.logLine));
        }
    }
}

TEST_F(Transfers, UploadLocalFileFailures) {
    uploadReplies(200, "OK");
    {
        // Whether or not an offset is given, a missing file fails, and the log line starts with
        // "uploadFile : [".
        SCOPED_TRACE("missing file: a library exception, reported and false");
        LogCapture logs;
        EXPECT_FALSE(connector->uploadFile("/uploads/c1", dir.file("missing"), "sync", -1));
        EXPECT_FALSE(connector->uploadFile("/uploads/c1", dir.file("missing"), "sync", 3));
        EXPECT_TRUE(logs.contains("uploadFile : ["));
    }
    {
        SCOPED_TRACE("a file shorter than the part to send: false, nothing sent");
        const std::string path = dir.file("short.txt");
        writeFile(path, "12345");
        LogCapture logs;
        // A part that ends at byte 6 of a 5-byte file is refused before anything is sent, with an
        // offset or without one.
        EXPECT_FALSE(connector->uploadFile("/uploads/c1", path, "sync", -1, 6));
        EXPECT_FALSE(connector->uploadFile("/uploads/c1", path, "sync", 2, 6));
        EXPECT_TRUE(logs.contains("is shorter than the part to send"));
    }
    {
        SCOPED_TRACE("an offset the file cannot be positioned at throws with the path");
        const std::string fifo = dir.file("pipe");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening the FIFO read-write does not block and gives it a writer, so the connector's own
        // open returns, and its seek to offset 10 then fails.
        const int keepOpen = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK); // a writer, so opening does not block
        ASSERT_GE(keepOpen, 0);
        try {
            connector->uploadFile("/uploads/c1", fifo, "sync", 10);
            ADD_FAILURE() << "no exception";
        } catch (const Quillo::LocalFileException& e) {
            EXPECT_EQ(e.path(), fifo);
            // The exception carries the path, and what() is the path itself.
            EXPECT_EQ(std::string(e.what()), fifo);
        }
        ::close(keepOpen);
    }
    // None of the three failures reached the server.
    EXPECT_TRUE(server.requests("/upload").empty());
}

TEST_F(Transfers, UploadReplyIsBounded) {
    const std::string path = dir.file("f.bin");
    writeFile(path, "x");
    server.on("/upload", [](const SeenRequest&, HTTPServerResponse& r) {
        // The route sends 101 blocks of 1 MiB (105906176 bytes) without a length. This is more
        // than 104857600, the figure the connector must give up at and name in its log. out.good()
        // stops the loop once the client has closed the connection.
        r.setChunkedTransferEncoding(true); // no declared length
        std::ostream& out = r.send();
        const std::string block(1 << 20, 'K');
        for (int i = 0; i <= 100 && out.good(); ++i)
            out << block;
    });
    LogCapture logs;
    EXPECT_FALSE(connector->uploadFile("/uploads/c1", path, "sync", -1));
    EXPECT_TRUE(logs.contains("104857600"));
}

// This connector never logged in, so it makes no request at all, not even a login.
TEST_F(Transfers, NotLoggedInTransfersSendNothing) {
    ScriptedServer other;
    QuilloConnector fresh(account({{"url", other.url()}, {"profile", "alice"}, {"password", "pw"}}));
    LogCapture logs;
    EXPECT_FALSE(fresh.uploadFile("/uploads", dir.file("x"), "sync", -1));
    EXPECT_FALSE(fresh.downloadFile("/files", "x", dir.file("x"), "sync", -1, -1));
    EXPECT_TRUE(logs.hasLine("uploadFile : Not authenticated. Cannot upload file"));
    EXPECT_TRUE(logs.hasLine("downloadFile : Not authenticated. Cannot get download file"));
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(Transfers, RangedDownloads) {
    // Under umask 022 a file created with default modes would be 0644, so 0600 shows that the
    // connector sets the mode itself.
    const mode_t mask = ::umask(022);
    const std::string remote = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    struct Case {
        const char* name;
        Poco::Int64 start, end;
        bool serverRanges;
        std::string local, range, expected;
    };
    // Worked cases on the 26 letters. Start 4 writes "EFGH…Z" from byte 4 over "abcdefgh". Range 2
    // to 5 overwrites only bytes 2 to 5 and keeps the tail. End only replaces the whole file with
    // "XYZ". A 200 reply to start 3 is written from byte 3. A missing local file before start 2
    // gets two zero bytes.
    const Case cases[] = {
        {"whole file replaces longer old content", -1, -1, true, std::string(40, '.'), "", remote},
        {"start only keeps the bytes before it", 4, -1, true, "abcdefgh", "bytes=4-",
         "abcd" + remote.substr(4)},
        {"start and end", 2, 5, true, "abcdefghij", "bytes=2-5", "abCDEFghij"},
        {"end only", -1, 3, true, "xxxxxxxx", "bytes=-3", "XYZ"},
        {"200 to a ranged request is written at the start", 3, -1, false, "abcdef", "bytes=3-",
         "abc" + remote},
        {"start with a missing local file", 2, -1, true, "", "bytes=2-",
         std::string(2, '\0') + remote.substr(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveDownload(remote, c.serverRanges);
        const std::string local = dir.file("local.bin");
        // The file is removed each time, so each case starts from its own local content and the
        // missing-file case from nothing.
        if (Poco::File(local).exists())
            Poco::File(local).remove(false);
        if (!c.local.empty())
            writeFile(local, c.local);
        ASSERT_TRUE(connector->downloadFile("/files/a b", "n&m.txt", local, "sync", c.start, c.end));
        SeenRequest sent = server.requests("/core/downloadfile").back();
        // The query gives filepath, filename and app in that order, with '/', ' ' and '&' encoded.
        EXPECT_EQ(sent.uri, "/core/downloadfile?filepath=%2Ffiles%2Fa%20b&filename=n%26m.txt&app=sync");
        EXPECT_EQ(sent.hasHeader("Range"), !c.range.empty());
        EXPECT_EQ(sent.header("Range"), c.range);
        EXPECT_EQ(sent.header("Cookie"), "qsession=abc123");
        EXPECT_EQ(readFile(local), c.expected);
        struct stat st;
        ASSERT_EQ(0, ::stat(local.c_str(), &st));
        EXPECT_EQ(0600, st.st_mode & 07777) << "a file being downloaded is the user's alone";
    }
    ::umask(mask);
}

TEST_F(Transfers, EmptyApplicationNameOmitsApp) {
    serveDownload("x", false);
    ASSERT_TRUE(connector->downloadFile("/files", "a", dir.file("a"), "", -1, -1));
    // An empty application name drops the app parameter entirely, not just its value.
    EXPECT_EQ(server.requests("/core/downloadfile").back().uri,
              "/core/downloadfile?filepath=%2Ffiles&filename=a");
}

TEST_F(Transfers, FailedDownloadsLeaveTheFileUntouched) {
    const std::string local = dir.file("keep.txt");
    struct Case {
        int status;
        std::string logLine;
    };
    // For each status the file is rewritten to "original" first, so each case checks on its own
    // that the error page is never written into it.
    for (const Case& c :
         {Case{404, "downloadFile : Bad HTTP Status"}, Case{401, "downloadFile : Invalid Credentials"}}) {
        SCOPED_TRACE(c.status);
        writeFile(local, "original");
        const int status = c.status;
        server.on("/core/downloadfile", [status](const SeenRequest&, HTTPServerResponse& r) {
            reply(r, status, "error page body", "text/html");
        });
        LogCapture logs;
        EXPECT_FALSE(connector->downloadFile("/files", "keep.txt", local, "sync", -1, -1));
        EXPECT_EQ(readFile(local), "original");
        EXPECT_TRUE(logs.hasLine(c.logLine));
    }
    // The session still works after its connection was reset.
    serveDownload("fresh", false);
    EXPECT_TRUE(connector->downloadFile("/files", "keep.txt", local, "sync", -1, -1));
    EXPECT_EQ(readFile(local), "fresh");
}

TEST_F(Transfers, DownloadTargetThatCannotBeCreated) {
    serveDownload("x", false);
    LogCapture logs;
    const std::string bad = dir.file("no/such/folder/f");
    EXPECT_FALSE(connector->downloadFile("/files", "f", bad, "sync", -1, -1));
    // The expected line has two spaces before the path and must match exactly.
    EXPECT_TRUE(logs.hasLine("downloadFile: Unable to create file for writing:  " + bad));
}

TEST_F(Transfers, OffsetsBeyondFourGiBUseRelativeSeeks) {
    // A sparse file: only the tail holds data, so five thousand million bytes cost no disk.
    const std::string path = dir.file("sparse.bin");
    {
        std::ofstream out(path, std::ios::binary);
        // Seeking the output stream 5000000000 bytes into an empty file and writing "TAIL" there
        // gives a sparse file of 5000000004 bytes.
        ASSERT_TRUE(Quillo::largeFileSeekgOut(out, kFiveThousandMillion));
        out << "TAIL";
    }
    ASSERT_EQ(Poco::File(path).getSize(), static_cast<Poco::File::FileSize>(kFiveThousandMillion + 4));
    {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(Quillo::largeFileSeekg(in, kFiveThousandMillion + 1));
        EXPECT_EQ(static_cast<Poco::Int64>(in.tellg()), kFiveThousandMillion + 1);
        std::string rest;
        in >> rest;
        EXPECT_EQ(rest, "AIL");
        // A fresh stream, because in has reached its end, so this failure comes only from the
        // negative offset.
        std::ifstream in2(path, std::ios::binary);
        EXPECT_FALSE(Quillo::largeFileSeekg(in2, -2));
    }

    uploadReplies(200, "Succeeded");
    // Uploading from offset 5000000000 sends only the four bytes past it and puts the full offset
    // in the header.
    ASSERT_TRUE(connector->uploadFile("/uploads/c1", path, "sync", kFiveThousandMillion));
    SeenRequest sent = server.requests("/upload").back();
    EXPECT_EQ(sent.header("Offset"), "5000000000");
    auto parts = multipartParts(sent);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content, "TAIL");

    serveDownload("tail", false);
    // The server answers 200 with "tail", and it is written at 5000000002. The file grows to
    // 5000000006 bytes, and reading from 5000000000 gives "TA" followed by "tail".
    ASSERT_TRUE(connector->downloadFile("/files", "sparse.bin", path, "sync", kFiveThousandMillion + 2, -1));
    EXPECT_EQ(server.requests("/core/downloadfile").back().header("Range"), "bytes=5000000002-");
    EXPECT_EQ(Poco::File(path).getSize(), static_cast<Poco::File::FileSize>(kFiveThousandMillion + 6));
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(Quillo::largeFileSeekg(in, kFiveThousandMillion));
    std::string tail;
    in >> tail;
    EXPECT_EQ(tail, "TAtail");
}
