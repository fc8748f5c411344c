/*
 * Keeps one Account per account root and dispatches the sync routes to it. handle finds or creates
 * the Account, opens its database and store under the account's own mutex unless it is already
 * ready, and passes a Call to the operation named by the rest of the route. The lock routes keep
 * one holder per account. A lock lapses after m_lockLapseSeconds with no request from its holder,
 * and any client may then take it. Any exception becomes a 500 command reply.
 */
#include "devserver/SyncAppCommon.h"
#include "devserver/SyncJournal.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace QuilloDev {

using namespace SyncDetail;

const char* const SyncApp::PEER = "SYNCSERVER";
const char* const SyncApp::PROTOCOL_VERSION = "2";

bool SyncApp::Account::open() {
    std::error_code ec;
    fs::create_directories(filesRoot(), ec);
    fs::create_directories(root + "/uploads", ec);
    // The store starts empty each time, so an earlier failed attempt leaves nothing behind.
    store = Quillo::DataSyncStore();
    store.setPeer(PEER);
    store.setStoreName(STORE_NAME);
    // A database that is already open is reused; one that fails to open is closed again, so the
    // next request retries from the start.
    if (!db.isOpen() && !db.openDB(root + "/" + DB_FILE, "")) {
        db.closeDB();
        return false;
    }
    // Left by a server that stopped inside the end of a transaction: the files are brought to
    // what the saved store names before anything is served.
    SyncJournal::recover(root, asideRoot(), db.savedTransaction());
    // On a load failure both the store and the database are reset, ready stays false, and the next
    // call tries open again.
    if (!db.loadStore(store)) {
        store = Quillo::DataSyncStore();
        db.closeDB();
        return false;
    }
    // ready is set only after every step has succeeded; handle and openAccount test it only while
    // holding the account mutex.
    ready = true;
    return true;
}

SyncApp::SyncApp(const DevServerOptions& options, std::shared_ptr<DevDiskSpace> disk)
    : m_lockLapseSeconds(options.lockLapseSeconds), m_quotaBytes(options.quotaBytes),
      m_disk(disk ? std::move(disk) : std::make_shared<DevDiskSpace>()) {}

SyncApp::~SyncApp() = default;

// Only an account that a server left inside the end of a transaction needs its store now; the
// others are opened by their first request as before.
void SyncApp::openAccount(const std::string& accountRoot) {
    std::error_code ec;
    // A journal file or an aside folder marks a transaction that was cut short; a file-system
    // error counts as absent.
    if (!fs::exists(SyncJournal::pathIn(accountRoot), ec) &&
        !fs::exists(Account::asideRootIn(accountRoot), ec))
        return;
    std::shared_ptr<Account> state = account(accountRoot);
    std::lock_guard<std::mutex> guard(state->mutex);
    // A failure is only logged: the account stays not ready, and its first request tries to open
    // it again.
    if (!state->ready && !state->open())
        logger().error("cannot open the sync store of " + accountRoot);
}

std::shared_ptr<SyncApp::Account> SyncApp::account(const std::string& accountRoot) {
    std::lock_guard<std::mutex> guard(m_accountsMutex);
    // operator[] inserts an empty pointer for a new root, which is filled here. Entries are never
    // removed, and the shared_ptr keeps an Account alive after m_accountsMutex is released.
    std::shared_ptr<Account>& entry = m_accounts[accountRoot];
    if (!entry) {
        entry = std::make_shared<Account>();
        entry->root = accountRoot;
    }
    return entry;
}

DevReply SyncApp::handle(const DevRequest& request, const DevFault* fault) {
    try {
        const std::string prefix = ROUTE_PREFIX;
        // "/app/sync/lock" gives the operation "lock"; a route shorter than the prefix fails the
        // compare and gets a 404.
        if (request.route.compare(0, prefix.size(), prefix) != 0)
            return commandReply(false, BAD_REQUEST, 404);
        const std::string operation = request.route.substr(prefix.size());
        if (request.accountRoot.empty())
            return commandReply(false, SERVER_ERROR, 500);

        std::shared_ptr<Account> state = account(request.accountRoot);
        // The account mutex is held for the whole operation, so the requests of one account run
        // one at a time.
        std::lock_guard<std::mutex> guard(state->mutex);
        if (!state->ready && !state->open()) {
            logger().error("cannot open the sync store of " + request.accountRoot);
            return commandReply(false, SERVER_ERROR, 500);
        }
        // The client id is the "name" query parameter, empty when absent.
        Call call{request, fault, *state, param(request, "name")};

        if (operation == "lock")
            return lock(call);
        if (operation == "unlock")
            return unlock(call);
        if (operation == "refreshlock")
            return refreshLock(call);
        if (operation == "getsyncdelta")
            return getSyncDelta(call);
        if (operation == "begintransaction")
            return beginTransaction(call);
        if (operation == "endtransaction")
            return endTransaction(call);
        if (operation == "getchecksum")
            return getCheckSum(call);
        if (operation == "skipupload")
            return skipUpload(call);
        return commandReply(false, BAD_REQUEST, 404);
    } catch (std::exception& e) {
        logger().error("sync request " + request.route + " failed: " + e.what());
    } catch (...) {
        logger().error("sync request " + request.route + " failed");
    }
    // Reached only after one of the catches above.
    return commandReply(false, SERVER_ERROR, 500);
}

bool SyncApp::lapsed(const Account& account) const {
    // The comparison is strict: with a lapse of 60 s, a lock last seen 61 s ago has lapsed, but
    // one seen exactly 60 s ago has not.
    return std::chrono::steady_clock::now() - account.lastSeen > std::chrono::seconds(m_lockLapseSeconds);
}

// Every request of the holder counts as a sign of life, so a long transaction does not lose its
// lock between two refreshes.
bool SyncApp::holdsLock(Account& account, const std::string& clientId) {
    if (clientId.empty() || account.holder != clientId || lapsed(account))
        return false;
    account.lastSeen = std::chrono::steady_clock::now();
    return true;
}

DevReply SyncApp::lock(Call& call) {
    Account& account = call.account;
    // The client id becomes a folder name under uploads, so it must be a single safe component.
    if (!isSafeComponent(call.clientId))
        return xmlReply(
            xmlRecord("lock", {{"success", "false"}, {"reason", "missing or unusable client name"}}));
    // The lock is granted when it is free, already this client's, or lapsed; a repeated lock by
    // the holder renews it.
    if (!account.holder.empty() && account.holder != call.clientId && !lapsed(account))
        return xmlReply(xmlRecord("lock", {{"success", "false"}, {"reason", "locked by another client"}}));
    std::error_code ec;
    // The folder is prepared before the holder is set, so a failure here leaves the lock as it
    // was.
    fs::create_directories(account.uploadsRoot(call.clientId), ec);
    if (ec)
        return xmlReply(
            xmlRecord("lock", {{"success", "false"}, {"reason", "cannot prepare the upload folder"}}));
    account.holder = call.clientId;
    account.lastSeen = std::chrono::steady_clock::now();

    XmlFields fields{{"success", "true"}, {"uploadpath", "/uploads/" + call.clientId}};
    std::string version = PROTOCOL_VERSION;
    // A test fault may replace the version; "-" leaves the syncversion field out entirely.
    if (call.fault && !call.fault->protocolVersion.empty())
        version = call.fault->protocolVersion;
    if (version != "-")
        fields.emplace_back("syncversion", version);
    return xmlReply(xmlRecord("lock", fields));
}

DevReply SyncApp::unlock(Call& call) {
    Account& account = call.account;
    // A live lock of another client is left in place and answered with false.
    bool released = account.holder.empty() || lapsed(account) || account.holder == call.clientId;
    if (released)
        account.holder.clear();
    return xmlReply(xmlRecord("unlock", {{"success", released ? "true" : "false"}}));
}

DevReply SyncApp::refreshLock(Call& call) {
    Account& account = call.account;
    if (holdsLock(account, call.clientId))
        return xmlReply(xmlRecord("lock", {{"success", "true"}}));
    std::string reason = "not locked";
    // holdsLock failed even though this client is the holder, so the lock has lapsed.
    if (!account.holder.empty() && account.holder == call.clientId) {
        // A lapsed lock is gone for good: the client has to ask for it again at its next cycle.
        account.holder.clear();
        reason = "expired";
    } else if (!account.holder.empty() && !lapsed(account)) {
        reason = "locked by another client";
    }
    return xmlReply(xmlRecord("lock", {{"success", "false"}, {"reason", reason}}));
}

std::unique_ptr<DevApp> createSyncApp(const DevServerOptions& options, std::shared_ptr<DevDiskSpace> disk) {
    return std::unique_ptr<DevApp>(new SyncApp(options, std::move(disk)));
}

} // namespace QuilloDev
