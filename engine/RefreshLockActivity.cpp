#include "engine/RefreshLockActivity.h"

#include "basekit/Exception.h"
#include "connector/BoundedReplyStream.h"
#include "connector/GuardedSession.h"
#include "connector/QuilloConnector.h"
#include "connector/QuilloXmlHandler.h"
#include "connector/RequestGuard.h"
#include "engine/ExceptionLog.h"
#include "engine/FSWorker.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>

namespace Quillo {
namespace Sync {

namespace {

const int kWaitsPerRefresh = 30;        // 30 waits of 2 seconds: one refresh a minute
const int kWaitSeconds = 2;             // how soon a stop request is seen while waiting
const long kSessionTimeoutSeconds = 10; // a hung server delays the end of a cycle by at most this
const Poco::Int64 kLargestReply = 104857600;

} // namespace

RefreshLockActivity::RefreshLockActivity(const std::string& name_, const EngineTiming& timing)
    : m_activity(this, &RefreshLockActivity::run), name(name_), m_timing(timing),
      m_canceller(std::make_shared<Quillo::RequestCanceller>(0)) {}

void RefreshLockActivity::cancelRefresh() {
    m_canceller->cancel();
}

RefreshLockActivity::~RefreshLockActivity() {
    try {
        m_activity.stop();
        m_activity.wait();
    } catch (...) {
    }
    session.reset();
}

bool RefreshLockActivity::prepare(const boost::shared_ptr<Quillo::QuilloConnector>& connector) {
    if (!connector || !connector->setAuthCookies(request))
        return false;
    try {
        session.reset(Quillo::openGuardedSession(connector->getBaseUrl()).release());
    } catch (const Poco::Exception& e) {
        // Without a session there is nothing to keep alive; the cycle goes on without it.
        Poco::Logger::get("RefreshLockActivity").error("prepareException caught : " + e.displayText());
        session.reset();
        return false;
    }
    session->setTimeout(Poco::Timespan(kSessionTimeoutSeconds, 0));
    request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    request.setURI("/app/sync/refreshlock?&name=" + FSWorker::encodeQueryValue(name));
    return true;
}

void RefreshLockActivity::run() {
    Poco::Logger& log = Poco::Logger::get("RefreshLockActivity");
    log.trace("run");
    runActivityLoggingExceptions(log, [&]() {
        while (!m_activity.isStopped()) {
            for (int i = 0; i < kWaitsPerRefresh && !m_activity.isStopped(); ++i)
                Poco::Thread::sleep(static_cast<long>(m_timing.ms(kWaitSeconds)));
            if (m_activity.isStopped())
                break;
            doRefreshLock();
        }
    });
    log.trace("Ending RefreshLockActivity ");
}

bool RefreshLockActivity::doRefreshLock() {
    Poco::Logger& log = Poco::Logger::get("Sync");
    try {
        if (!session || m_canceller->cancelled())
            return false;
        // The whole exchange within the session's time-out, connect and handshake included,
        // however the server sends it.
        Quillo::RequestGuard guard(m_canceller, *session, kSessionTimeoutSeconds * 1000);
        Poco::Net::HTTPResponse response;
        Quillo::KeyValueList records;
        try {
            session->sendRequest(request);
            std::istream& body = session->receiveResponse(response);
            // The server's reply is outside input: no more of it is read than any reply may hold.
            Quillo::BoundedReplyStream bounded(body, kLargestReply);
            try {
                records = Quillo::QuilloXmlHandler::parseRecords("lock", bounded);
            } catch (const Poco::Exception& e) {
                guard.check();
                log.error(e.displayText());
            }
            guard.check();
        } catch (const Poco::Exception&) {
            // The next refresh needs a fresh connection, not the one the guard shut down.
            session->reset();
            guard.check();
            throw;
        }
        if (records.empty() || !records.front())
            return false;
        Quillo::KeyValueMap lock = records.front();
        if ((*lock)["success"] == "true")
            return true;
        log.trace("Background REFRESHLOCK failed. Server says: " + (*lock)["reason"]);
        return false;
    } catch (const Poco::Exception& e) {
        log.error("doRefreshLock Poco Exception caught : " + e.displayText() + " " + e.message());
    } catch (const Quillo::Exception& e) {
        log.error("doRefreshLock Exception caught : " + e.message());
    } catch (...) {
        log.error("doRefreshLock Unknown Exception caught : ");
    }
    return false;
}

} // namespace Sync
} // namespace Quillo
