/*
 * Answers the devserver's core routes: the root page, profile and guest login, status and plugin
 * lists, the published update file, requests passed on to mounted server applications, and the
 * test controls for faults. Each route reads what it needs from the query or a bounded form body
 * and answers through reply or refuse. Routes that need a logged-in account start with
 * requireSession and stop when it fails. Each successful login goes through loginReply, which
 * opens a session and sets its cookie.
 */
#include "devserver/DevServerCore.h"

#include <Poco/Net/HTTPCookie.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace QuilloDev {

namespace {

// Bodies are read up to these sizes: 1 MiB for login forms, and 100 MiB (104857600 bytes) for a
// request passed to an application.
const std::size_t FORM_LIMIT = 1024 * 1024;
const std::size_t APP_BODY_LIMIT = 104857600;

// The client sends a digest, not the password. Case is ignored only on the sent side, so the
// expected digest must be stored in lower case. An empty field is always refused.
bool digestMatches(const std::string& sent, const std::string& expected) {
    return !sent.empty() && Poco::toLower(sent) == expected;
}

} // namespace

std::map<std::string, std::string> DevServerCore::readForm(Exchange& ex) {
    // Query parameters go in first and body fields overwrite them: with "?profile=a" and a body
    // "profile=b", the form's profile is "b".
    std::map<std::string, std::string> fields = ex.query;
    for (const auto& field : DevHttp::parseForm(DevHttp::readBody(ex.request, FORM_LIMIT)))
        fields[field.first] = field.second;
    return fields;
}

void DevServerCore::routeRoot(Exchange& ex) {
    DevHttpReply page;
    if (!m_options.lanRedirect.empty()) {
        std::string base = m_options.lanRedirect;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        page.status = 302;
        page.headers["Location"] = base + "/ui/core/index.html?lang=en";
        page.contentType = "text/html";
        page.body = "<html><body>moved</body></html>\n";
    } else {
        page.contentType = "text/html";
        page.body = "<html><body>Quillo devserver</body></html>\n";
    }
    reply(ex, page);
}

void DevServerCore::routeAuthenticationInfo(Exchange& ex) {
    DevHttpReply info;
    info.body =
        DevHttp::document("response", "<info>" + DevHttp::element("profile", m_mainProfile) + "</info>");
    reply(ex, info);
}

void DevServerCore::loginReply(Exchange& ex, const std::string& profile) {
    // The session is created before the reply. Its cookie is HttpOnly, covers the whole site, and
    // is marked Secure as m_secure says.
    Poco::Net::HTTPCookie cookie(DevSessions::COOKIE_NAME, m_sessions.create(profile));
    cookie.setPath("/");
    cookie.setHttpOnly(true);
    cookie.setSecure(m_secure);
    DevHttpReply ok;
    ok.cookies.push_back(cookie);
    ok.body = DevHttp::command("1", "Login successful");
    reply(ex, ok);
}

void DevServerCore::routeLoginProfile(Exchange& ex) {
    if (!methodIs(ex, "POST"))
        return refuse(ex, 405, "use POST");
    auto form = readForm(ex);
    const std::string& profile = form["profile"];
    const DevAccount* account = findAccount(profile, false);
    // The password is checked before the question is looked at, so a profile's secret question is
    // shown only to someone who knew its password. The command's codes are "0" for refused, "2"
    // for a question to answer, and "1" (from loginReply) for logged in.
    if (!account || !digestMatches(form["password"], m_passwordDigests.at(profile)))
        return reply(ex, {200, "text/xml", DevHttp::command("0", "Invalid profile or password"), {}, {}});
    if (!account->question.empty())
        return reply(ex, {200, "text/xml", DevHttp::command("2", account->question), {}, {}});
    loginReply(ex, profile);
}

void DevServerCore::routeAuthenticateProfile(Exchange& ex) {
    if (!methodIs(ex, "POST"))
        return refuse(ex, 405, "use POST");
    auto form = readForm(ex);
    // The client answers the question without naming the profile: it is the main profile's.
    const std::string profile = form.count("profile") ? form["profile"] : m_mainProfile;
    const DevAccount* account = findAccount(profile, false);
    // Both digests must match, and a profile without a question cannot log in by this route.
    if (!account || account->question.empty() ||
        !digestMatches(form["password"], m_passwordDigests.at(profile)) ||
        !digestMatches(form["secretans"], m_answerDigests.at(profile)))
        return reply(ex, {200, "text/xml", DevHttp::command("0", "Invalid answer or password"), {}, {}});
    loginReply(ex, profile);
}

void DevServerCore::routeLoginGuest(Exchange& ex) {
    if (!methodIs(ex, "POST"))
        return refuse(ex, 405, "use POST");
    auto form = readForm(ex);
    const std::string& profile = form["userid"];
    const DevAccount* account = findAccount(profile, true);
    // A guest's password is compared as sent against the stored text, not as a digest; an empty
    // one is refused.
    if (!account || form["password"].empty() || form["password"] != account->password)
        return reply(ex, {200, "text/xml", DevHttp::command("0", "Invalid guest or password"), {}, {}});
    loginReply(ex, profile);
}

void DevServerCore::routeSystemStatus(Exchange& ex) {
    std::string profile;
    if (!requireSession(ex, profile))
        return;
    DevHttpReply status;
    status.body = DevHttp::document("response", "<status>" + DevHttp::element("OS", m_options.osTag) +
                                                    DevHttp::element("version", "devserver") + "</status>");
    reply(ex, status);
}

void DevServerCore::routePluginList(Exchange& ex) {
    std::string profile;
    if (!requireSession(ex, profile))
        return;
    std::string plugins = "<plugin>" + DevHttp::element("name", "explorer") + "</plugin>";
    if (m_options.syncPlugin)
        plugins += "<plugin>" + DevHttp::element("name", "sync") + "</plugin>";
    DevHttpReply list;
    list.body = DevHttp::document("plugins", plugins);
    reply(ex, list);
}

void DevServerCore::routeUpdateVersion(Exchange& ex) {
    DevHttpReply version;
    version.body =
        DevHttp::document("quillosync", "<info>" + DevHttp::element("version", m_options.updateVersion) +
                                            DevHttp::element("linuxurl", m_options.updateUrl) + "</info>");
    reply(ex, version);
}

void DevServerCore::routeApp(Exchange& ex, const std::string& name) {
    std::string profile;
    if (!requireSession(ex, profile))
        return;
    std::shared_ptr<DevApp> app;
    // With the sync plugin turned off, the sync application answers 404 even when it is mounted.
    // m_appMutex is held only while the map is read; the shared pointer keeps the application
    // alive while it handles the request outside the lock.
    if (name != "sync" || m_options.syncPlugin) {
        std::lock_guard<std::mutex> lock(m_appMutex);
        const auto it = m_apps.find(name);
        if (it != m_apps.end())
            app = it->second;
    }
    if (!app)
        return refuse(ex, 404, "no such application");

    DevRequest request;
    request.method = ex.request.getMethod();
    request.route = ex.route;
    request.query = ex.query;
    request.body = DevHttp::readBody(ex.request, APP_BODY_LIMIT);
    request.profile = profile;
    request.accountRoot = accountRoot(profile);
    const DevReply answer = app->handle(request, ex.fault);
    reply(ex, {answer.status, answer.contentType, answer.body, {}, {}});
}

void DevServerCore::routeControl(Exchange& ex) {
    auto& q = ex.query;
    // An absent or empty parameter gives the fallback; one that is not a number ends the request
    // with a 400 naming the parameter.
    auto number = [&q](const char* key, long long fallback) {
        const auto it = q.find(key);
        if (it == q.end() || it->second.empty())
            return fallback;
        Poco::Int64 value = 0;
        if (!Poco::NumberParser::tryParse64(it->second, value))
            throw DevBadRequest(400, std::string("bad ") + key);
        return static_cast<long long>(value);
    };
    DevHttpReply done;
    if (ex.route == "/devserver/setfault") {
        if (q["route"].empty())
            return refuse(ex, 400, "no route");
        DevFault fault;
        fault.status = static_cast<int>(number("status", 0));
        fault.closeConnection = number("close", 0) != 0;
        fault.stallMs = static_cast<int>(number("stallms", 0));
        // Unlike the other numeric fields, these two default to -1 when not given.
        fault.truncateAt = number("truncateat", -1);
        fault.extraBytes = number("extrabytes", 0);
        fault.trickleMs = static_cast<int>(number("tricklems", 0));
        fault.endless = number("endless", 0) != 0;
        fault.remaining = static_cast<int>(number("remaining", -1));
        fault.protocolVersion = q["protocolversion"];
        fault.deltaFail = number("deltafail", 0) != 0;
        fault.killAtStep = static_cast<int>(number("killatstep", 0));
        fault.failStoreSave = number("failsave", 0) != 0;
        // Only parameters that were sent go into replaceBody, so the body and its type are
        // replaced independently.
        if (q.count("body"))
            fault.replaceBody["body"] = q["body"];
        if (q.count("type"))
            fault.replaceBody["type"] = q["type"];
        setFault(q["route"], fault);
        done.body = DevHttp::command("1", "fault set");
    } else if (ex.route == "/devserver/clearfaults") {
        clearFaults();
        done.body = DevHttp::command("1", "faults cleared");
    } else if (ex.route == "/devserver/requestcount") {
        // A missing route parameter is counted as the empty route.
        done.body = DevHttp::document("response",
                                      DevHttp::element("count", std::to_string(requestCount(q["route"]))));
    } else {
        return refuse(ex, 404, "no such control");
    }
    reply(ex, done);
}

} // namespace QuilloDev
