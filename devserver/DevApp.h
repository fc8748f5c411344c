#pragma once

#include "devserver/DevDiskSpace.h"
#include "devserver/DevServer.h"

#include <map>
#include <memory>
#include <string>

namespace QuilloDev {

// One request as the devserver hands it to a server application mounted under /app/<name>/.
struct DevRequest {
    std::string method;                        // "GET" or "POST"
    std::string route;                         // path without the query, e.g. "/app/sync/lock"
    std::map<std::string, std::string> query;  // decoded query parameters (last one wins)
    std::string body;                          // whole request body (bounded by the server)
    std::string profile;                       // the logged-in account
    std::string accountRoot;                   // the account's storage folder: <storage>/<profile>
};

struct DevReply {
    int status = 200;
    std::string contentType = "text/xml";
    std::string body;
};

// A server application (the sync application is the only one). Called from several server threads
// at once: it guards its own state.
class DevApp {
public:
    virtual ~DevApp() = default;
    // `fault` is the fault injected on this route, or null; the server has already applied its
    // transport part (status, close, stall, truncation) and passes the rest (protocol version,
    // delta failure) here.
    virtual DevReply handle(const DevRequest& request, const DevFault* fault) = 0;
    // Called for every account when the server starts, before it serves any request.
    virtual void openAccount(const std::string& accountRoot) { (void)accountRoot; }
};

// Made by the sync application's own file. `disk` is shared with the upload route; without one the
// application keeps its own, without a budget.
std::unique_ptr<DevApp> createSyncApp(const DevServerOptions& options,
                                      std::shared_ptr<DevDiskSpace> disk = nullptr);

// Server-side paths. The file routes (/core/downloadfile, /upload) and the sync application name
// files by virtual paths inside an account:
//   "/files/<relative path>"               the account's synced files  -> <accountRoot>/files/...
//   "/uploads/<client id>/<relative path>" a client's staged uploads   -> <accountRoot>/uploads/<client id>/...
// Either separator ("/" or "\") is accepted. resolveVirtualPath gives the local path, or false for
// a path that is not under one of these roots or that has an empty, "." or ".." component or a NUL.
bool resolveVirtualPath(const std::string& accountRoot, const std::string& virtualPath, std::string& localPath);

} // namespace QuilloDev
