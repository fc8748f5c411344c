// File routes: ranged downloads, uploads written at an offset, and paths that must stay inside the
// account's storage.
#include "core_TestSupport.h"

#include "devserver/DevApp.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

using namespace CoreTest;

namespace {

// Drives the devserver's file routes over HTTP: downloads with and without a Range header, uploads
// written at an Offset, folder listing, and paths aimed outside the account, plus direct calls to
// resolveVirtualPath. TransferFixture builds on ServerFixture, logs alice in, and seeds
// /files/docs/report.bin with 100000 patterned bytes. Each test builds its own fixture, so no
// state carries from one test to the next. Results are read from the replies and also from the
// files on disk under the account root. Some tests open raw sockets to send a cut-off body or
// headers alone.
struct TransferFixture : ServerFixture {
    TransferFixture() {
        // The password holds a space, '&', '=' and '+', characters that carry meaning in a form
        // body.
        cookie = loginProfile(port, "alice", "alice pw&=+");
        // root is alice's files folder on disk, which the virtual /files maps to, and the uploads
        // folder sits beside it.
        root = server->filesRoot("alice");
        Poco::File(root + "/docs").createDirectories();
        content = pattern(100000);
        writeFile(root + "/docs/report.bin", content);
    }
    std::string cookie;
    std::string root;
    std::string content;
};

// Both values are inserted as given, with no encoding, so each caller chooses raw or
// percent-encoded text.
std::string downloadTarget(const std::string& filePath, const std::string& fileName) {
    return "/core/downloadfile?filepath=" + filePath + "&filename=" + fileName + "&app=sync";
}

} // namespace

TEST(CoreTransfer, DownloadsWholeFilesAndRanges) {
    TransferFixture f;
    const std::int64_t size = static_cast<std::int64_t>(f.content.size());
    // With size 100000, "bytes=-99" covers bytes 99901 to 99999, and "bytes=99990-200000" is cut
    // to 99990-99999, which is ten bytes. The 200 cases span the whole file.
    const struct {
        const char* range; // empty: no Range header
        int status;
        std::int64_t first, last;
    } cases[] = {
        {"", 200, 0, size - 1},
        {"bytes=1024-", 206, 1024, size - 1},    // start only: a resumed download
        {"bytes=-99", 206, size - 99, size - 1}, // end only: the last bytes
        {"bytes=10-19", 206, 10, 19},
        {"bytes=99990-200000", 206, 99990, size - 1}, // end past the file is cut to it
        {"bytes=0-", 206, 0, size - 1},
        {"bytes=5-2", 200, 0, size - 1},     // broken ranges are ignored
        {"bytes=0-1,5-6", 200, 0, size - 1}, // several ranges: the whole file
        {"items=0-5", 200, 0, size - 1},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        if (*c.range)
            headers["Range"] = c.range;
        // Both forms: the file's whole path with its name repeated, and the folder plus the name.
        for (const auto& target : {downloadTarget("%2Ffiles%2Fdocs%2Freport.bin", "report.bin"),
                                   downloadTarget("/files/docs", "report.bin")}) {
            const Reply r = exchange(f.port, "GET", target, "", f.cookie, headers);
            EXPECT_EQ(c.status, r.status) << c.range << " " << target;
            // Because first and last also span the whole file in the 200 cases, this one check
            // covers both full and ranged bodies.
            EXPECT_EQ(f.content.substr(c.first, c.last - c.first + 1), r.body) << c.range;
            // Content-Range is required only on 206, for example "bytes 10-19/100000".
            if (c.status == 206) {
                EXPECT_EQ("bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                              std::to_string(size),
                          r.headers.get("Content-Range", ""));
            }
        }
    }
}

TEST(CoreTransfer, DownloadRefusals) {
    TransferFixture f;
    // An empty file shows that zero bytes still download with 200.
    writeFile(f.root + "/empty.txt", "");
    EXPECT_EQ(404,
              exchange(f.port, "GET", downloadTarget("/files/docs/missing.bin", "missing.bin"), "", f.cookie)
                  .status);
    EXPECT_EQ(404, exchange(f.port, "GET", downloadTarget("/files/docs", ""), "", f.cookie).status)
        << "a folder is no file";
    const Reply beyond = exchange(f.port, "GET", downloadTarget("/files/docs", "report.bin"), "", f.cookie,
                                  {{"Range", "bytes=100000-"}});
    EXPECT_EQ(416, beyond.status);
    EXPECT_EQ("bytes */100000", beyond.headers.get("Content-Range", ""));
    const Reply empty = exchange(f.port, "GET", downloadTarget("/files", "empty.txt"), "", f.cookie);
    EXPECT_EQ(200, empty.status);
    EXPECT_EQ("", empty.body);
}

TEST(CoreTransfer, UploadWritesAtTheOffsetAndCutsWhatFollows) {
    TransferFixture f;
    // The uploads root is one level above the files root. The client-1/sub folders don't exist
    // yet, and the first upload must create them.
    const std::string file = f.root + "/../uploads/client-1/sub/a.bin";
    const std::string data = pattern(50000, 7);

    // The client sends "0" for a whole file as well as for a resume from the start.
    Reply r = upload(f.port, f.cookie, "%2Fuploads%2Fclient-1%2Fsub", "a.bin", data.substr(0, 30000), "0");
    EXPECT_EQ(200, r.status);
    EXPECT_NE(std::string::npos, r.body.find("Succeeded"));
    EXPECT_EQ(data.substr(0, 30000), readFile(file));

    // Resume one byte before the end of the stored part, as the client does.
    r = upload(f.port, f.cookie, "/uploads/client-1/sub/", "a.bin", data.substr(29999), "29999");
    EXPECT_NE(std::string::npos, r.body.find("Succeeded")) << r.body;
    EXPECT_EQ(data, readFile(file));

    // A whole upload (offset -1, or no header) replaces a longer file completely.
    r = upload(f.port, f.cookie, "/uploads/client-1/sub", "a.bin", "short", "-1");
    EXPECT_NE(std::string::npos, r.body.find("Succeeded"));
    EXPECT_EQ("short", readFile(file));
    r = upload(f.port, f.cookie, "/uploads/client-1/sub", "a.bin", "shorter", "");
    EXPECT_EQ("shorter", readFile(file));

    // Writing at an offset inside the file keeps what comes before it.
    r = upload(f.port, f.cookie, "/uploads/client-1/sub", "a.bin", "ORE", "4");
    // Writing "ORE" at offset 4 over "shorter" keeps "shor" and drops the "ter" that followed,
    // giving seven bytes.
    EXPECT_EQ("shorORE", readFile(file));
}

TEST(CoreTransfer, UploadRefusalsLeaveTheFileAsItWas) {
    TransferFixture f;
    // The stored report.bin has 100000 bytes, so offset 100001 lies one past its end. A negative
    // offset, a word, and any offset into a missing file are refused too. Each reply must carry a
    // MESSAGE comment and neither OK nor Succeeded.
    const struct {
        const char* folder;
        const char* name;
        const char* offset;
    } cases[] = {
        {"/files/docs", "report.bin", "100001"}, // past the stored part: would leave a hole
        {"/files/docs", "report.bin", "-2"},
        {"/files/docs", "report.bin", "ten"},
        {"/files/docs", "new.bin", "5"}, // an offset into a file that does not exist
    };
    for (const auto& c : cases) {
        const Reply r = upload(f.port, f.cookie, c.folder, c.name, "XYZ", c.offset);
        EXPECT_NE(200, r.status) << c.offset;
        EXPECT_EQ(std::string::npos, r.body.find("OK")) << r.body;
        EXPECT_EQ(std::string::npos, r.body.find("Succeeded")) << r.body;
        EXPECT_NE(std::string::npos, r.body.find("<!-- MESSAGE: ")) << r.body;
    }
    // A refusal changes nothing: the stored bytes still match, and no new.bin appears.
    EXPECT_EQ(f.content, readFile(f.root + "/docs/report.bin"));
    EXPECT_FALSE(Poco::File(f.root + "/docs/new.bin").exists());
}

TEST(CoreTransfer, PathsOutsideTheAccountAreRefused) {
    TransferFixture f;
    // Something worth reaching: another account's file and a file beside the storage folder.
    Poco::File(f.dir.path() + "/storage/bob/files").createDirectories();
    writeFile(f.dir.path() + "/storage/bob/files/secret.txt", "bob's");
    writeFile(f.dir.path() + "/outside.txt", "outside");
    // Each folder either climbs out by "..", backslashes or encoded dots, or names a root other
    // than /files and /uploads. The others are relative or empty, or hold an empty, "." or NUL
    // component.
    const char* folders[] = {
        "/files/..",
        "/files/../../bob/files",
        "..%2F..%2Fbob%2Ffiles",
        "/files/%2E%2E/%2E%2E/bob/files",
        "%5Cfiles%5C..%5C..%5Cbob%5Cfiles",
        "/files\\..\\..\\bob\\files",
        "/etc",
        "/tmp",
        "files/docs",
        "//files/docs",
        "/files//docs",
        "/files/./docs",
        "/files/docs%00/x",
        "/other/docs",
        "",
        "/storage/../outside.txt",
    };
    for (const char* folder : folders) {
        const Reply down = exchange(f.port, "GET", downloadTarget(folder, "secret.txt"), "", f.cookie);
        // A download may be refused as a bad path or as not found. Either passes, as long as bob's
        // bytes never come back.
        EXPECT_TRUE(down.status == 400 || down.status == 404) << folder << " -> " << down.status;
        EXPECT_EQ(std::string::npos, down.body.find("bob's")) << folder;
        // An upload counts as a success only if its body holds the word Succeeded.
        const Reply up = upload(f.port, f.cookie, folder, "planted.txt", "x", "0");
        EXPECT_EQ(std::string::npos, up.body.find("Succeeded")) << folder;
    }
    // Query values are percent-decoded, multipart file names are taken as they stand.
    const char* queryNames[] = {"..", ".", "../../bob/files/secret.txt", "a/b", "..\\x", "x%00y", "%2E%2E"};
    for (const char* name : queryNames)
        EXPECT_NE(200, exchange(f.port, "GET", downloadTarget("/files/docs", name), "", f.cookie).status)
            << name;
    // The NUL name is built with an explicit length, because a plain literal would end at the NUL.
    const std::string partNames[] = {"..",  ".",     "../../bob/files/secret.txt",
                                     "a/b", "..\\x", std::string("x\0y", 3)};
    for (const auto& name : partNames)
        EXPECT_EQ(std::string::npos,
                  upload(f.port, f.cookie, "/files/docs", name, "x", "0").body.find("Succeeded"))
            << name;
    EXPECT_EQ("bob's", readFile(f.dir.path() + "/storage/bob/files/secret.txt"));
    EXPECT_EQ("outside", readFile(f.dir.path() + "/outside.txt"));
    // planted.txt directly in the account folder is where "/files/.." would have put it.
    EXPECT_FALSE(Poco::File(f.dir.path() + "/storage/alice/planted.txt").exists());
}

TEST(CoreTransfer, UploadCutOffMidwayKeepsTheReceivedPrefixForAResume) {
    TransferFixture f;
    // 3 MiB are declared, but only the first 2 MiB follow the part head.
    const std::string data = pattern(3 << 20, 3);
    const std::string half = data.substr(0, 2 << 20);
    const std::string boundary = "XyZboundary";
    const std::string head =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"cut.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", f.port));
        // Content-Length counts the whole body: the head, all 3 MiB, and the closing CRLF, "--",
        // boundary, "--" and CRLF, which come to boundary.size() + 8 bytes.
        const std::string request =
            "POST /upload?appname=sync&path=/files&expandzip=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Cookie: quillosession=" +
            f.cookie +
            "\r\nOffset: 0\r\n"
            "Content-Type: multipart/form-data; boundary=" +
            boundary +
            "\r\n"
            "Content-Length: " +
            std::to_string(head.size() + data.size() + boundary.size() + 8) + "\r\n\r\n" + head + half;
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        // Closing the send side ends the body early, while the socket can still read the server's
        // answer.
        socket.shutdownSend();
        std::string answer;
        char buffer[4096];
        int n;
        while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0)
            answer.append(buffer, n);
        EXPECT_EQ(std::string::npos, answer.find("Succeeded")) << "a cut-off upload is no success";
    }
    const std::string stored = f.root + "/cut.bin";
    ASSERT_TRUE(
        waitFor([&] { return Poco::File(stored).exists() && readFile(stored).size() >= half.size() - 64; }));
    const std::string got = readFile(stored);
    // The stored file may be shorter than what was sent but never longer, and it must be a prefix
    // of it.
    EXPECT_LE(got.size(), half.size());
    EXPECT_EQ(half.substr(0, got.size()), got) << "only received bytes are kept";
}

TEST(CoreTransfer, LargeTransfersRoundTrip) {
    TransferFixture f;
    const std::string data = pattern(24 << 20, 11);
    const Reply up = upload(f.port, f.cookie, "/files", "big.bin", data, "0");
    ASSERT_NE(std::string::npos, up.body.find("Succeeded"));
    const Reply down = exchange(f.port, "GET", downloadTarget("/files/big.bin", "big.bin"), "", f.cookie);
    EXPECT_EQ(200, down.status);
    // EXPECT_TRUE is used rather than EXPECT_EQ so a failure does not print two 24 MiB strings.
    EXPECT_TRUE(down.body == data);
}

TEST(CoreTransfer, FileListShowsAFolder) {
    TransferFixture f;
    const Reply list = exchange(f.port, "POST", "/core/getfilelist", "path=%2Ffiles%2Fdocs", f.cookie);
    EXPECT_EQ(200, list.status);
    EXPECT_NE(std::string::npos,
              list.body.find("<entry><name>report.bin</name><type>file</type><size>100000</size>"))
        << list.body;
    // A ".." in the listed path is refused with 400.
    EXPECT_EQ(400, exchange(f.port, "POST", "/core/getfilelist", "path=/files/..", f.cookie).status);
}

TEST(CoreVirtualPath, ResolvesOnlyInsideTheTwoRoots) {
    // Only paths under /files and /uploads map onto the root, with '\\' read as '/'. Names may
    // start with dots, as "..hidden" and "..." do, as long as no component is exactly "." or "..".
    // Refused: the bare root, a trailing slash, an empty component, another or differently cased
    // root, and a NUL byte.
    const struct {
        std::string path;
        const char* local; // nullptr: refused
    } cases[] = {
        {"/files", "/acct/files"},
        {"/files/a/b.txt", "/acct/files/a/b.txt"},
        {"\\files\\a\\b.txt", "/acct/files/a/b.txt"},
        {"/files\\a/b.txt", "/acct/files/a/b.txt"},
        {"/uploads/client-1/x y.txt", "/acct/uploads/client-1/x y.txt"},
        {"/files/..hidden/...", "/acct/files/..hidden/..."},
        {"", nullptr},
        {"files/a", nullptr},
        {"/", nullptr},
        {"/files/", nullptr},
        {"/files//a", nullptr},
        {"/files/./a", nullptr},
        {"/files/../files/a", nullptr},
        {"/files/a/..", nullptr},
        {"\\files\\..\\..\\etc", nullptr},
        {"/etc/passwd", nullptr},
        {"/Files/a", nullptr},
        {"/uploadsx/a", nullptr},
        {std::string("/files/a\0b", 10), nullptr},
    };
    for (const auto& c : cases) {
        // The value is preset so it is only checked where the call succeeds.
        std::string local = "unchanged";
        const bool ok = QuilloDev::resolveVirtualPath("/acct", c.path, local);
        EXPECT_EQ(c.local != nullptr, ok) << c.path;
        if (c.local) {
            EXPECT_EQ(c.local, local) << c.path;
        }
    }
    std::string local;
    // A trailing slash on the root does not produce a doubled separator.
    EXPECT_TRUE(QuilloDev::resolveVirtualPath("/acct/", "/files/a", local));
    EXPECT_EQ("/acct/files/a", local);
}

TEST(CoreTransfer, ParallelClientsEachGetTheirOwnBytes) {
    TransferFixture f;
    const int clients = 16;
    std::vector<std::thread> threads;
    // The elements are int rather than bool, so each thread writes its own object, which a packed
    // vector<bool> would not give.
    std::vector<int> good(clients, 0);
    for (int i = 0; i < clients; ++i) {
        // Each thread logs in on its own and uses its own folder, name and pattern seed. Any bytes
        // crossing between clients then show up as a mismatch.
        threads.emplace_back([&f, &good, i] {
            const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
            const std::string name = "p" + std::to_string(i) + ".bin";
            const std::string data = pattern(1 << 20, 100 + i);
            const Reply up = upload(f.port, cookie, "/uploads/client-" + std::to_string(i), name, data, "0");
            const Reply down = exchange(
                f.port, "GET", downloadTarget("/uploads/client-" + std::to_string(i) + "/" + name, name), "",
                cookie);
            good[i] =
                up.body.find("Succeeded") != std::string::npos && down.status == 200 && down.body == data;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < clients; ++i)
        EXPECT_EQ(1, good[i]) << "client " << i;
}

// An upload whose declared length cannot fit is answered from its head alone: the client below
// sends no byte of the body and still hears the refusal.
TEST(CoreTransfer, UploadLargerThanTheRoomIsRefusedBeforeItsBody) {
    // Against a 1 MiB budget, 10737418240 bytes cannot fit. The second case leaves the limit at
    // -1.
    const struct {
        std::int64_t diskLimit; // -1: only the file system's own free space
        const char* claimed;
    } cases[] = {
        {1 << 20, "10737418240"},    // 10 GB against a 1 MiB budget
        {-1, "9000000000000000000"}, // more than any disk holds
    };
    for (const auto& c : cases) {
        // The disk limit is a start option, so each case starts its own server with its own limit.
        ServerFixture f([&c](QuilloDev::DevServerOptions& options) {
            options.enableFaults = true;
            options.diskLimitBytes = c.diskLimit;
        });
        const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", f.port));
        // A 30-second receive timeout bounds the wait if the server stays silent. On a timeout,
        // answer keeps what was read so far, and the check below fails.
        socket.setReceiveTimeout(Poco::Timespan(30, 0));
        const std::string head =
            "POST /upload?appname=sync&path=%2Fuploads%2Fpc&expandzip=0 HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\nCookie: quillosession=" +
            cookie + "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + c.claimed +
            "\r\n\r\n";
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
        std::string answer;
        char buffer[4096];
        try {
            // Reading stops at the end of the reply's headers, at the close, or at the timeout.
            // Only the status line is checked.
            while (answer.find("\r\n\r\n") == std::string::npos) {
                const int n = socket.receiveBytes(buffer, sizeof buffer);
                if (n <= 0)
                    break;
                answer.append(buffer, n);
            }
        } catch (const Poco::TimeoutException&) {
        }
        // 413 must be the reply's first bytes, even though no byte of the body was sent.
        EXPECT_EQ(0u, answer.find("HTTP/1.1 413")) << c.claimed << ": " << answer.substr(0, 60);
        // Even the target folder must not exist, so nothing was created for this upload.
        EXPECT_FALSE(TestSupport::fileExists(f.dir.path() + "/storage/alice/uploads/pc"))
            << "nothing was written";
    }
}

// The declared length is weighed against the room with what is staged given back: the upload may
// replace the staged file at its path, and the path is only read from the body.
TEST(CoreTransfer, UploadThatReplacesWhatIsStagedIsNotRefusedFromItsHead) {
    ServerFixture f([](QuilloDev::DevServerOptions& options) {
        options.enableFaults = true;
        options.diskLimitBytes = 1000000;
    });
    const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
    const std::string staged = f.dir.path() + "/storage/alice/uploads/pc/big.bin";
    // The limit of 1000000 less the 700000 staged bytes leaves 300000 against a 900000-byte
    // upload. The upload fits only when the staged file is counted back, giving 1000000.
    writeFile(staged, std::string(700000, 'o')); // 300000 bytes of room left
    const std::string data = pattern(900000, 3);
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        data + "\r\n--XyZ--\r\n";
    const Reply reply = exchange(f.port, "POST", "/upload?appname=sync&path=%2Fuploads%2Fpc&expandzip=0",
                                 body, cookie, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
    EXPECT_EQ(200, reply.status) << reply.body;
    // The staged file ends up replaced by the new bytes, not extended.
    EXPECT_EQ(data, readFile(staged));
}
