#pragma once

#include "connector/KeyValue.h"
#include "engine/EngineTiming.h"
#include "store/FSSyncDB.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Quillo {
namespace Sync {

class FSWorker;
class DataFolderLock;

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

// Copies a file, or a whole folder tree under its own name, into destinationParent; files keep
// their modification times, "desktop.ini" and "sync.ico" are left out, and symbolic links are
// copied as links (never followed). False at the first failure, what was copied so far staying,
// and false without copying anything when the copy would land on or inside the source.
bool copyFolder(const std::string& source, const std::string& destinationParent);

// The toolkit-independent core of the client: log file, sync folder, database and client
// identity. Construction throws DataFolderInUse (runner/DataFolderLock.h) when another process
// runs a client on the same data folder, before it touches anything there, and the int 42 when
// the sync folder cannot be made.
class FSAppRunner {
public:
    // `timing` shortens the sync engine's schedule in tests; the program uses the defaults.
    FSAppRunner(const std::string& appFolder, const std::string& dataFolder,
                const EngineTiming& timing = EngineTiming::defaults());
    virtual ~FSAppRunner();

    FSAppRunner(const FSAppRunner&) = delete;
    FSAppRunner& operator=(const FSAppRunner&) = delete;

    // Makes the friendly name and the client id when either is not stored yet.
    void ensureClientIdentity();

    // Syncing on and off: start (re)creates the worker and starts it when a server URL and an
    // account name are stored and the account's secrets can be read.
    bool start();
    bool stop();
    // For a shutdown that another thread starts (a stop signal): ends the worker's requests in
    // progress, the first login of a start() that is still running included, and cuts short the
    // requests of any worker started later; the process's keyring calls end too
    // (CredentialStore::cancelAll). Safe from any thread; stop() is to follow.
    void cancelRequests();
    bool isRunning();
    void checkForChanges();
    std::string getSyncStatus();
    bool getNextNotification(std::string& title, std::string& message, std::string& extra);
    std::string getSyncFolder();

    // The stored account: one map with the eight account keys; the password, its digest and the
    // remote answer come from the desktop's credential store.
    Quillo::KeyValueList getAccounts();
    // Why the last getAccounts gave no usable password for a stored account: the credential store
    // could not be read (its values are then empty), or it holds no password for the account.
    // Empty when the account can log in, or when none is stored.
    const std::string& credentialError() const { return m_credentialError; }
    std::string getServerURL();
    // Stores the first map as the account (a changed account name forgets the old account's sync
    // data) and restarts syncing. Throws CredentialStoreError when the credential store cannot
    // keep the secrets: nothing at all is stored then, and syncing stays as it was.
    void applyAccountSettings(Quillo::KeyValueList accounts);
    // Copies the sync folder to newFolder and syncs there; false (syncing restarted on the old
    // folder) on failure, and for a place inside the current sync folder.
    bool changeSyncFolder(const std::string& newFolder);
    // Forgets every sync datum, the account and the identity; only while syncing is off.
    void resetSyncData();

    boost::shared_ptr<FSSyncDB> db;
    boost::shared_ptr<FSWorker> worker;
    std::string dataFolder;
    std::string syncFolder;
    std::string appFolder;

private:
    void logBanner();
    std::string readSecret(const std::string& key);
    // Writes every value or none: when the store refuses one, those written are put back as they
    // were, and CredentialStoreError is thrown.
    void writeSecrets(const std::map<std::string, std::string>& values);
    bool isInsideSyncFolder(const std::string& folder) const;

    void readSyncFolderSetting();
    void openSyncFolderAndDatabase();

    std::unique_ptr<DataFolderLock> m_folderLock; // held for the runner's whole life
    EngineTiming m_timing;
    // Guards `worker` between the runner's thread, which sets and clears it, and cancelRequests().
    std::mutex m_cancelMutex;
    bool m_cancelled = false;
    std::string m_credentialError;
};

} // namespace Sync
} // namespace Quillo
