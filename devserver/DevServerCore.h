#pragma once

#include "devserver/DevApp.h"
#include "devserver/DevHttp.h"
#include "devserver/DevServer.h"
#include "devserver/DevSessions.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuilloDev {

// Everything the devserver knows and does for one request, apart from the sockets and threads that
// DevServer owns: accounts and sessions, the routes of the web interface, the mounted server
// applications, and the test controls (faults, request counts).
class DevServerCore {
public:
    // Throws Poco::InvalidArgumentException for an account whose profile cannot be a folder name.
    explicit DevServerCore(const DevServerOptions& options);

    // Creates the storage folder and each account's "files" and "uploads" folders.
    void prepareStorage();
    void mountApp(const std::string& name, std::shared_ptr<DevApp> app);
    // Lets every mounted application open each account (DevApp::openAccount).
    void openAccounts();
    void setSecure(bool secure) { m_secure = secure; }

    // Serves one request; never throws.
    void handle(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    // Wakes stalled requests so that the server can stop.
    void shutdown();

    void setFault(const std::string& route, const DevFault& fault);
    void clearFaults();
    int requestCount(const std::string& route) const;
    std::vector<DevRequestSeen> requestsSeen() const;

    std::string accountRoot(const std::string& profile) const;
    const std::shared_ptr<DevDiskSpace>& diskSpace() const { return m_disk; }
    const std::string& storage() const { return m_storage; }
    const std::string& mainProfile() const { return m_mainProfile; }

private:
    struct Exchange {
        Poco::Net::HTTPServerRequest& request;
        Poco::Net::HTTPServerResponse& response;
        std::string route;
        std::string rawQuery;
        std::map<std::string, std::string> query;
        const DevFault* fault = nullptr;
    };

    void dispatch(Exchange& ex);
    bool applyTransportFault(Exchange& ex, const DevFault& fault);
    bool takeFault(const std::string& route, DevFault& fault);
    void stall(int ms);
    bool stopping();
    // Body bytes as the exchange's fault paces them (one at a time with a trickle).
    void sendPaced(Exchange& ex, const char* data, std::size_t length);
    // Filler after the body until the client goes away or the server stops.
    void sendEndless(Exchange& ex);
    void sendSlowly(Exchange& ex, const DevHttpReply& reply);
    void reply(Exchange& ex, const DevHttpReply& reply);
    void refuse(Exchange& ex, int status, const std::string& message);
    // The profile of the request's session cookie; false (and a 401 sent) without a valid one.
    bool requireSession(Exchange& ex, std::string& profile);
    const DevAccount* findAccount(const std::string& profile, bool guest) const;
    static bool methodIs(const Exchange& ex, const char* a, const char* b = nullptr);

    // Routes of the web interface (DevCoreRoutes.cpp).
    void routeRoot(Exchange& ex);
    void routeAuthenticationInfo(Exchange& ex);
    void routeLoginProfile(Exchange& ex);
    void routeLoginGuest(Exchange& ex);
    void routeAuthenticateProfile(Exchange& ex);
    void routeSystemStatus(Exchange& ex);
    void routePluginList(Exchange& ex);
    void routeUpdateVersion(Exchange& ex);
    void routeApp(Exchange& ex, const std::string& name);
    void routeControl(Exchange& ex);
    void loginReply(Exchange& ex, const std::string& profile);
    std::map<std::string, std::string> readForm(Exchange& ex);

    // File routes (DevFileRoutes.cpp).
    void routeFileList(Exchange& ex);
    void routeDownload(Exchange& ex);
    void routeUpload(Exchange& ex);
    void uploadReply(Exchange& ex, bool ok, const std::string& message);
    void uploadOutOfSpace(Exchange& ex, const std::string& staged);
    bool resolveDownloadTarget(const std::string& root, const std::string& filePath,
                               const std::string& fileName, std::string& local) const;

    DevServerOptions m_options;
    std::string m_storage;
    std::string m_mainProfile;
    std::map<std::string, std::string> m_passwordDigests; // profile -> SHA-1 hex of the password
    std::map<std::string, std::string> m_answerDigests;   // profile -> SHA-1 hex of the answer
    DevSessions m_sessions;
    std::shared_ptr<DevDiskSpace> m_disk;
    bool m_secure = false;

    std::mutex m_appMutex;
    std::map<std::string, std::shared_ptr<DevApp>> m_apps;

    mutable std::mutex m_faultMutex;
    std::map<std::string, DevFault> m_faults;
    std::map<std::string, int> m_counts;
    std::vector<DevRequestSeen> m_seen;

    std::mutex m_stopMutex;
    std::condition_variable m_stopSignal;
    bool m_stopping = false;
};

} // namespace QuilloDev
