// Dispatch to server applications, fault injection (only when enabled) and robustness against
// requests that are not well formed.
#include "core_TestSupport.h"

#include "devserver/DevApp.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace CoreTest;

namespace {

// Records what the server hands to an application and answers like a lock route.
class RecordingApp : public QuilloDev::DevApp {
public:
    // Called from server worker threads. It records the request and any fault, then answers with a
    // lock body whose syncversion echoes the fault's protocolVersion, or "2" when there is no
    // fault.
    QuilloDev::DevReply handle(const QuilloDev::DevRequest& request,
                               const QuilloDev::DevFault* fault) override {
        // Tests read these fields under the same mutex once their exchange returns, so the reads
        // do not race with a handler still running.
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        last = request;
        sawFault = fault != nullptr;
        // Keeps its own copy of the fault so its fields can be checked after handle has returned.
        if (fault)
            lastFault = *fault;
        QuilloDev::DevReply reply;
        reply.body = "<lock><success>true</success><syncversion>" +
                     (fault ? fault->protocolVersion : std::string("2")) + "</syncversion></lock>";
        return reply;
    }
    std::mutex mutex;
    int calls = 0;
    QuilloDev::DevRequest last;
    bool sawFault = false;
    QuilloDev::DevFault lastFault;
};

// Members are built in declaration order: app exists before the server, which is started with
// fault injection on or off as asked.
struct AppFixture {
    explicit AppFixture(bool faults)
        : app(std::make_shared<RecordingApp>()),
          f([faults](QuilloDev::DevServerOptions& o) { o.enableFaults = faults; }) {
        // Mounting replaces the sync application on a running server only for later requests.
        f.server->mountApp("sync", app);
        cookie = loginProfile(f.port, "alice", "alice pw&=+");
    }
    std::shared_ptr<RecordingApp> app;
    ServerFixture f;
    std::string cookie;
};

// Reads everything the server sends on a raw connection until it closes it.
std::string rawExchange(unsigned short port, const std::string& request) {
    // Uses a bare socket so that bytes no HTTP client would send can reach the server unchanged.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    std::string answer;
    // The server may refuse and close before it has read all of a broken request.
    try {
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        // Closing the sending side tells the server no further bytes follow. A broken request
        // therefore ends instead of leaving the server waiting.
        socket.shutdownSend(); // one request only: the server closes after its answer
    } catch (const Poco::Net::NetException&) {
    }
    // Collects until the server closes or the connection fails. A server that closes without
    // answering yields "".
    char buffer[65536];
    int n;
    try {
        while ((n = socket.receiveBytes(buffer, sizeof buffer)) > 0)
            answer.append(buffer, n);
    } catch (const Poco::Net::NetException&) {
    }
    return answer;
}

// Everything after the first blank line. "HTTP/1.1 200 OK\r\n\r\nabc" gives "abc", and a raw
// answer without a blank line gives "".
std::string bodyOf(const std::string& raw) {
    const auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 4);
}

} // namespace

TEST(CoreApp, RequestsReachTheApplicationDecodedWithTheAccount) {
    AppFixture a(false);
    // The length is given explicitly so the \x00 does not end the string and the body reaches the
    // server with its NUL byte.
    const std::string body("\x01\x00\xff binary & = +", 17);
    const Reply r =
        exchange(a.f.port, "POST", "/app/sync/getsyncdelta?friendly=Ann%27s%20PC&name=client-1&x=1&x=2", body,
                 a.cookie);
    EXPECT_EQ(200, r.status);
    std::lock_guard<std::mutex> lock(a.app->mutex);
    EXPECT_EQ("POST", a.app->last.method);
    EXPECT_EQ("/app/sync/getsyncdelta", a.app->last.route);
    EXPECT_EQ("Ann's PC", a.app->last.query["friendly"]);
    EXPECT_EQ("client-1", a.app->last.query["name"]);
    // x is sent twice, and the application sees the later value, "2".
    EXPECT_EQ("2", a.app->last.query["x"]);
    EXPECT_EQ(body, a.app->last.body) << "the body is passed as sent, not read as a form";
    EXPECT_EQ("alice", a.app->last.profile);
    EXPECT_EQ(a.f.dir.path() + "/storage/alice", a.app->last.accountRoot);
    EXPECT_FALSE(a.app->sawFault);
}

TEST(CoreApp, RefreshLockQueryWithAnEmptyFirstPair) {
    AppFixture a(false);
    // The query starts with an empty pair before name; it must be skipped rather than spoil the
    // parse of the rest.
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/app/sync/refreshlock?&name=client-1", "", a.cookie).status);
    std::lock_guard<std::mutex> lock(a.app->mutex);
    EXPECT_EQ("client-1", a.app->last.query["name"]);
}

// A missing session gives 401. An unknown application and an empty application name give 404. None
// of them reaches the handler, so calls stays 0.
TEST(CoreApp, NoSessionOrUnknownApplicationNeverReachesIt) {
    AppFixture a(false);
    EXPECT_EQ(401, exchange(a.f.port, "GET", "/app/sync/lock?name=c").status);
    EXPECT_EQ(404, exchange(a.f.port, "GET", "/app/explorer/list", "", a.cookie).status);
    EXPECT_EQ(404, exchange(a.f.port, "GET", "/app//lock", "", a.cookie).status);
    std::lock_guard<std::mutex> lock(a.app->mutex);
    EXPECT_EQ(0, a.app->calls);
}

TEST(CoreApp, BodiesOverTheLimitAreRefused) {
    AppFixture a(false);
    // Only the head is sent, declaring one byte more than 100 MiB. The 413 must therefore come
    // from the declared length, not from data read.
    const std::string raw = rawExchange(
        a.f.port, "POST /app/sync/getsyncdelta?name=c HTTP/1.1\r\nCookie: quillosession=" + a.cookie +
                      "\r\nContent-Length: 104857601\r\n\r\n");
    EXPECT_EQ(0u, raw.find("HTTP/1.1 413")) << raw.substr(0, 40);
    std::lock_guard<std::mutex> lock(a.app->mutex);
    EXPECT_EQ(0, a.app->calls);
}

TEST(CoreFaults, IgnoredUnlessEnabled) {
    AppFixture a(false);
    QuilloDev::DevFault fault;
    fault.status = 500;
    a.f.server->setFault("/core/getsystemstatus", fault);
    // A fault set through the API has no effect on a server started without faults, and the HTTP
    // control route is not even there.
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/core/getsystemstatus", "", a.cookie).status);
    EXPECT_EQ(
        404,
        exchange(a.f.port, "GET", "/devserver/setfault?route=%2Fcore%2Fgetsystemstatus&status=500").status);
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/core/getsystemstatus", "", a.cookie).status);
}

TEST(CoreFaults, StatusForACountOfRequests) {
    AppFixture a(true);
    QuilloDev::DevFault fault;
    fault.status = 503;
    fault.remaining = 2;
    // With remaining at 2, the first two requests get 503 and the third reaches the handler.
    // requestCount counts all three, faulted ones included.
    a.f.server->setFault("/app/sync/lock", fault);
    EXPECT_EQ(503, exchange(a.f.port, "GET", "/app/sync/lock?name=c", "", a.cookie).status);
    EXPECT_EQ(503, exchange(a.f.port, "GET", "/app/sync/lock?name=c", "", a.cookie).status);
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/app/sync/lock?name=c", "", a.cookie).status);
    EXPECT_EQ(3, a.f.server->requestCount("/app/sync/lock"));
    std::lock_guard<std::mutex> lock(a.app->mutex);
    EXPECT_EQ(1, a.app->calls) << "a status fault replaces the handler";
}

TEST(CoreFaults, CloseConnectionSendsNothing) {
    AppFixture a(true);
    QuilloDev::DevFault fault;
    fault.closeConnection = true;
    a.f.server->setFault("/core/getauthenticationinfo", fault);
    EXPECT_ANY_THROW(exchange(a.f.port, "GET", "/core/getauthenticationinfo"));
    // A raw connection confirms that not even a status line is written before the close.
    EXPECT_EQ("", rawExchange(a.f.port, "GET /core/getauthenticationinfo HTTP/1.1\r\nHost: x\r\n\r\n"));
    a.f.server->clearFaults();
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/core/getauthenticationinfo").status);
}

TEST(CoreFaults, TruncationDeclaresTheWholeLengthAndSendsLess) {
    AppFixture a(true);
    const std::string content = pattern(200000);
    writeFile(a.f.server->filesRoot("alice") + "/t.bin", content);
    QuilloDev::DevFault fault;
    fault.truncateAt = 1000;
    a.f.server->setFault("/core/downloadfile", fault);
    a.f.server->setFault("/app/sync/lock", fault);
    // The same DevFault is changed after two setFault calls. The download below still expects 1000
    // bytes, so the test relies on setFault keeping its own copy.
    fault.truncateAt = 10;
    a.f.server->setFault("/app/sync/unlock", fault);

    const std::string cookie = "Cookie: quillosession=" + a.cookie + "\r\n";
    std::string raw =
        rawExchange(a.f.port, "GET /core/downloadfile?filepath=/files/t.bin&filename=t.bin HTTP/1.1\r\n" +
                                  cookie + "\r\n");
    // The head still declares all 200000 bytes while only the first 1000 follow, which leaves the
    // client with a short body.
    EXPECT_NE(std::string::npos, raw.find("Content-Length: 200000"));
    EXPECT_EQ(content.substr(0, 1000), bodyOf(raw));

    raw = rawExchange(a.f.port, "GET /app/sync/unlock?name=c HTTP/1.1\r\n" + cookie + "\r\n");
    EXPECT_EQ(10u, bodyOf(raw).size());
    // A truncation beyond the reply's length sends it whole.
    fault.truncateAt = 1 << 20;
    a.f.server->setFault("/app/sync/unlock", fault);
    raw = rawExchange(a.f.port,
                      "GET /app/sync/unlock?name=c HTTP/1.1\r\nConnection: close\r\n" + cookie + "\r\n");
    EXPECT_NE(std::string::npos, bodyOf(raw).find("</lock>"));
}

TEST(CoreFaults, ReplacedBodyAndAppFaultsReachTheirTargets) {
    AppFixture a(true);
    QuilloDev::DevFault canned;
    canned.status = 206;
    // replaceBody's "body" entry becomes the reply text and its "type" entry the Content-Type,
    // together with the status 206.
    canned.replaceBody["body"] = "<lock><success>TRUE</success></lock>";
    canned.replaceBody["type"] = "application/xml";
    a.f.server->setFault("/app/sync/lock", canned);
    const Reply r = exchange(a.f.port, "GET", "/app/sync/lock?name=c", "", a.cookie);
    EXPECT_EQ(206, r.status);
    EXPECT_EQ("<lock><success>TRUE</success></lock>", r.body);
    EXPECT_EQ("application/xml", r.headers.get("Content-Type", ""));

    // This fault sets no status or body, so the request still reaches the application, which is
    // handed the fault and echoes version 3.
    QuilloDev::DevFault version;
    version.protocolVersion = "3";
    version.deltaFail = true;
    a.f.server->setFault("/app/sync/lock", version);
    const Reply v = exchange(a.f.port, "GET", "/app/sync/lock?name=c", "", a.cookie);
    EXPECT_NE(std::string::npos, v.body.find("<syncversion>3</syncversion>"));
    std::lock_guard<std::mutex> lock(a.app->mutex);
    ASSERT_TRUE(a.app->sawFault);
    EXPECT_EQ("3", a.app->lastFault.protocolVersion);
    EXPECT_TRUE(a.app->lastFault.deltaFail);
}

TEST(CoreFaults, ControlRoutesOverHttp) {
    AppFixture a(true);
    // The control routes need no session cookie. remaining=1 turns only the next status request
    // into a 500.
    EXPECT_EQ(200, exchange(a.f.port, "GET",
                            "/devserver/setfault?route=%2Fcore%2Fgetsystemstatus&status=500&remaining=1")
                       .status);
    EXPECT_EQ(500, exchange(a.f.port, "GET", "/core/getsystemstatus", "", a.cookie).status);
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/core/getsystemstatus", "", a.cookie).status);
    // Two status requests passed since the fault was set: the faulted 500 and the following 200.
    EXPECT_NE(std::string::npos,
              exchange(a.f.port, "GET", "/devserver/requestcount?route=%2Fcore%2Fgetsystemstatus")
                  .body.find("<count>2</count>"));
    EXPECT_EQ(
        200,
        exchange(a.f.port, "GET", "/devserver/setfault?route=%2Fcore%2Fgetsystemstatus&status=502").status);
    EXPECT_EQ(502, exchange(a.f.port, "GET", "/core/getsystemstatus", "", a.cookie).status);
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/devserver/clearfaults").status);
    EXPECT_EQ(200, exchange(a.f.port, "GET", "/core/getsystemstatus", "", a.cookie).status);
    // A status that is not a number is refused with 400 instead of being stored.
    EXPECT_EQ(400, exchange(a.f.port, "GET", "/devserver/setfault?route=%2Fx&status=abc").status);
}

TEST(CoreFaults, StopEndsAStalledRequest) {
    AppFixture a(true);
    QuilloDev::DevFault fault;
    // The stall lasts ten minutes, so only stop() can end the request within the join.
    fault.stallMs = 600000;
    a.f.server->setFault("/core/getauthenticationinfo", fault);
    std::atomic<bool> done{false};
    std::thread client([&] {
        try {
            exchange(a.f.port, "GET", "/core/getauthenticationinfo");
        } catch (...) {
        }
        done = true;
    });
    // Waits until the server has counted the request, so stop() finds it inside its stall rather
    // than before it arrived.
    ASSERT_TRUE(waitFor([&] { return a.f.server->requestCount("/core/getauthenticationinfo") == 1; }));
    a.f.server->stop();
    client.join();
    EXPECT_TRUE(done);
}

TEST(CoreRobustness, MalformedRequestsGetAnAnswerAndTheServerGoesOn) {
    ServerFixture f;
    const std::string cookie = loginProfile(f.port, "alice", "alice pw&=+");
    // Each request is broken in a different way: an unknown method line, bad percent escapes, a
    // cut-off form, a negative length, multipart without a boundary or with a cut-off part, a
    // 20000-character path, a 100000-character header, and a NUL in the path, kept by the explicit
    // length 19.
    const std::string requests[] = {
        "GARBAGE\r\n\r\n",
        "GET /core/downloadfile?filepath=%zz&filename=a HTTP/1.1\r\nCookie: quillosession=" + cookie +
            "\r\n\r\n",
        "GET /core/getauthenticationinfo?a=%4 HTTP/1.1\r\n\r\n",
        "POST /core/loginprofile HTTP/1.1\r\nContent-Length: 5\r\n\r\nprofile=%",
        "POST /core/loginprofile HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST /upload?path=/files HTTP/1.1\r\nCookie: quillosession=" + cookie +
            "\r\nContent-Type: multipart/form-data\r\nContent-Length: 4\r\n\r\nabcd",
        "POST /upload?path=/files HTTP/1.1\r\nCookie: quillosession=" + cookie +
            "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 12\r\n\r\n--b\r\nbroken",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(100000, 'b') + "\r\n\r\n",
        std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
    };
    for (const auto& request : requests) {
        const std::string raw = rawExchange(f.port, request);
        // Whatever the server answers, none of these may look like a successful upload or login.
        EXPECT_EQ(std::string::npos, raw.find("Succeeded")) << request.substr(0, 80);
        EXPECT_EQ(std::string::npos, raw.find("<result>1</result>")) << request.substr(0, 80);
    }
    // The server still serves a normal request after all of them.
    EXPECT_EQ(200, exchange(f.port, "GET", "/core/getsystemstatus", "", cookie).status);
}
