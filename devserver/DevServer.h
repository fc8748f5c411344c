#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QuilloDev {

// One account of the devserver.
struct DevAccount {
    std::string profile; // account name
    std::string password;
    std::string question; // secret question; empty: none asked
    std::string answer;   // answer to the secret question
    bool guest = false;   // a guest profile (logs in through /core/loginguest)
};

// A fault injected on one route (the path without query, e.g. "/app/sync/lock"). Only honoured
// when DevServerOptions::enableFaults is set.
struct DevFault {
    int status = 0;               // reply with this HTTP status instead (0: none)
    bool closeConnection = false; // close the connection without a reply
    int stallMs = 0;              // wait this long before answering
    std::int64_t truncateAt = -1; // declare the full length, send only this many body bytes
    int trickleMs = 0;            // send the reply body one byte at a time, this many ms apart
    bool endless = false;         // declare no length and keep sending after the body, without end
    int remaining = -1;           // how many requests it applies to; -1: until cleared
    std::string protocolVersion;  // sync replies: send this QUILLO_SYNC_PROTOCOL_VERSION ("-" omits it)
    bool deltaFail = false;       // getsyncdelta: reply with the command "GETDELTAFAIL"
    std::map<std::string, std::string>
        replaceBody;             // reply with this body verbatim ("body" key), this content type ("type")
    std::int64_t extraBytes = 0; // downloads: declare no length and send this many more bytes after
                                 // the file, or until the client hangs up
    int killAtStep = 0;          // endtransaction: the process ends (SIGKILL) at this step of the end
                                 // of the transaction (1: the first change written down); 0: never
    bool failStoreSave = false;  // endtransaction: the store's save fails
};

// One request as it arrived, for tests of how a client talks to the server.
struct DevRequestSeen {
    std::string method;
    std::string route;   // the path without query
    std::string version; // "HTTP/1.0" or "HTTP/1.1"
    std::string client;  // the client's address and port: one per connection
    bool hadCookie = false;
};

struct DevServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0; // 0: a free port
    std::string storage;     // storage folder (created when missing)
    std::vector<DevAccount> accounts;
    std::string mainProfile;            // /core/getauthenticationinfo's "profile"
    std::string osTag = "QUILLO_LINUX"; // /core/getsystemstatus's "OS"
    bool syncPlugin = true;             // list "sync" in /core/getpluginlaunchlist
    std::string certFile, keyFile;      // both set: HTTPS
    int lockLapseSeconds = 180;
    std::int64_t quotaBytes = -1; // -1: no quota
    std::string lanRedirect; // non-empty: GET "/" answers 302 to this base URL + "/ui/core/index.html?..."
    std::string updateVersion = "2.50.0.17950"; // version in /quillosync/live/quillosyncversion.xml
    std::string updateUrl = "https://example.invalid/quillosync/download"; // its "linuxurl"
    bool enableFaults = false;                                             // test controls
    // Test control (with enableFaults): writes of uploads fail as on a full disk once the synced
    // and staged files of all accounts would pass this many bytes. -1: no budget.
    std::int64_t diskLimitBytes = -1;
    bool logRequests = false;        // one line per request on stderr (method, route, status, time)
    int requestHeadTimeoutMs = 5000; // time from accept for a request's line and header fields
};

class DevApp;

// The stand-in personal file server: HTTP(S) on a loopback port, in-process or as quillo-devserver.
class DevServer {
public:
    explicit DevServer(const DevServerOptions& options);
    ~DevServer();

    void start(); // throws on failure to bind
    void stop();
    unsigned short port() const;
    std::string baseUrl() const; // "http://127.0.0.1:PORT" or "https://..."

    // Test controls (require enableFaults).
    void setFault(const std::string& route, const DevFault& fault);
    void clearFaults();
    // Number of requests seen on a route since start.
    int requestCount(const std::string& route) const;
    // Every request since start but the test controls', in the order they arrived.
    std::vector<DevRequestSeen> requestsSeen() const;

    // Where an account's synced files live on disk (storage/<profile>/files).
    std::string filesRoot(const std::string& profile) const;

    // Serves "/app/<name>/..." with this application instead of the built-in one (takes effect
    // for the requests that follow). The sync application is mounted at start.
    void mountApp(const std::string& name, std::shared_ptr<DevApp> app);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace QuilloDev
