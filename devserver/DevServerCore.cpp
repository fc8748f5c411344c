/*
 * Serves each devserver request. handle parses the target, records the request, applies an
 * injected fault when one is due, and dispatches by path to the route methods, which answer
 * through reply or refuse. Fault settings, per-route counts and the request log share
 * m_faultMutex. The stop flag and its condition variable let shutdown cut short stalls, trickled
 * bodies and endless replies. An Exchange carries the request, response, route, query and the
 * fault in force through one request. Each profile's data lives in its own folder under m_storage.
 */
#include "devserver/DevServerCore.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Path.h>
#include <Poco/SHA1Engine.h>
#include <Poco/URI.h>

#include <chrono>
#include <iostream>

namespace QuilloDev {

namespace {

std::string sha1Hex(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Refuses names that would escape or split the path accountRoot builds: empty, ".", "..", either
// slash, or an embedded NUL.
bool validProfileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

} // namespace

DevServerCore::DevServerCore(const DevServerOptions& options) : m_options(options) {
    if (m_options.storage.empty())
        throw Poco::InvalidArgumentException("devserver: no storage folder given");
    // Made absolute with trailing slashes cut, so accountRoot adds exactly one; a lone "/" is
    // kept.
    m_storage = Poco::Path(m_options.storage).makeAbsolute().toString(Poco::Path::PATH_UNIX);
    while (m_storage.size() > 1 && m_storage.back() == '/')
        m_storage.pop_back();
    for (const auto& account : m_options.accounts) {
        if (!validProfileName(account.profile))
            throw Poco::InvalidArgumentException("devserver: unusable profile name", account.profile);
        // Only digests of passwords and answers are kept; a repeated profile name keeps the last
        // account's digests.
        m_passwordDigests[account.profile] = sha1Hex(account.password);
        m_answerDigests[account.profile] = sha1Hex(account.answer);
    }
    // The disk budget applies only with enableFaults; otherwise -1 (no budget) is passed.
    m_disk =
        std::make_shared<DevDiskSpace>(m_storage, m_options.enableFaults ? m_options.diskLimitBytes : -1);
    m_mainProfile = m_options.mainProfile;
    // Without a configured main profile, the first non-guest account is taken; with none, it stays
    // empty.
    if (m_mainProfile.empty()) {
        for (const auto& account : m_options.accounts) {
            if (!account.guest) {
                m_mainProfile = account.profile;
                break;
            }
        }
    }
}

void DevServerCore::prepareStorage() {
    Poco::File(m_storage).createDirectories();
    for (const auto& account : m_options.accounts) {
        Poco::File(accountRoot(account.profile) + "/files").createDirectories();
        Poco::File(accountRoot(account.profile) + "/uploads").createDirectories();
    }
}

void DevServerCore::mountApp(const std::string& name, std::shared_ptr<DevApp> app) {
    std::lock_guard<std::mutex> lock(m_appMutex);
    m_apps[name] = std::move(app);
}

void DevServerCore::openAccounts() {
    std::map<std::string, std::shared_ptr<DevApp>> apps;
    {
        std::lock_guard<std::mutex> lock(m_appMutex);
        // The map is copied so openAccount runs without m_appMutex held; every mounted app then
        // opens every configured account.
        apps = m_apps;
    }
    for (const auto& app : apps)
        for (const auto& account : m_options.accounts)
            app.second->openAccount(accountRoot(account.profile));
}

std::string DevServerCore::accountRoot(const std::string& profile) const {
    return m_storage + "/" + profile;
}

void DevServerCore::shutdown() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopping = true;
    // Wakes every stall at once; sendPaced and sendEndless see the flag and throw.
    m_stopSignal.notify_all();
}

void DevServerCore::setFault(const std::string& route, const DevFault& fault) {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    m_faults[route] = fault;
}

void DevServerCore::clearFaults() {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    m_faults.clear();
}

int DevServerCore::requestCount(const std::string& route) const {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    const auto it = m_counts.find(route);
    return it == m_counts.end() ? 0 : it->second;
}

std::vector<DevRequestSeen> DevServerCore::requestsSeen() const {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    return m_seen;
}

bool DevServerCore::takeFault(const std::string& route, DevFault& fault) {
    std::lock_guard<std::mutex> lock(m_faultMutex);
    // Every non-control request is counted, also when faults are disabled.
    ++m_counts[route];
    if (!m_options.enableFaults)
        return false;
    const auto it = m_faults.find(route);
    if (it == m_faults.end())
        return false;
    fault = it->second;
    // fault keeps the count from before the decrement. With remaining 2, the fault applies twice
    // and is erased on the second; -1 never counts down; a fault set with 0 stays stored but never
    // applies.
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        m_faults.erase(it);
    return fault.remaining != 0;
}

void DevServerCore::stall(int ms) {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    // Returns after ms, or as soon as shutdown sets m_stopping.
    m_stopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

bool DevServerCore::stopping() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    return m_stopping;
}

void DevServerCore::sendPaced(Exchange& ex, const char* data, std::size_t length) {
    const int pause = ex.fault ? ex.fault->trickleMs : 0;
    if (pause <= 0) {
        DevHttp::sendRaw(ex.request, data, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // Checked before each byte so a trickled reply ends promptly on stop; the exception
        // reaches handle, which drops the connection because the head is already out.
        if (stopping())
            throw Poco::IOException("devserver stopping");
        DevHttp::sendRaw(ex.request, data + i, 1);
        stall(pause);
    }
}

void DevServerCore::sendEndless(Exchange& ex) {
    // Blanks: an XML reader takes them after the root element and keeps reading.
    const std::string filler(64 * 1024, ' ');
    // Runs until shutdown, then throws so handle closes the connection instead of ending a reply
    // that declared no length.
    while (!stopping())
        sendPaced(ex, filler.data(), filler.size());
    throw Poco::IOException("devserver stopping");
}

void DevServerCore::sendSlowly(Exchange& ex, const DevHttpReply& reply) {
    DevHttp::prepareHead(ex.response, reply);
    // An endless reply declares no length and is not kept alive; otherwise the full length is
    // declared before the slow body goes out.
    if (ex.fault->endless)
        ex.response.setKeepAlive(false);
    else
        ex.response.setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    ex.response.send().flush();
    sendPaced(ex, reply.body.data(), reply.body.size());
    if (ex.fault->endless)
        sendEndless(ex);
}

void DevServerCore::handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    Exchange ex{request, response, {}, {}, {}, nullptr};
    const auto started = std::chrono::steady_clock::now();
    try {
        Poco::URI uri;
        try {
            uri = Poco::URI(request.getURI());
        } catch (const Poco::Exception&) {
            throw DevBadRequest(400, "malformed request target");
        }
        ex.route = uri.getPath();
        ex.rawQuery = uri.getRawQuery();
        ex.query = DevHttp::parseForm(ex.rawQuery);

        DevFault fault;
        // Test-control routes under /devserver/ are neither logged, counted nor faulted.
        const bool control = ex.route.compare(0, 11, "/devserver/") == 0;
        if (!control) {
            std::lock_guard<std::mutex> lock(m_faultMutex);
            m_seen.push_back({request.getMethod(), ex.route, request.getVersion(),
                              request.clientAddress().toString(), request.has("Cookie")});
        }
        if (!control && takeFault(ex.route, fault)) {
            ex.fault = &fault;
            // When a transport fault has answered the request itself, handling ends here;
            // otherwise the fault stays in ex and shapes the route's own reply (truncation,
            // trickle, endless).
            if (!applyTransportFault(ex, fault))
                dispatch(ex);
        } else {
            dispatch(ex);
        }
    } catch (const DevBadRequest& e) {
        // A refusal can go out only while no head has been sent; the connection closes after it.
        if (!response.sent()) {
            response.setKeepAlive(false);
            refuse(ex, e.status, e.what());
        }
    } catch (const std::exception& e) {
        if (!response.sent()) {
            response.setKeepAlive(false);
            try {
                refuse(ex, 500, "server error");
            } catch (...) {
            }
        } else {
            // Once a head is out, a failure midway cannot become an error reply, so the connection
            // is dropped.
            DevHttp::abortConnection(request, response);
        }
    } catch (...) {
        DevHttp::abortConnection(request, response);
    }
    if (m_options.logRequests) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        // The logged status is whatever the response holds, also after an abort.
        std::cerr << request.getMethod() << " " << ex.route << " " << static_cast<int>(response.getStatus())
                  << " " << ms << " ms\n";
    }
}

bool DevServerCore::applyTransportFault(Exchange& ex, const DevFault& fault) {
    // The stall comes first, so it delays a close, a canned body or a status reply alike.
    if (fault.stallMs > 0)
        stall(fault.stallMs);
    if (fault.closeConnection) {
        DevHttp::abortConnection(ex.request, ex.response);
        return true;
    }
    const auto body = fault.replaceBody.find("body");
    if (body != fault.replaceBody.end()) {
        DevHttpReply canned;
        // A replaced body defaults to status 200 and text/xml. Since ex.fault is still set, any
        // trickle, endless or truncation settings apply to it too.
        canned.status = fault.status ? fault.status : 200;
        const auto type = fault.replaceBody.find("type");
        canned.contentType = type != fault.replaceBody.end() ? type->second : "text/xml";
        canned.body = body->second;
        ex.response.setKeepAlive(false);
        reply(ex, canned);
        return true;
    }
    if (fault.status) {
        DevHttpReply failed;
        failed.status = fault.status;
        failed.body = DevHttp::command("0", "injected fault");
        ex.response.setKeepAlive(false);
        reply(ex, failed);
        return true;
    }
    // False means the route answers normally under the fault.
    return false;
}

void DevServerCore::dispatch(Exchange& ex) {
    const std::string& r = ex.route;
    if (r == "/")
        return routeRoot(ex);
    if (r == "/core/getauthenticationinfo")
        return routeAuthenticationInfo(ex);
    if (r == "/core/loginprofile")
        return routeLoginProfile(ex);
    if (r == "/core/loginguest")
        return routeLoginGuest(ex);
    if (r == "/core/authenticateprofile")
        return routeAuthenticateProfile(ex);
    if (r == "/core/getsystemstatus")
        return routeSystemStatus(ex);
    if (r == "/core/getpluginlaunchlist")
        return routePluginList(ex);
    if (r == "/core/getfilelist")
        return routeFileList(ex);
    if (r == "/core/downloadfile")
        return routeDownload(ex);
    if (r == "/upload")
        return routeUpload(ex);
    if (r == "/quillosync/live/quillosyncversion.xml")
        return routeUpdateVersion(ex);
    if (r.compare(0, 5, "/app/") == 0) {
        // "/app/<name>/..." needs a non-empty name and a slash after it, so "/app/sync" alone
        // falls through to 404.
        const std::size_t slash = r.find('/', 5);
        if (slash != std::string::npos && slash > 5)
            return routeApp(ex, r.substr(5, slash - 5));
    }
    // Control routes exist only with enableFaults; otherwise they get 404.
    if (m_options.enableFaults && r.compare(0, 11, "/devserver/") == 0)
        return routeControl(ex);
    refuse(ex, 404, "no such route");
}

void DevServerCore::reply(Exchange& ex, const DevHttpReply& reply) {
    // Trickle and endless take the paced path; truncation is left to DevHttp::send.
    if (ex.fault && (ex.fault->trickleMs > 0 || ex.fault->endless))
        return sendSlowly(ex, reply);
    DevHttp::send(ex.response, reply, ex.fault);
}

void DevServerCore::refuse(Exchange& ex, int status, const std::string& message) {
    DevHttpReply failed;
    failed.status = status;
    failed.body = DevHttp::command("0", message);
    reply(ex, failed);
}

bool DevServerCore::methodIs(const Exchange& ex, const char* a, const char* b) {
    const std::string& method = ex.request.getMethod();
    // b may be null when a single method is allowed.
    return method == a || (b && method == b);
}

bool DevServerCore::requireSession(Exchange& ex, std::string& profile) {
    Poco::Net::NameValueCollection cookies;
    ex.request.getCookies(cookies);
    const std::string token = cookies.get(DevSessions::COOKIE_NAME, "");
    // An empty or missing cookie never reaches the session lookup.
    if (!token.empty() && m_sessions.lookup(token, profile))
        return true;
    ex.response.setKeepAlive(false);
    // The unread body is drained before the 401, so closing does not reset the connection before
    // the client has read the refusal.
    DevHttp::discardBody(ex.request);
    refuse(ex, 401, "not logged in");
    return false;
}

const DevAccount* DevServerCore::findAccount(const std::string& profile, bool guest) const {
    for (const auto& account : m_options.accounts)
        if (account.profile == profile && account.guest == guest)
            return &account;
    return nullptr;
}

} // namespace QuilloDev
