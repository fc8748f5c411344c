#pragma once

// Shared helpers of the devserver's own tests: temporary folders, plain HTTP exchanges and logins
// against a server on 127.0.0.1.

#include "devserver/DevServer.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/StringPartSource.h>
#include <Poco/SHA1Engine.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace CoreTest {

using TestSupport::TempDir;
using TestSupport::writeFile;

// A file a transfer should have made but did not reads as "", so that the comparison shows it.
inline std::string readFile(const std::string& path) {
    return TestSupport::readFileOrEmpty(path);
}

// Returns the SHA-1 digest as 40 hex digits, the form the profile login routes expect in their
// password fields.
inline std::string sha1(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Builds the same bytes for the same size and seed, so a test can write a file and compare a
// transfer against a second call. A size of 0 gives an empty string.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    // The seed is mixed in before the loop. Seed 0 still starts from a nonzero state, because 0
    // times the factor plus 1 is 1.
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        // Each byte is the top 8 bits of the 32-bit state after one multiply-add step; the
        // unsigned arithmetic wraps instead of overflowing.
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Waits for a condition with a deadline instead of sleeping for a guessed time.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return TestSupport::waitUntil(condition, deadline);
}

// One collected answer: status code, the whole body as text, every header and the cookies the
// server set.
struct Reply {
    int status = 0;
    std::string body;
    Poco::Net::NameValueCollection headers;
    std::vector<Poco::Net::HTTPCookie> cookies;
};

// Must follow a sendRequest on the same session. It reads the head first, then copies the body
// stream to its end.
inline Reply readReply(Poco::Net::HTTPClientSession& session) {
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    // Uses add rather than set, so a header the server sends twice keeps both values.
    for (const auto& header : response)
        reply.headers.add(header.first, header.second);
    response.getCookies(reply.cookies);
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// One exchange on a fresh connection.
inline Reply exchange(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& cookie = "",
                      const std::map<std::string, std::string>& headers = {}) {
    // A new session for every call means no connection is reused, so one test exchange cannot
    // leave state on a socket for the next.
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // An empty cookie sends no Cookie header at all; the 401 tests rely on this to mean no
    // session.
    if (!cookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add("quillosession", cookie);
        request.setCookies(cookies);
    }
    for (const auto& header : headers)
        request.set(header.first, header.second);
    // Only POST declares a length. Even an empty POST body sends Content-Length 0, so the server
    // does not wait for more.
    if (method == "POST")
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = session.sendRequest(request);
    out << body;
    return readReply(session);
}

// Returns "" when the reply set no quillosession cookie, which the tests read as no session
// granted.
inline std::string sessionCookie(const Reply& reply) {
    for (const auto& cookie : reply.cookies)
        if (cookie.getName() == "quillosession")
            return cookie.getValue();
    return "";
}

// Takes the text between the first <result> and the first </result>; 8 is the length of
// "<result>". For "<x><result>1</result></x>", a is 3 and b is 12, giving substr(11, 1), which is
// "1".
inline std::string result(const Reply& reply) {
    const auto a = reply.body.find("<result>");
    const auto b = reply.body.find("</result>");
    if (a == std::string::npos || b == std::string::npos)
        return "";
    return reply.body.substr(a + 8, b - a - 8);
}

// The profile name is inserted unencoded; the hex digest needs no encoding. Returns "" when the
// login is refused.
inline std::string loginProfile(unsigned short port, const std::string& profile,
                                const std::string& password) {
    return sessionCookie(
        exchange(port, "POST", "/core/loginprofile",
                 "profile=" + profile + "&safemode=0&autologin=0&password=" + sha1(password)));
}

// A multipart upload as the client sends it: chunked, one part "attachment".
inline Reply upload(unsigned short port, const std::string& cookie, const std::string& folder,
                    const std::string& fileName, const std::string& data, const std::string& offset = "0") {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST,
                                   "/upload?appname=sync&path=" + folder + "&expandzip=0",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::NameValueCollection cookies;
    cookies.add("quillosession", cookie);
    request.setCookies(cookies);
    // The default sends "Offset: 0". Passing an empty offset leaves the header out entirely.
    if (!offset.empty())
        request.set("Offset", offset);
    Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
    form.addPart("attachment", new Poco::Net::StringPartSource(data, "application/octet-stream", fileName));
    // prepareSubmit writes the multipart Content-Type with its boundary into the request, so it
    // has to run before sendRequest and write.
    form.prepareSubmit(request);
    form.write(session.sendRequest(request));
    return readReply(session);
}

// A server with three accounts in a temporary storage folder.
struct ServerFixture {
    // tune runs after the defaults, so it can override any of them, for example the main profile.
    // The port is read after start().
    explicit ServerFixture(const std::function<void(QuilloDev::DevServerOptions&)>& tune = {}) {
        QuilloDev::DevServerOptions options;
        options.storage = dir.path() + "/storage";
        // The fields are name, password, question, answer and a flag. The passwords contain &, =
        // and + so that form decoding gets exercised; carol, with the flag set, is the account the
        // guest login tests use.
        options.accounts.push_back({"alice", "alice pw&=+", "", "", false});
        options.accounts.push_back({"bob", "bob-pw", "First pet? (name)", "Rex & co", false});
        options.accounts.push_back({"carol", "guest pw&=+%", "", "", true});
        options.mainProfile = "alice";
        if (tune)
            tune(options);
        server.reset(new QuilloDev::DevServer(options));
        server->start();
        port = server->port();
    }
    // Members are destroyed in reverse order, so the server is stopped and freed before the
    // temporary folder it stores into is removed.
    TempDir dir;
    std::unique_ptr<QuilloDev::DevServer> server;
    unsigned short port = 0;
};

} // namespace CoreTest
