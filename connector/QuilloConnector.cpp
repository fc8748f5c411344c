#include "connector/QuilloConnector.h"

#include "connector/BoundedReplyStream.h"
#include "connector/QuilloXmlHandler.h"

#include <Poco/DigestEngine.h>
#include <Poco/Logger.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/SHA1Engine.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

namespace Quillo {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("root");
}

const Poco::Timespan kLoginTimeout(8, 0);

// The server's reserved set for values in a request path or query.
const std::string kQueryReserved = "#:?/\\$@!^&*()-;'><=+";
// Everything that could end or re-shape a form value ("a=1&b=2"), plus the query set.
const std::string kFormReserved = "#:?/\\$@!^&*()-;'><=+%,[]{}|\"`~ ";

} // namespace

bool QuilloConnector::m_registered = false;

std::string encodeQueryValue(const std::string& value) {
    std::string encoded;
    Poco::URI::encode(value, kQueryReserved, encoded);
    return encoded;
}

std::string encodeFormValue(const std::string& value) {
    std::string encoded;
    Poco::URI::encode(value, kFormReserved, encoded);
    return encoded;
}

QuilloConnector::QuilloConnector(const KeyValueList& accounts)
    : m_authenticated(false), m_accounts(accounts), m_lanDetected(false), m_loginRejected(false),
      m_secretQuestionRounds(0) {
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
    return m_lanDetected ? m_lanUrl : account("url");
}

bool QuilloConnector::setAuthCookies(Poco::Net::HTTPRequest& request) const {
    if (!m_authenticated)
        return false;
    addCookies(request);
    return true;
}

void QuilloConnector::reset() {
    m_session.reset();
    m_accounts.clear();
    m_cookies.clear();
    m_authenticated = false;
    m_loginRejected = false;
    m_lanDetected = false;
    m_lanUrl.clear();
}

std::string QuilloConnector::account(const std::string& key) const {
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
    return hasAccountKey("sha1password") ? account("sha1password") : sha1Hex(account("password"));
}

std::string QuilloConnector::sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

void QuilloConnector::ensureSession(const std::string& url, bool withProxy) {
    if (m_session)
        return;
    Poco::URI uri(url);
    if (uri.getScheme() == "https")
        m_session.reset(new Poco::Net::HTTPSClientSession(uri.getHost(), uri.getPort()));
    else
        m_session.reset(new Poco::Net::HTTPClientSession(uri.getHost(), uri.getPort()));
    if (withProxy && hasAccountKey("httpproxyhost") && hasAccountKey("httpproxyport")) {
        m_session->setProxy(
            account("httpproxyhost"),
            static_cast<Poco::UInt16>(Poco::NumberParser::parseUnsigned(account("httpproxyport"))));
    }
}

void QuilloConnector::addCookies(Poco::Net::HTTPRequest& request) const {
    if (m_cookies.empty())
        return;
    Poco::Net::NameValueCollection cookies;
    for (const Poco::Net::HTTPCookie& cookie : m_cookies)
        cookies.add(cookie.getName(), cookie.getValue());
    request.setCookies(cookies);
}

void QuilloConnector::preparePostRequest(Poco::Net::HTTPRequest& request, const std::string& uri) {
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
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    std::ostream& out = m_session->sendRequest(request);
    out << body;
    out.flush();
}

KeyValueList QuilloConnector::receiveRecords(Poco::Net::HTTPResponse& response,
                                             const std::string& recordName) {
    std::istream& in = m_session->receiveResponse(response);
    log().trace(Poco::NumberFormatter::format(static_cast<int>(response.getStatus())) + " " +
                response.getReason());
    BoundedReplyStream bounded(in, kMaxReplyBytes);
    KeyValueList records = QuilloXmlHandler::parseRecords(recordName, bounded);
    if (bounded.exceeded())
        throw Poco::DataException("reply body longer than " + Poco::NumberFormatter::format(kMaxReplyBytes) +
                                  " bytes");
    return records;
}

void QuilloConnector::detectLan() {
    log().trace("detectLan");
    ensureSession(account("url"), false);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    m_session->setTimeout(kLoginTimeout);
    m_session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    m_session->receiveResponse(response);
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

    log().information("detectLan : Detected Local Lan[" + location + "]");
    m_lanDetected = true;
    m_lanUrl = location;
    m_session.reset();
    ensureSession(m_lanUrl, false);
}

bool QuilloConnector::Authenticate() {
    log().trace("Authenticate");
    if (m_accounts.empty()) {
        log().error("No configuration data loaded. Authentication cannot be performed");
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
        const std::string body = "profile=" + encodeFormValue(account("profile")) +
                                 "&safemode=0&autologin=0" + "&password=" + encodeFormValue(passwordDigest());
        log().trace(getBaseUrl() + "/core/loginprofile");
        sendBody(request, body);
        return parseLoginResponse();
    } catch (Poco::Exception& e) {
        log().error(e.displayText());
        return false;
    }
}

bool QuilloConnector::getAuthenticationInfo(bool& guest) {
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        prepareGetRequest(request, "/core/getauthenticationinfo");
        m_session->setTimeout(kLoginTimeout);
        log().trace(getBaseUrl() + "/core/getauthenticationinfo");
        m_session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(response, "info");
        QuilloXmlHandler::dumpRecords(records);
        if (records.size() != 1) {
            log().error("Unexpected XML response for getauthenticationinfo. More than the expected records "
                        "received!");
            QuilloXmlHandler::dumpRecords(records);
            return false;
        }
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
        sendBody(request,
                 "userid=" + encodeFormValue(account("profile")) + "&password=" + encodeFormValue(password));
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(response, "command");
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

bool QuilloConnector::parseLoginResponse() {
    m_loginRejected = false;
    try {
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(response, "command");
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
        const std::string answerDigest =
            hasAccountKey("sha1remoteans") ? account("sha1remoteans") : sha1Hex(account("remoteans"));
        const std::string body = "secretqn=" + encodeQueryValue(question) +
                                 "&secretans=" + encodeFormValue(answerDigest) +
                                 "&password=" + encodeFormValue(passwordDigest());
        log().trace(getBaseUrl() + "/core/authenticateprofile");
        sendBody(request, body);
        return parseLoginResponse();
    } catch (Poco::Exception& e) {
        log().error("doRemoteLogin : Caught Exception " + e.displayText());
        return false;
    }
}

bool QuilloConnector::runCommand(const char* name, const std::string& what, const std::string& uri,
                                 const std::string& body) {
    if (!m_authenticated) {
        log().error(std::string(name) + " : Not authenticated. Cannot " + what);
        return false;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, uri);
        sendBody(request, body);
        Poco::Net::HTTPResponse response;
        KeyValueList records = receiveRecords(response, "command");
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

bool QuilloConnector::runList(const char* name, const std::string& what, bool post, const std::string& uri,
                              const std::string& body, const std::string& recordName, KeyValueList& records) {
    if (!m_authenticated) {
        log().error(std::string(name) + " : Not authenticated. Cannot " + what);
        return false;
    }
    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        if (post) {
            preparePostRequest(request, uri);
            sendBody(request, body);
        } else {
            prepareGetRequest(request, uri);
            m_session->sendRequest(request);
        }
        Poco::Net::HTTPResponse response;
        records = receiveRecords(response, recordName);
        return true;
    } catch (Poco::Exception& e) {
        log().error(std::string(name) + " : Caught Exception " + e.displayText());
        return false;
    }
}

bool QuilloConnector::createRemoteFolder(const std::string& name, const std::string& parentPath) {
    return runCommand("createRemoteFolder", "create folder", "/app/explorer/createfolder",
                      "path=" + encodeFormValue(parentPath) + "&name=" + encodeFormValue(name));
}

bool QuilloConnector::copyRemoteFile(const std::string& path, const std::string& name,
                                     const std::string& target) {
    return runCommand("copyRemoteFile", "copy file", "/app/explorer/copyfile",
                      "path=" + encodeFormValue(path) + "&name=" + encodeFormValue(name) +
                          "&copyto=" + encodeFormValue(target));
}

bool QuilloConnector::renameOrMoveRemoteFile(const std::string& from, const std::string& to) {
    return runCommand("renameOrMoveRemoteFile", "rename or move file", "/app/explorer/renameormove",
                      "fromname=" + encodeFormValue(from) + "&toname=" + encodeFormValue(to));
}

bool QuilloConnector::deleteRemoteFile(const std::string& path, const std::string& name) {
    return runCommand("deleteRemoteFile", "delete file", "/app/explorer/deletefile",
                      "path=" + encodeFormValue(path) + "&name=" + encodeFormValue(name));
}

bool QuilloConnector::getFileList(const std::string& path, KeyValueList& records) {
    return runList("getFileList", "get file list", true, "/core/getfilelist", "path=" + encodeFormValue(path),
                   "entry", records);
}

bool QuilloConnector::getServerStatus(KeyValueList& records) {
    return runList("getServerStatus", "get server status", false, "/core/getsystemstatus", std::string(),
                   "status", records);
}

bool QuilloConnector::getInstalledPluginList(KeyValueList& records) {
    return runList("getInstalledPluginList", "get plugin list", false, "/core/getpluginlaunchlist",
                   std::string(), "plugin", records);
}

} // namespace Quillo
