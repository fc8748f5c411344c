#pragma once

#include "engine/EngineTiming.h"
#include "engine/PoolActivity.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>

namespace Quillo {
class QuilloConnector;
class RequestCanceller;
namespace Sync {

// Keeps the server's sync lock alive while a cycle holds it: once a minute, on a thread of the
// default pool, it sends a refresh-lock request for the client and logs a refusal. Its results
// are only logged; the cycle never waits for or reads them.
class RefreshLockActivity {
public:
    explicit RefreshLockActivity(const std::string& name,
                                 const EngineTiming& timing = EngineTiming::defaults());
    ~RefreshLockActivity();
    RefreshLockActivity(const RefreshLockActivity&) = delete;
    RefreshLockActivity& operator=(const RefreshLockActivity&) = delete;

    // Builds the session and the request from the connector's base URL and login cookies (worker
    // thread, before the activity starts). False when the connector is not logged in.
    bool prepare(const boost::shared_ptr<Quillo::QuilloConnector>& connector);
    PoolActivity<RefreshLockActivity>& activity() { return m_activity; }
    void run();
    // One refresh; true when the server confirmed the lock.
    bool doRefreshLock();
    // Ends a refresh under way (from the thread that stops the keep-alive), so that stopping
    // never waits for a slow server.
    void cancelRefresh();

private:
    PoolActivity<RefreshLockActivity> m_activity;

public:
    Poco::Net::HTTPRequest request;
    boost::shared_ptr<Poco::Net::HTTPClientSession> session;
    std::string name;

private:
    EngineTiming m_timing;
    std::shared_ptr<Quillo::RequestCanceller> m_canceller;
};

} // namespace Sync
} // namespace Quillo
