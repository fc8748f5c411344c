/*
 * Keeps the worker's status text behind statusMutex. Reads never wait: a busy lock reads as
 * "Idle". Writes wait briefly and drop the new text if they time out. It also passes idle-thread
 * queries and notifications on to their owners.
 */
#include "engine/FSWorker.h"

#include <Poco/Logger.h>

namespace Quillo {
namespace Sync {

namespace {
const char* const kNotificationTitle = "Quillo Sync";
// Writers wait this long for the status lock; the interface never waits at all.
const long kStatusLockWaitMs = 500;
} // namespace

std::string FSWorker::getSyncStatus() {
    std::string copy;
    bool locked = false;
    try {
        locked = statusMutex.tryLock();
    } catch (Poco::Exception&) {
        locked = false;
    }
    // A busy lock returns "Idle", not the last status text.
    if (!locked)
        return "Idle";
    copy = status;
    statusMutex.unlock();
    return copy;
}

void FSWorker::putSyncStatus(const std::string& text) {
    bool locked = false;
    try {
        locked = statusMutex.tryLock(kStatusLockWaitMs);
    } catch (Poco::Exception&) {
        locked = false;
    }
    // On timeout the new text is lost, and status keeps its old value until a later put succeeds.
    if (!locked) {
        Poco::Logger::get("Sync").trace(std::string("putSyncStatus") + "Put Sync Lock Failed");
        return;
    }
    status = text;
    statusMutex.unlock();
}

bool FSWorker::hasIdleThreads() {
    return wakeQueue.hasIdleThreads();
}

void FSWorker::notify(const std::string& message) {
    // Every notification carries the same fixed title.
    notifications.insertItem(kNotificationTitle, message, "", true);
}

} // namespace Sync
} // namespace Quillo
