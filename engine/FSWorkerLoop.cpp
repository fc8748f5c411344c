// The worker's lifecycle and main loop: start and stop, the passes of the loop, the cycle with its
// download and upload halves, the re-login step, and the scan and keep-alive that the loop starts.
#include "engine/FSWorker.h"

#include "basekit/Exception.h"
#include "connector/QuilloConnector.h"
#include "engine/DirChangeNotification.h"
#include "engine/FSMonitor.h"
#include "engine/FolderCacheActivity.h"
#include "engine/RefreshLockActivity.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Random.h>
#include <Poco/ThreadPool.h>

namespace Quillo {
namespace Sync {

namespace {

Poco::Logger& rootLog() {
    return Poco::Logger::root();
}
Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

// Ends a finished or running scan: stop request, wait, delete.
void retireScan(FolderCacheActivity*& scan) {
    if (!scan)
        return;
    scan->activity().stop();
    scan->activity().wait();
    delete scan;
    scan = nullptr;
}

} // namespace

bool FSWorker::start(Quillo::KeyValueList accountList) {
    putSyncStatus("Starting Up...");
    accounts = accountList;
    if (accounts.empty())
        accounts.push_back(Quillo::KeyValueMap(new std::map<std::string, std::string>()));
    Quillo::KeyValueMap first = accounts.front();
    clientId = (*first)["hostname"];
    friendlyName = (*first)["friendlyname"];
    rootLog().trace("Host Name: " + clientId);
    rootLog().trace("Friendly Name: " + friendlyName);
    deltaFetched = false;
    firstScanPending = true;
    notifications.embeddedMode(false);
    try {
        connector.reset(new Quillo::QuilloConnector(accounts, m_timing.network));
        connector->Authenticate();
        if (connector->isAuthenticated()) {
            connected = true;
            rootLog().trace("Authenticated OK");
        } else {
            if (connector->isLoginRejected())
                notify("Failed to Login!");
            rootLog().trace("Authenticated Failed");
        }
        thread.setName("Sync");
        thread.start(*this);
        m_threadStarted = true;
        started.wait();
        rootLog().trace("Starting up FS Monitor");
        monitor.reset(new FSMonitor(syncFolder, &wakeQueue));
        monitor->start();
        rootLog().trace("Started up");
        return true;
    } catch (...) {
        return false;
    }
}

bool FSWorker::stop() {
    syncLog().trace("Shutdown FSWorker Thread");
    putSyncStatus("Shutting down...");
    stopRefreshLock();
    if (monitor)
        monitor->stop();
    stopRequested = true;
    // A transfer or a slow reply in progress would hold the worker thread until it ends.
    if (connector)
        connector->cancelRequests();
    wakeQueue.wakeUpAll();
    if (m_threadStarted) {
        thread.join();
        m_threadStarted = false;
    }
    connector.reset();
    syncLog().trace("FSWorker Thread exited");
    return true;
}

bool FSWorker::isRunning() {
    return thread.isRunning();
}

void FSWorker::checkForChanges() {
    syncSoon = true;
    wakeQueue.enqueueNotification(new DirChangeNotification());
}

void FSWorker::run() {
    started.set();
    Poco::Random random(256);
    random.seed();
    sendList.clear();
    downloadList.clear();
    changesPending = false;
    syncSoon = true;
    while (true) {
        Poco::AutoPtr<Poco::Notification> note(
            wakeQueue.waitDequeueNotification(static_cast<long>(m_timing.ms(5))));
        if (stopRequested)
            break;
        if (note && dynamic_cast<DirChangeNotification*>(note.get()))
            changesPending = true;
        try {
            runPass(random);
        } catch (Poco::Exception& e) {
            syncLog().error("runPoco Exception caught : " + e.displayText() + " " + e.message());
        } catch (Quillo::Exception& e) {
            syncLog().error("runException caught : " + e.message());
        } catch (...) {
            syncLog().error("runUnknown Exception caught : ");
        }
    }
}

void FSWorker::runPass(Poco::Random& random) {
    if (folderScan) {
        if (folderScan->activity().isRunning())
            return;
        if (folderScan->hasChanges())
            syncSoon = true;
        if (folderScan->isLimitReached())
            changesPending = true;
        retireScan(folderScan);
        putSyncStatus("Idle");
    }
    Poco::Timestamp::TimeDiff elapsedUs = lastCycleStart.elapsed();
    std::int32_t elapsed = static_cast<std::int32_t>(elapsedUs / m_timing.secondUs);
    std::int32_t threshold = syncSoon ? static_cast<std::int32_t>(random.next() % 30) : interval;
    if (threshold < elapsed)
        runCycle();
    if (!syncSoon && changesPending) {
        syncLog().trace("Requesting another FS Scan");
        startFolderScan();
    }
}

void FSWorker::runCycle() {
    lastCycleStart.update();
    if (doLock()) {
        startRefreshLock();
        bool ok = syncFromServer();
        if (ok && downloadList.empty() && !sendList.empty())
            syncToServer();
        doUnlock();
        if (ok)
            syncSoon = false;
        stopRefreshLock();
    }
    sendList.clear();
    downloadList.clear();
    putSyncStatus("Idle");
}

bool FSWorker::syncFromServer() {
    putSyncStatus("Checking Server...");
    bool result = false;
    if (!connector->isAuthenticated())
        connected = false;
    if (connected) {
        putSyncStatus("Getting Server Changes...");
        if (doGetSyncDelta(result) && !stopRequested) {
            putSyncStatus("Downloading Files...");
            if (doDownloadFiles() && !stopRequested) {
                putSyncStatus("Completing to Local...");
                result = doEndSync();
            }
        }
    }
    putSyncStatus("Idle");
    if (!connected)
        relogin();
    if (deltaFetched && firstScanPending) {
        wakeQueue.enqueueNotification(new DirChangeNotification());
        firstScanPending = false;
    }
    return result;
}

void FSWorker::syncToServer() {
    if (!deltaFetched)
        return;
    if (!connector->isAuthenticated())
        connected = false;
    if (stopRequested)
        return;
    if (connected) {
        putSyncStatus("Sending to Server...");
        bool begun = doBeginTransaction();
        bool sent = false;
        if (begun && !stopRequested) {
            putSyncStatus("Sending Files...");
            sent = doSendFiles();
        }
        if (begun && sent && !stopRequested) {
            putSyncStatus("Completing to Server...");
            doEndTransaction();
        }
        if (stopRequested)
            return;
    }
    putSyncStatus("Idle");
    lastCycleStart.update();
    if (!connected)
        relogin();
}

void FSWorker::relogin() {
    if (!connector->isLoginRejected())
        connector->Authenticate();
    if (connector->isAuthenticated()) {
        connected = true;
        rootLog().trace("Authenticated OK");
    } else {
        if (connector->isLoginRejected())
            notify("Failed to Login!");
        rootLog().trace("Authentication Failed");
    }
}

void FSWorker::startFolderScan() {
    if (!deltaFetched)
        return;
    retireScan(folderScan);
    putSyncStatus("Checking for Changes...");
    std::string os;
    if (!accounts.empty() && accounts.front()) {
        auto it = accounts.front()->find("os");
        if (it != accounts.front()->end())
            os = it->second;
    }
    folderScan = new FolderCacheActivity(syncFolder, db, clientId, friendlyName, os, m_timing);
    folderScan->activity().start(Poco::ThreadPool::defaultPool());
    changesPending = false;
}

} // namespace Sync
} // namespace Quillo
