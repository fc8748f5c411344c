// The worker's lifecycle and main loop: start and stop, the passes of the loop, the cycle with its
// download and upload halves, the re-login step, and the scan and keep-alive that the loop starts.
#include "engine/FSWorker.h"

#include "basekit/Exception.h"
#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "connector/RequestGuard.h"
#include "engine/DirChangeNotification.h"
#include "engine/FSMonitor.h"
#include "engine/FolderCacheActivity.h"
#include "engine/RefreshLockActivity.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"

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

// Ends a finished or running scan: stop request, wait, delete. The scan's store and folder list
// are gone by then; their memory goes back to the system, or an idle client would keep the size
// of its largest scan resident.
void retireScan(FolderCacheActivity*& scan) {
    if (!scan)
        return;
    scan->activity().stop();
    scan->activity().wait();
    delete scan;
    scan = nullptr;
    Quillo::Util::returnFreedMemory();
}

} // namespace

bool FSWorker::start(Quillo::KeyValueList accountList) {
    // Each scan starts and ends threads of its own: an idle client after a large scan would
    // otherwise keep several MiB of freed memory resident in the arenas they leave behind.
    Quillo::Util::shareAllocatorArenas();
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
        SyncFolderMarker::prepare(syncFolder, *db);
        connector.reset(new Quillo::QuilloConnector(accounts, m_timing.network, m_canceller));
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
        {
            Poco::FastMutex::ScopedLock guard(m_monitorMutex);
            if (!monitor) {
                monitor.reset(new FSMonitor(syncFolder, &wakeQueue));
                monitor->start();
            }
        }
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
    {
        Poco::FastMutex::ScopedLock guard(m_monitorMutex);
        m_monitorStopped = true;
        if (monitor)
            monitor->stop();
    }
    stopRequested = true;
    // A transfer or a slow reply in progress would hold the worker thread until it ends.
    m_canceller->cancel();
    wakeQueue.wakeUpAll();
    if (m_threadStarted) {
        thread.join();
        m_threadStarted = false;
    }
    connector.reset();
    syncLog().trace("FSWorker Thread exited");
    return true;
}

void FSWorker::cancelRequests() {
    stopRequested = true;
    m_canceller->cancel();
    wakeQueue.wakeUpAll();
}

bool FSWorker::isRunning() {
    return thread.isRunning();
}

void FSWorker::checkForChanges() {
    // Counted before the flag is set: a cycle that clears the flag and then finds the count
    // unchanged has cleared it before this request set it again.
    ++m_forceSyncs;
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
        if (folderScan->isLimitReached() || folderScan->needsAnotherLook())
            changesPending = true;
        if (folderScan->isMarkerMissing())
            reportFolderMissing();
        retireScan(folderScan);
        putSyncStatus("Idle");
    }
    Poco::Timestamp::TimeDiff elapsedUs = lastCycleStart.elapsed();
    std::int32_t elapsed = static_cast<std::int32_t>(elapsedUs / m_timing.secondUs);
    // The wait for a quick cycle is drawn once per wait, not at every pass: passes follow each
    // other at once while the queue is busy (the watcher reporting this client's own downloads),
    // and the smallest of many draws is next to nothing. The client would then take the lock
    // again right after releasing it, and another client's tries would keep finding it taken.
    if (syncSoon && m_quickThreshold < 0)
        m_quickThreshold = static_cast<std::int32_t>(random.next() % 30);
    std::int32_t threshold = syncSoon ? m_quickThreshold : interval;
    if (threshold < elapsed)
        runCycle();
    if (!syncSoon && changesPending) {
        syncLog().trace("Requesting another FS Scan");
        startFolderScan();
    }
}

void FSWorker::runCycle() {
    const std::uint64_t forceSyncs = m_forceSyncs;
    lastCycleStart.update();
    m_quickThreshold = -1;
    if (!syncFolderPresent()) {
        // Nothing can be done before the folder is back: the ordinary interval looks for it.
        syncLog().trace("Sync folder missing, nothing synced this cycle");
        endQuickCycle(forceSyncs);
    } else if (doLock()) {
        startRefreshLock();
        bool ok = syncFromServer();
        if (ok && downloadList.empty() && !sendList.empty())
            syncToServer();
        doUnlock();
        if (seams.lockReleased)
            seams.lockReleased();
        if (ok)
            endQuickCycle(forceSyncs);
        stopRefreshLock();
        // The next wait runs from the release of the lock, as after an upload: a long cycle does
        // not shorten it, so other clients find the lock free in between.
        lastCycleStart.update();
    }
    sendList.clear();
    downloadList.clear();
    // The cycle's stores and replies are freed; the memory goes back, as after a scan.
    Quillo::Util::returnFreedMemory();
    putSyncStatus("Idle");
}

void FSWorker::endQuickCycle(std::uint64_t forceSyncsAtStart) {
    syncSoon = false;
    if (m_forceSyncs != forceSyncsAtStart)
        syncSoon = true;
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
                // The folder may have gone while the files came: they must not make it anew.
                if (syncFolderPresent())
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

bool FSWorker::syncFolderPresent() {
    if (!SyncFolderMarker::isPresent(syncFolder)) {
        reportFolderMissing();
        return false;
    }
    if (m_folderMissing) {
        m_folderMissing = false;
        setMissingLine(std::string());
        syncLog().information("Sync folder is back: " + syncFolder);
        restartMonitor();
        wakeQueue.enqueueNotification(new DirChangeNotification());
    }
    return true;
}

void FSWorker::reportFolderMissing() {
    if (m_folderMissing)
        return;
    m_folderMissing = true;
    const std::string line = SyncFolderMarker::missingMessage(syncFolder);
    setMissingLine(line);
    syncLog().error(line);
    notify("The sync folder is missing. Nothing is synced until it is back or the sync data is reset.");
}

std::string FSWorker::folderMissingLine() {
    Poco::FastMutex::ScopedLock guard(m_missingMutex);
    return m_missingLine;
}

void FSWorker::setFolderMissingListener(std::function<void()> listener) {
    Poco::FastMutex::ScopedLock guard(m_missingMutex);
    m_missingListener = std::move(listener);
}

void FSWorker::setMissingLine(const std::string& line) {
    // The listener is called under the lock, so that it is never called once it was taken away.
    Poco::FastMutex::ScopedLock guard(m_missingMutex);
    m_missingLine = line;
    if (m_missingListener)
        m_missingListener();
}

void FSWorker::restartMonitor() {
    Poco::FastMutex::ScopedLock guard(m_monitorMutex);
    if (m_monitorStopped)
        return;
    if (monitor)
        monitor->stop();
    monitor.reset(new FSMonitor(syncFolder, &wakeQueue));
    monitor->start();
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
