#pragma once

#include "devserver/DevApp.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QuilloDev {

// The server side of the sync protocol: the per-account lock, the record store with its status
// set, the delta, the upload transaction and the transfer checks, under "/app/sync/".
//
// Every route but the three lock routes answers only the client that holds the account's lock;
// see docs/sync-model.md ("The server side") for the rules and what the others get.
class SyncApp : public DevApp {
public:
    static const char* const PEER;             // "SYNCSERVER"
    static const char* const PROTOCOL_VERSION; // "2"

    SyncApp(const DevServerOptions& options, std::shared_ptr<DevDiskSpace> disk);
    ~SyncApp() override;

    DevReply handle(const DevRequest& request, const DevFault* fault) override;
    void openAccount(const std::string& accountRoot) override;

private:
    struct Account;
    struct Call;

    std::shared_ptr<Account> account(const std::string& accountRoot);

    DevReply lock(Call& call);
    DevReply unlock(Call& call);
    DevReply refreshLock(Call& call);
    DevReply getSyncDelta(Call& call);
    DevReply beginTransaction(Call& call);
    DevReply endTransaction(Call& call);
    DevReply getCheckSum(Call& call);
    DevReply skipUpload(Call& call);

    bool holdsLock(Account& account, const std::string& clientId);
    bool lapsed(const Account& account) const;

    int m_lockLapseSeconds;
    std::int64_t m_quotaBytes;
    std::shared_ptr<DevDiskSpace> m_disk;

    std::mutex m_accountsMutex;
    std::map<std::string, std::shared_ptr<Account>> m_accounts;
};

} // namespace QuilloDev
