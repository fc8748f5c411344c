#include "engine/FSWorker.h"

#include "connector/QuilloConnector.h"
#include "connector/RequestGuard.h"
#include "engine/FolderCacheActivity.h"
#include "engine/RefreshLockActivity.h"
#include "store/FSSyncDB.h"

#include <Poco/ThreadPool.h>

namespace Quillo {
namespace Sync {

namespace {

// Stops, awaits and deletes a keep-alive; the caller holds lockKeeperMutex.
void releaseKeeper(RefreshLockActivity*& keeper) {
    if (!keeper)
        return;
    keeper->activity().stop();
    keeper->cancelRefresh();
    keeper->activity().wait();
    delete keeper;
    keeper = nullptr;
}

} // namespace

FSWorker::FSWorker(const std::string& syncFolder_, const std::string& dataFolder_,
                   const boost::shared_ptr<FSSyncDB>& db_, const EngineTiming& timing)
    : thread("Sync"), syncFolder(syncFolder_), dataFolder(dataFolder_), db(db_), m_timing(timing),
      m_canceller(std::make_shared<Quillo::RequestCanceller>(timing.network.stopGraceMs)) {}

FSWorker::~FSWorker() {
    stopRefreshLock();
    if (folderScan) {
        // stop() only asks; the scan may still be saving, and it uses the database we share.
        folderScan->activity().stop();
        folderScan->activity().wait();
        delete folderScan;
        folderScan = nullptr;
    }
    connector.reset();
}

void FSWorker::stopRefreshLock() {
    Poco::FastMutex::ScopedLock guard(lockKeeperMutex);
    releaseKeeper(lockKeeper);
}

void FSWorker::startRefreshLock() {
    Poco::FastMutex::ScopedLock guard(lockKeeperMutex);
    releaseKeeper(lockKeeper);
    lockKeeper = new RefreshLockActivity(clientId, m_timing);
    // An unprepared keep-alive stays unstarted until the next stop deletes it.
    if (lockKeeper->prepare(connector))
        lockKeeper->activity().start(Poco::ThreadPool::defaultPool());
}

} // namespace Sync
} // namespace Quillo
