#pragma once

#include "basekit/DataSyncRecord.h"
#include "basekit/Message.h"
#include "basekit/NotificationQueue.h"
#include "connector/KeyValue.h"
#include "engine/EngineTiming.h"
#include "store/FSSyncRecord.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Random.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Quillo {
class QuilloConnector;
class RequestCanceller;
namespace Sync {

class FSSyncDB;
class FSMonitor;
class FolderCacheActivity;
class RefreshLockActivity;

typedef std::vector<Quillo::DataSyncRecordPtr> RecordList;

// Orders records by descending full path, so that a folder's contents come before the folder.
bool sortDirsByDeepestFirst(const Quillo::DataSyncRecordPtr& a, const Quillo::DataSyncRecordPtr& b);

// The sync worker: keeps one sync folder in step with the server for one account. Owns the worker
// thread, the connector, the folder watcher, the current folder scan and the current lock
// keep-alive. One concern per source file: FSWorker.cpp (construction and destruction),
// FSWorkerLoop.cpp (start, stop, the loop and the cycle), FSWorkerStatus.cpp (status text, notifications),
// FSWorkerRequests.cpp (request frame, lock), FSWorkerDelta.cpp (delta, transactions), FSWorkerRefusals.cpp
// (the end of a transaction and the records the server refuses), FSWorkerTransfers.cpp (downloads, uploads,
// checksums), FSWorkerApply.cpp (applying the server's changes to the sync folder).
class FSWorker : public Poco::Runnable {
public:
    FSWorker(const std::string& syncFolder, const std::string& dataFolder,
             const boost::shared_ptr<FSSyncDB>& db, const EngineTiming& timing = EngineTiming::defaults());
    virtual ~FSWorker();
    FSWorker(const FSWorker&) = delete;
    FSWorker& operator=(const FSWorker&) = delete;

    // --- lifecycle and loop ------------------------------------------------------------------
    bool start(Quillo::KeyValueList accounts);
    bool stop();
    // Ends the worker's requests in progress, the start-up login's connect and handshake
    // included, and keeps later ones short. Safe from any thread, also while start() runs; for a
    // shutdown: stop() is to follow.
    void cancelRequests();
    bool isRunning();
    void checkForChanges();
    void run() override;

    // --- status text and notifications ----------------------------------------------------------
    std::string getSyncStatus();
    void putSyncStatus(const std::string& text);
    bool hasIdleThreads();
    // Queues one desktop notification with the given message.
    void notify(const std::string& message);

    // --- sync protocol ---------------------------------------------------------------------
    bool doLock();
    bool doUnlock();
    bool doGetSyncDelta(bool& deltaReceived);
    bool doBeginTransaction();
    bool doEndTransaction();

    // --- transfers -------------------------------------------------------------------------
    bool doDownloadFiles();
    bool doSendFiles();
    bool getCheckSum(const boost::shared_ptr<FSSyncRecord>& record, std::int64_t length,
                     std::string& checksum, bool download);
    bool doSkipUpload(const boost::shared_ptr<FSSyncRecord>& record);

    // --- applying the server's changes -------------------------------------------------------
    bool doEndSync();
    bool checkConflict(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath,
                       bool& identical);
    bool moveFromCache(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool createConflictCopy(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool createFolder(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool ensureDirectory(const std::string& path);
    bool deleteLocal(const boost::shared_ptr<FSSyncRecord>& record, const std::string& localPath);
    bool canDeleteFolder(const std::string& path);
    bool inSendList(const std::string& path, bool folderMode);

    // --- the cycle's halves and helpers ----------------------------------------------------------
    bool syncFromServer();
    void syncToServer();
    void startFolderScan();
    void startRefreshLock();
    void stopRefreshLock();

    // --- request frame ---------------------------------------------------------------------
    // One sync request as every call under /app/sync/ makes it: `params` are the query parameters
    // after "friendly" (each call names "name" itself, in its place); values are encoded with the
    // frame's reserved set. With `body`, a POST of that message; otherwise a GET. With a non-empty
    // `recordElement` the reply is read as XML records of that element into `records`; otherwise as
    // a flattened message into `reply`. False after a failure, logged with the call's name and with
    // `connected` cleared as the frame says.
    //
    // With `takeHead` and `takePayloadField`, a message reply is read as it arrives, for a payload
    // too large to hold (the list of every file the server holds): `takeHead` gets the reply's
    // names and rows before its payload is read, `takePayloadField` each field of the payload row
    // in the order they stand; the reply's message then holds no payload, and `payloadIsRow` says
    // whether the payload's bytes were a row (the fields taken before a fault are not to be used).
    struct SyncRequest {
        std::string call;                                        // "doLock", ...
        std::string path;                                        // "/app/sync/lock"
        std::vector<std::pair<std::string, std::string>> params; // after friendly
        const Quillo::Message* body = nullptr;
        std::string recordElement;
        std::function<void(Quillo::Message& head)> takeHead;
        std::function<void(const std::string& name, const Quillo::VariantField& field)> takePayloadField;
    };
    struct SyncReply {
        Quillo::KeyValueList records;
        Quillo::MessagePtr message;
        bool payloadIsRow = true;
    };
    bool performSyncRequest(const SyncRequest& request, SyncReply& reply);
    // A query value encoded with the frame's reserved set.
    static std::string encodeQueryValue(const std::string& value);
    // A relative path in the server's form, by the account's "os" setting.
    std::string toServerPath(const std::string& path) const;
    const EngineTiming& timing() const { return m_timing; }

    // --- members ---------------------------------------------------------------------------
    Poco::Thread thread;
    Poco::Event started;
    Poco::NotificationQueue wakeQueue;
    std::atomic<bool> stopRequested{false};
    std::string syncFolder;
    std::string dataFolder;
    FolderCacheActivity* folderScan = nullptr;
    RefreshLockActivity* lockKeeper = nullptr;
    boost::shared_ptr<FSSyncDB> db;
    Poco::Timestamp lastCycleStart;
    boost::shared_ptr<Quillo::QuilloConnector> connector;
    RecordList sendList;
    std::string remoteStatus;
    std::string remotePeer;
    std::string localStatus;
    std::string downloadBasePath;
    std::string uploadPath;
    bool connected = false;
    RecordList downloadList;
    std::vector<FSSyncRecord> serverFiles;
    std::string clientId;
    std::string friendlyName;
    boost::shared_ptr<FSMonitor> monitor;
    bool changesPending = false;
    std::atomic<bool> syncSoon{false};
    Quillo::KeyValueList accounts;
    bool deltaFetched = false;
    bool firstScanPending = false;
    std::int32_t interval = 120;
    Quillo::System::NotificationQueue notifications;
    std::string status = "QuilloSync";
    Poco::Mutex statusMutex;
    Poco::FastMutex lockKeeperMutex;

    // What the newest full load of the record store showed, for as long as the database's change
    // count stays the same: enough for a delta request and for learning that the server lacks no
    // record, so that an idle cycle needs no reload of an unchanged store.
    struct StoreDigest {
        bool valid = false;
        std::uint64_t changeCount = 0;
        std::string statusSet;                      // the store's status set as text
        std::map<std::string, std::int64_t> newest; // the highest updated version of each updated peer
    };
    StoreDigest storeDigest;

    // --- records the server refused (FSWorkerRefusals.cpp) ----------------------------------------
    // The server takes a transaction whole or not at all, so a record it refuses is held back on its
    // own: the others go without it, and it is tried again later and later while it is refused, at
    // once when its file changed.
    struct EndReply {
        enum Outcome { Failed, Accepted, Refused };
        Outcome outcome = Failed;
        std::string message;                        // the reason of a refusal
        std::map<std::string, std::string> refused; // full path -> reason, of the records it names
    };
    // One end-transaction request with `records`. `leftOut` are the records of the send list that
    // neither this request nor an accepted one before it carries: each takes a new version first,
    // above the status set the request reports, so that the server, taking that status set, does not
    // learn of them and they stay in the next delta.
    EndReply sendEndTransaction(const RecordList& records, const RecordList& leftOut);
    // A record that was refused, by object id.
    struct HeldBack {
        std::int64_t size = 0; // the record's size and time when it was last refused
        std::int64_t modified = 0;
        std::string reported; // the reason last told to the user
        int refusals = 0;     // since the file last changed
        Poco::Timestamp due;  // from when it is tried again
    };
    std::map<std::string, HeldBack> heldBack;
    // Of the send list of this upload half, by object id: records that wait for their next try
    // (neither uploaded nor sent), and records whose file no longer is what they say (it shrank or
    // went: left out without a refusal until the folder scan records it anew).
    std::set<std::string> waitingRecords;
    std::set<std::string> unsendableRecords;
    // The quota notification went out in this end of a transaction: once is enough.
    bool quotaTold = false;
    // Finds the held-back records of the send list that still wait, and forgets those the server
    // has since taken.
    void sortHeldBack();
    // Uploads the record's file whole again, as its record says (FSWorkerTransfers.cpp); false
    // when it cannot be sent as recorded any more and is left out of this transaction.
    bool uploadAgain(const boost::shared_ptr<FSSyncRecord>& record);
    // A refusal of that record for that reason: held back, and told once per reason.
    void noteRefusal(const boost::shared_ptr<FSSyncRecord>& record, const std::string& reason);

    // Moments inside a cycle at which a test acts as a local process or the user would; empty in
    // the program.
    struct Seams {
        // A local file or folder that is to go for a server change has been checked (a folder
        // looked into); its removal comes next.
        std::function<void(const std::string& localPath)> removalChecked;
        // The cycle has released the server lock and has not ended yet.
        std::function<void()> lockReleased;
    };
    Seams seams;

    // One pass of the loop after its queue wait, and one cycle (FSWorkerLoop.cpp).
    void runPass(Poco::Random& random);
    void runCycle();
    // The re-login step at the end of either half.
    void relogin();
    // Whether the sync folder holds its marker. Once it is found missing, nothing is synced and one
    // notification tells the user; when it is back, the watcher starts again and a scan follows.
    bool syncFolderPresent();
    void reportFolderMissing();
    // While the sync folder is found missing, the line that says so and how to go on; otherwise
    // empty. Any thread may ask (the headless client prints it).
    std::string folderMissingLine();
    // Called on the worker thread each time folderMissingLine() changes, so that a caller can wait
    // for that instead of asking again and again; null for none. Any thread may set it; once set
    // to null, it is not called any more.
    void setFolderMissingListener(std::function<void()> listener);

private:
    EngineTiming m_timing;
    // Shared with the connector, which exists only from start() on; another thread may cancel
    // through it at any time.
    const std::shared_ptr<Quillo::RequestCanceller> m_canceller;
    // The thread was started and not joined yet. Joining only a thread that still runs is not
    // enough: one that has just ended still signals its end, and the worker may be deleted next.
    bool m_threadStarted = false;
    // Counts every Force Sync, so that a cycle can tell one that came while it ran (and which it
    // may not have served) from those before it.
    std::atomic<std::uint64_t> m_forceSyncs{0};
    // Ends a quick cycle that ran: none is due any more unless a Force Sync came since it began.
    void endQuickCycle(std::uint64_t forceSyncsAtStart);
    // The wait of the quick cycle now due, in seconds; -1 until it is drawn.
    std::int32_t m_quickThreshold = -1;
    bool m_folderMissing = false;
    Poco::FastMutex m_missingMutex;
    std::string m_missingLine;
    std::function<void()> m_missingListener;
    void setMissingLine(const std::string& line);
    // Guards `monitor` between the worker thread, which starts the watcher again when the sync
    // folder is back, and the caller of start and stop.
    Poco::FastMutex m_monitorMutex;
    bool m_monitorStopped = false;
    void restartMonitor();
};

} // namespace Sync
} // namespace Quillo
