/*
 * Logs in to the server and runs its file commands over one HTTP or HTTPS session. Authenticate
 * first probes the account's url for a redirect to a local network address and switches to it when
 * acceptable. It then asks the server whether the account's profile is its main one. It logs in as
 * owner, sending the password's SHA-1 digest and answering a secret question when asked, or else
 * as guest with the plain password. A successful login keeps the reply's cookies, which later
 * requests carry. Every exchange runs under a RequestGuard with the small-reply deadline, and
 * replies are parsed from XML into records.
 */
#include "connector/QuilloConnector.h"

#include "connector/BoundedReplyStream.h"
#include "connector/CertificateProblem.h"
#include "connector/GuardedSession.h"
#include "connector/QuilloXmlHandler.h"
#include "connector/RequestGuard.h"

#include <Poco/DigestEngine.h>
#include <Poco/Logger.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SSLException.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>

namespace Quillo {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("root");
}

// Set as the session's time-out for each single wait of the login steps; the guard's deadline
// bounds the exchange as a whole.
const Poco::Timespan kLoginTimeout(8, 0);

// The server's reserved set for values in a request query or form body, and the characters that
// may not stand in a URI at all. The hyphen of the reserved set stays: it is an unreserved mark.
const std::string kEscaped = "#:?/\\$@!^&*();'><=+%<>{}|\"`";

bool isLocalIPv4(const unsigned char* b) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

// Covers ::1, an IPv4-mapped address judged as IPv4 by its last four bytes, link-local fe80::/10
// and unique-local fc00::/7. 0xC0 keeps the top two bits of the second byte and 0xFE the top seven
// of the first, so fc and fd both match.
bool isLocalIPv6(const unsigned char* b) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(loopback, loopback + 16, b))
        return true;
    if (std::equal(mapped, mapped + 12, b))
        return isLocalIPv4(b + 12);
    return (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC; // link-local, unique-local
}

// An address literal of the local network; a name is not resolved, so it never counts.
bool isLocalNetworkHost(const std::string& host) {
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(host, address))
        return false;
    // addr() points at the raw address bytes, 4 for IPv4 and 16 for IPv6, in network order, which
    // the checks index directly.
    const unsigned char* bytes = static_cast<const unsigned char*>(address.addr());
    return address.family() == Poco::Net::IPAddress::IPv4 ? isLocalIPv4(bytes) : isLocalIPv6(bytes);
}

} // namespace

// Process-wide, so the HTTP and FTP stream factories are registered by the first connector made
// and not again.
bool QuilloConnector::m_registered = false;

// Each byte at or below 0x20 (controls, space), from 0x7F up (so each byte of a multi-byte UTF-8
// character), or in kEscaped becomes '%' and two upper-case hex digits. For example, "a b&c"
// becomes "a%20b%26c", while '-', '.' and '~' pass unchanged.
std::string encodeQueryValue(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (const char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kEscaped.find(c) != std::string::npos) {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

bool isAcceptableLanRedirect(const std::string& fromUrl, const std::string& toUrl) {
    try {
        const Poco::URI from(fromUrl);
        const Poco::URI to(toUrl);
        const std::string scheme = Poco::toLower(to.getScheme());
        if (scheme != "http" && scheme != "https")
            return false;
        if (Poco::toLower(from.getScheme()) == "https" && scheme != "https")
            return false;
        return isLocalNetworkHost(to.getHost());
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Without a canceller passed in, it makes its own with the stop grace time of the limits, so
// cancelRequests always has one to call.
QuilloConnector::QuilloConnector(const KeyValueList& accounts, const ConnectorLimits& limits,
                                 const std::shared_ptr<RequestCanceller>& canceller)
    : m_authenticated(false), m_accounts(accounts), m_lanDetected(false), m_loginRejected(false),
      m_secretQuestionRounds(0), m_limits(limits),
      m_canceller(canceller ? canceller : std::make_shared<RequestCanceller>(limits.stopGraceMs)) {
    if (!m_registered) {
        Poco::Net::HTTPStreamFactory::registerFactory();
        Poco::Net::FTPStreamFactory::registerFactory();
        m_registered = true;
    }
}

QuilloConnector::~QuilloConnector() {
    log().trace("~QuilloConnector");
}

bool QuilloConnector::isAuthenticated() const {
    return m_authenticated;
}

bool QuilloConnector::isLoginRejected() const {
    return m_loginRejected;
}

std::string QuilloConnector::getBaseUrl() const {
    // After detectLan accepted a redirect, this is the local URL; otherwise it is the account's
    // url.
    return m_lanDetected ? m_lanUrl : account("url");
}

bool QuilloConnector::setAuthCookies(Poco::Net::HTTPRequest& request) const {
    if (!m_authenticated)
        return false;
    addCookies(request);
    return true;
}

// Destroys the session and empties the accounts, so a later Authenticate finds no configuration
// and fails.
void QuilloConnector::reset() {
    m_session.reset();
    m_accounts.clear();
    m_cookies.clear();
    m_authenticated = false;
    m_loginRejected = false;
    m_lanDetected = false;
    m_lanUrl.clear();
}

void QuilloConnector::cancelRequests() {
    m_canceller->cancel();
}

// When the guard has ended, by its deadline or a cancel, the session is reset, dropping a
// connection left mid-exchange. guard.check() then gets to report that end in place of the
// exchange's own error; if it returns, the original exception is rethrown. The same check follows
// an exchange that returned normally.
void QuilloConnector::runGuarded(RequestGuard& guard, const std::function<void()>& exchange) {
    try {
        exchange();
    } catch (const Poco::Exception&) {
        if (guard.ended()) {
            m_session->reset();
            guard.check();
        }
        throw;
    }
    if (guard.ended()) {
        m_session->reset();
        guard.check();
    }
}

std::string QuilloConnector::account(const std::string& key) const {
    // Only the first account record is read; no list, a null record or a missing key all give the
    // empty text.
    if (m_accounts.empty() || !m_accounts.front())
        return std::string();
    const auto& map = *m_accounts.front();
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

bool QuilloConnector::hasAccountKey(const std::string& key) const {
    return !m_accounts.empty() && m_accounts.front() && m_accounts.front()->count(key) > 0;
}

std::string QuilloConnector::passwordDigest() const {
    const std::string stored = account("sha1password");
    // An empty stored sha1password counts as absent, so the plain password is hashed instead into
    // 40 hex digits.
    return stored.empty() ? sha1Hex(account("password")) : stored;
}

std::string QuilloConnector::sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// An existing session is kept whatever url is passed; only when there is none is one opened for
// url. The proxy is set only when asked for and both proxy keys exist. A port that is not a number
// makes parseUnsigned throw.
void QuilloConnector::ensureSession(const std::string& url, bool withProxy) {
    if (m_session)
        return;
    m_session = openGuardedSession(url);
    if (withProxy && hasAccountKey("httpproxyhost") && hasAccountKey("httpproxyport")) {
        m_session->setProxy(
            account("httpproxyhost"),
            static_cast<Poco::UInt16>(Poco::NumberParser::parseUnsigned(account("httpproxyport"))));
    }
}

// Only each cookie's name and value go out; with none stored, no Cookie header is set.
void QuilloConnector::addCookies(Poco::Net::HTTPRequest& request) const {
    if (m_cookies.empty())
        return;
    Poco::Net::NameValueCollection cookies;
    for (const Poco::Net::HTTPCookie& cookie : m_cookies)
        cookies.add(cookie.getName(), cookie.getValue());
    request.setCookies(cookies);
}

void QuilloConnector::preparePostRequest(Poco::Net::HTTPRequest& request, const std::string& uri) {
    // Because ensureSession keeps an open session, the base URL matters only for the first request
    // after the session was destroyed.
    ensureSession(getBaseUrl(), true);
    request.setMethod(Poco::Net::HTTPRequest::HTTP_POST);
    request.setURI(uri);
    addCookies(request);
}

void QuilloConnector::prepareGetRequest(Poco::Net::HTTPRequest& request, const std::string& uri) {
    ensureSession(getBaseUrl(), true);
    request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    request.setURI(uri);
    addCookies(request);
}

void QuilloConnector::sendBody(Poco::Net::HTTPRequest& request, const std::string& body) {
    // A known length means the body goes out unchunked; the flush pushes it onto the connection
    // before the reply is awaited.
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = m_session->sendRequest(request);
    out << body;
    out.flush();
}

// Dereferences m_session, so callers prepare the request, which opens the session, before making
// the guard.
std::unique_ptr<RequestGuard> QuilloConnector::guardExchange() {
    return std::unique_ptr<RequestGuard>(new RequestGuard(m_canceller, *m_session, m_limits.smallReplyMs));
}

// Reads the reply under the guard into one record per element named recordName; response keeps the
// status and headers, which the logins take cookies from.
KeyValueList QuilloConnector::receiveRecords(RequestGuard& guard, Poco::Net::HTTPResponse& response,
                                             const std::string& recordName) {
    KeyValueList records;
    runGuarded(guard, [&] {
        std::istream& in = m_session->receiveResponse(response);
        log().trace(Poco::NumberFormatter::format(static_cast<int>(response.getStatus())) + " " +
                    response.getReason());
        // The cap is checked after parsing, so a body longer than kMaxReplyBytes throws
        // DataException even when the part that was read parsed.
        BoundedReplyStream bounded(in, kMaxReplyBytes);
        records = QuilloXmlHandler::parseRecords(recordName, bounded);
        if (bounded.exceeded())
            throw Poco::DataException("reply body longer than " +
                                      Poco::NumberFormatter::format(kMaxReplyBytes) + " bytes");
    });
    return records;
}

void QuilloConnector::detectLan() {
    log().trace("detectLan");
    // The probe goes to the account's url without proxy, and reuses a session already open.
    ensureSession(account("url"), false);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    m_session->setTimeout(kLoginTimeout);
    Poco::Net::HTTPResponse response;
    {
        // The guard lives only in this block, so it is gone before the session it refers to may be
        // destroyed below; the probe's body is never read.
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] {
            m_session->sendRequest(request);
            m_session->receiveResponse(response);
        });
    }
    // Only a 302 Found with a Location counts; any other status, other redirects included, leaves
    // the account's url in use.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_FOUND || !response.has("Location"))
        return;

    std::string location = response.get("Location");
    log().trace("detectLan : Redirect Location " + location);
    const std::string::size_type cut = location.find("/ui/core/index.html");
    if (cut != std::string::npos)
        location.erase(cut);
    log().trace("detectLan : Redirect Location " + location);
    if (location.empty())
        return;
    if (!isAcceptableLanRedirect(getBaseUrl(), location)) {
        // The login would follow the redirect, password digest and all: only a local address of
        // the same or a safer scheme may take it.
        log().error("detectLan : Redirect to [" + location +
                    "] not followed: not a local network address over the same or a safer scheme");
        return;
    }

    log().information("detectLan : Detected Local Lan[" + location + "]");
    m_lanDetected = true;
    m_lanUrl = location;
    // The session is replaced by one to the local URL, without proxy. Later requests reuse it, so
    // no proxy is set there.
    m_session.reset();
    ensureSession(m_lanUrl, false);
}

// Order matters: detectLan fixes the base URL, getAuthenticationInfo picks owner or guest login,
// and then the login itself runs. The count of secret-question rounds starts at zero on every
// call.
bool QuilloConnector::Authenticate() {
    log().trace("Authenticate");
    if (m_accounts.empty()) {
        log().error("No configuration data loaded. Authentication cannot be performed");
        return false;
    }
    // A login without a key could only be refused, and would tell the server nothing it needs.
    if (account("sha1password").empty() && account("password").empty()) {
        log().error("Authenticate : No password for the account; no login attempted");
        return false;
    }
    m_secretQuestionRounds = 0;
    try {
        detectLan();
        bool guest = false;
        if (!getAuthenticationInfo(guest))
            return false;
        if (guest)
            return loginGuest();

        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, "/core/loginprofile");
        m_session->setTimeout(kLoginTimeout);
        // The owner login sends the password's SHA-1 digest, never the plain text.
        const std::string body = "profile=" + encodeQueryValue(account("profile")) +
                                 "&safemode=0&autologin=0" +
                                 "&password=" + encodeQueryValue(passwordDigest());
        log().trace(getBaseUrl() + "/core/loginprofile");
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] { sendBody(request, body); });
        // The guard passes on, so the reply is read under the same deadline the request was sent
        // under.
        return parseLoginResponse(std::move(exchange));
    } catch (Poco::Net::CertificateValidationException& e) {
        // The host-name check runs after the handshake, outside the library's verification event.
        log().error(e.displayText());
        // The host named is that of the base URL in use, the local address once one was detected.
        const std::string why = describeOtherHostCertificate(Poco::URI(getBaseUrl()).getHost());
        log().error("Server certificate not accepted: " + why);
        noteCertificateProblem(why);
        return false;
    } catch (Poco::Exception& e) {
        log().error(e.displayText());
        return false;
    }
}

// guest is set only on success: it is true when the server's main profile differs from the
// account's. The comparison is exact, so server "Home" and account "home" means a guest login. A
// count of info records other than one is a failure.
bool QuilloConnector::getAuthenticationInfo(bool& guest) {
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        prepareGetRequest(request, "/core/getauthenticationinfo");
        m_session->setTimeout(kLoginTimeout);
        log().trace(getBaseUrl() + "/core/getauthenticationinfo");
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] { m_session->sendRequest(request); });
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(*exchange, response, "info");
        QuilloXmlHandler::dumpRecords(records);
        if (records.size() != 1) {
            log().error("Unexpected XML response for getauthenticationinfo. More than the expected records "
                        "received!");
            QuilloXmlHandler::dumpRecords(records);
            return false;
        }
        // A reply without a profile element gives the empty text.
        const std::string serverProfile = (*records.front())["profile"];
        const std::string profile = account("profile");
        log().trace("Main Profile is " + serverProfile + "Provided User is " + profile);
        guest = serverProfile != profile;
        return true;
    } catch (Poco::Exception& e) {
        log().error("getAuthenticationInfo: Caught Exception " + e.displayText());
        return false;
    }
}

// Guests log in with the plain-text password, so a stored digest alone does not do. Result "1" is
// success and stores the cookies; anything else marks the login rejected.
bool QuilloConnector::loginGuest() {
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, "/core/loginguest");
        m_session->setTimeout(kLoginTimeout);
        log().trace(getBaseUrl() + "/core/loginguest");
        const std::string password = account("password");
        if (password.empty()) {
            log().error("Cannot find plain text key for Guest Login");
            return false;
        }
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] {
            sendBody(request, "userid=" + encodeQueryValue(account("profile")) +
                                  "&password=" + encodeQueryValue(password));
        });
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(*exchange, response, "command");
        QuilloXmlHandler::dumpRecords(records);
        if (records.size() != 1) {
            log().error("Unexpected XML response for loginguest. More than the expected records received!");
            QuilloXmlHandler::dumpRecords(records);
            return false;
        }
        const std::string result = (*records.front())["result"];
        if (result == "1") {
            log().trace("Guest Login successful!");
            m_authenticated = true;
            m_cookies.clear();
            // The new cookies replace any from an earlier login; addCookies sends them on every
            // later request.
            response.getCookies(m_cookies);
            return true;
        }
        log().error("Guest Login failed. " + std::string(" result=") + result +
                    " message: " + (*records.front())["message"]);
        m_authenticated = false;
        m_loginRejected = true;
        return false;
    } catch (Poco::Exception& e) {
        log().error(e.displayText());
        return false;
    }
}

// Shared by the owner login and each secret-question answer. Result "1" logs in and keeps the
// cookies, and "2" is a secret question whose text is the message, answered by doRemoteLogin.
// Anything else, or not exactly one record, is a rejection. Returns m_authenticated as left by the
// branch that ran.
bool QuilloConnector::parseLoginResponse(std::unique_ptr<RequestGuard> exchange) {
    m_loginRejected = false;
    try {
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(*exchange, response, "command");
        // A secret question that follows is an exchange of its own, with a deadline of its own.
        exchange.reset();
        QuilloXmlHandler::dumpRecords(records);
        if (records.size() != 1) {
            log().error(
                "parseLoginResponse : Unexpected XML response. More than the expected records received!");
            QuilloXmlHandler::dumpRecords(records);
            m_authenticated = false;
            m_loginRejected = true;
            return m_authenticated;
        }
        KeyValueMap record = records.front();
        const std::string result = (*record)["result"];
        if (result == "1") {
            log().trace("Login successful!");
            m_authenticated = true;
            m_cookies.clear();
            response.getCookies(m_cookies);
        } else if (result == "2") {
            doRemoteLogin((*record)["message"]);
        } else {
            log().error("Login failed. " + std::string(" result=") + result +
                        " message: " + (*record)["message"]);
            m_authenticated = false;
            m_loginRejected = true;
        }
        return m_authenticated;
    } catch (Poco::Exception& e) {
        log().error("parseLoginResponse : Caught Exception " + e.displayText());
        return false;
    }
}

// doRemoteLogin and parseLoginResponse call each other, one level per answer. The round count,
// reset only by Authenticate, ends that recursion after kMaxSecretQuestionRounds answers.
bool QuilloConnector::doRemoteLogin(const std::string& question) {
    m_loginRejected = false;
    log().trace("doRemoteLogin");
    // A server that keeps asking would otherwise keep the login going for ever with the same answer.
    if (m_secretQuestionRounds >= kMaxSecretQuestionRounds) {
        log().error("doRemoteLogin : Secret question asked again after " +
                    Poco::NumberFormatter::format(kMaxSecretQuestionRounds) + " answers. Login failed.");
        m_authenticated = false;
        m_loginRejected = true;
        return false;
    }
    ++m_secretQuestionRounds;
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, "/core/authenticateprofile");
        m_session->setTimeout(kLoginTimeout);
        // sha1remoteans is used whenever the key exists, even when empty, unlike sha1password,
        // whose empty value falls back to hashing.
        const std::string answerDigest =
            hasAccountKey("sha1remoteans") ? account("sha1remoteans") : sha1Hex(account("remoteans"));
        // The question goes back as the server asked it, with the answer's digest and the
        // password's.
        const std::string body = "secretqn=" + encodeQueryValue(question) +
                                 "&secretans=" + encodeQueryValue(answerDigest) +
                                 "&password=" + encodeQueryValue(passwordDigest());
        log().trace(getBaseUrl() + "/core/authenticateprofile");
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] { sendBody(request, body); });
        return parseLoginResponse(std::move(exchange));
    } catch (Poco::Exception& e) {
        log().error("doRemoteLogin : Caught Exception " + e.displayText());
        return false;
    }
}

// Needs a login first; success is exactly one command record with result "1". name and what only
// go into the log, and every failure, thrown or not, returns false.
bool QuilloConnector::runCommand(const char* name, const std::string& what, const std::string& uri,
                                 const std::string& body) {
    if (!m_authenticated) {
        log().error(std::string(name) + " : Not authenticated. Cannot " + what);
        return false;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, uri);
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] { sendBody(request, body); });
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(*exchange, response, "command");
        // Unlike the login steps, the records are not dumped here.
        if (records.size() != 1) {
            log().error("Unexpected XML response. More than the expected records received!");
            return false;
        }
        return (*records.front())["result"] == "1";
    } catch (Poco::Exception& e) {
        log().error(std::string(name) + " : Caught Exception " + e.displayText());
        return false;
    }
}

// Any number of records, none included, counts as success. records is assigned only once the reply
// is read, so on failure it keeps what the caller passed.
bool QuilloConnector::runList(const char* name, const std::string& what, bool post, const std::string& uri,
                              const std::string& body, const std::string& recordName, KeyValueList& records) {
    if (!m_authenticated) {
        log().error(std::string(name) + " : Not authenticated. Cannot " + what);
        return false;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        // A GET sends no body; body is then unused.
        if (post)
            preparePostRequest(request, uri);
        else
            prepareGetRequest(request, uri);
        std::unique_ptr<RequestGuard> exchange = guardExchange();
        runGuarded(*exchange, [&] {
            if (post)
                sendBody(request, body);
            else
                m_session->sendRequest(request);
        });
        Poco::Net::HTTPResponse response;
        records = receiveRecords(*exchange, response, recordName);
        return true;
    } catch (Poco::Exception& e) {
        log().error(std::string(name) + " : Caught Exception " + e.displayText());
        return false;
    }
}

// Each value is escaped on its own, so a '/' in parentPath goes out as %2F.
bool QuilloConnector::createRemoteFolder(const std::string& name, const std::string& parentPath) {
    return runCommand("createRemoteFolder", "create folder", "/app/explorer/createfolder",
                      "path=" + encodeQueryValue(parentPath) + "&name=" + encodeQueryValue(name));
}

bool QuilloConnector::copyRemoteFile(const std::string& path, const std::string& name,
                                     const std::string& target) {
    return runCommand("copyRemoteFile", "copy file", "/app/explorer/copyfile",
                      "path=" + encodeQueryValue(path) + "&name=" + encodeQueryValue(name) +
                          "&copyto=" + encodeQueryValue(target));
}

bool QuilloConnector::renameOrMoveRemoteFile(const std::string& from, const std::string& to) {
    return runCommand("renameOrMoveRemoteFile", "rename or move file", "/app/explorer/renameormove",
                      "fromname=" + encodeQueryValue(from) + "&toname=" + encodeQueryValue(to));
}

bool QuilloConnector::deleteRemoteFile(const std::string& path, const std::string& name) {
    return runCommand("deleteRemoteFile", "delete file", "/app/explorer/deletefile",
                      "path=" + encodeQueryValue(path) + "&name=" + encodeQueryValue(name));
}

// Posts the folder path and collects one record per entry element.
bool QuilloConnector::getFileList(const std::string& path, KeyValueList& records) {
    return runList("getFileList", "get file list", true, "/core/getfilelist",
                   "path=" + encodeQueryValue(path), "entry", records);
}

// A GET without a body; one record per status element.
bool QuilloConnector::getServerStatus(KeyValueList& records) {
    return runList("getServerStatus", "get server status", false, "/core/getsystemstatus", std::string(),
                   "status", records);
}

// Likewise a GET, with one record per plugin element.
bool QuilloConnector::getInstalledPluginList(KeyValueList& records) {
    return runList("getInstalledPluginList", "get plugin list", false, "/core/getpluginlaunchlist",
                   std::string(), "plugin", records);
}

} // namespace Quillo
