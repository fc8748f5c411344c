#pragma once

#include "store/FSSyncDB.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace Quillo {
namespace Sync {

class FSWorker;

// Settings table KEY of the account and the client identity, and the names stored under it.
// "password", "sha1password" and "remoteans" are kept in the desktop's credential store instead.
namespace AccountKey {
constexpr const char* CONFIG = "config";
constexpr const char* URL = "url";
constexpr const char* PROFILE = "profile";
constexpr const char* PASSWORD = "password";
constexpr const char* SHA1PASSWORD = "sha1password";
constexpr const char* REMOTEANS = "remoteans";
constexpr const char* HOSTNAME = "hostname"; // the client id (a UUID), not a network host name
constexpr const char* FRIENDLYNAME = "friendlyname";
constexpr const char* OS = "os";
} // namespace AccountKey

// Names from which a friendly name is made when the node name gives none.
extern const char* const gMyHostNames[16];

// Sends every logger to the rotating file "syncclient.log" in the data folder. Must run before
// anything fetches a logger; when the file cannot be written the run goes on without a log.
void setupLogging(const std::string& dataFolder);

// True when the folder exists afterwards; a folder made here gets the owner-only permissions.
bool ensureDirectory(const std::string& path);

// The node name's ASCII letters and digits; when none, a constellation name followed by three
// random decimal numbers.
std::string friendlyNameFromNodeName(const std::string& nodeName);

// The toolkit-independent core of the client: log file, sync folder, database and client
// identity. Construction throws the int 42 when the sync folder cannot be made.
class FSAppRunner {
public:
    FSAppRunner(const std::string& appFolder, const std::string& dataFolder);
    virtual ~FSAppRunner();

    FSAppRunner(const FSAppRunner&) = delete;
    FSAppRunner& operator=(const FSAppRunner&) = delete;

    // Makes the friendly name and the client id when either is not stored yet.
    void ensureClientIdentity();

    boost::shared_ptr<FSSyncDB> db;
    boost::shared_ptr<FSWorker> worker;
    std::string dataFolder;
    std::string syncFolder;
    std::string appFolder;

private:
    void logBanner();
    void readSyncFolderSetting();
};

} // namespace Sync
} // namespace Quillo
