#include "engine/FSWorker.h"

#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "engine/AttributeManager.h"
#include "engine/ExceptionLog.h"
#include "engine/OwnerOnly.h"
#include "engine/PathSteps.h"
#include "engine/SafePath.h"
#include "store/FSSyncRecord.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

namespace Quillo {
namespace Sync {

namespace {

const char* const kAppName = "sync";
const char* const kCacheFolderName = ".quillocache";
// Below this a resume saves too little to be worth the checksum round trip.
const std::int64_t kMinResumeBytes = 11;

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

std::string progressText(const char* tag, std::size_t i, std::size_t n, const std::string& name) {
    std::ostringstream text;
    text << tag << " (" << i << "/" << n << ") " << name;
    return text.str();
}

// The cache mirrors the sync folder, so a path that changed kind on the server (a file that
// became a folder, or the reverse) can find the old kind still in the cache, left by a cycle that
// did not finish. The cache holds nothing but copies the server can give again: what is in the way
// goes.
void removeOtherKind(const std::string& path, bool wantFolder = false) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    const bool isFolder = S_ISDIR(st.st_mode);
    if (wantFolder ? isFolder : S_ISREG(st.st_mode))
        return;
    Poco::File(path).remove(isFolder);
    syncLog().trace("Removed cached entry of another kind: " + path);
}

// Every folder between the cache folder and `relativeFolder` is a folder, not a stale cached file.
void clearCachedFolders(const std::string& cacheFolder, const std::string& relativeFolder) {
    for (const std::string& step : leadingPaths(relativeFolder))
        removeOtherKind(cacheFolder + "/" + step, true);
}

// A folder of the cache that exists afterwards, made owner-only as all of the data folder is; a
// failure to make it is reported by the caller.
bool makeFolder(const std::string& path) {
    if (makeOwnerOnlyFolder(path))
        return true;
    syncLog().error("Cannot create " + path + ": " + std::strerror(errno));
    return false;
}

// The record's time on the file, read back for the log: the file system may keep less precision.
void setModifiedTime(const std::string& path, std::int64_t modified) {
    AttributeManager::setModifiedTime(path, modified);
    std::ostringstream line;
    line << "After Set: " << AttributeManager::getModifiedTime(path) << " | Requested: " << modified;
    syncLog().trace(line.str());
}

void finishDownload(const FSSyncRecord& record, const std::string& cachedCopy) {
    AttributeManager::setAttributes(record.getAttribs(), cachedCopy);
    setModifiedTime(cachedCopy, record.getModified());
}

bool isTransferable(const DataSyncRecordPtr& entry, boost::shared_ptr<FSSyncRecord>& record) {
    record = boost::dynamic_pointer_cast<FSSyncRecord>(entry);
    if (!record) {
        syncLog().error("Record of an unknown kind skipped");
        return false;
    }
    return record->getType() != 0 && !record->isDeleted();
}

// The worker's connector; a transfer without one is a broken invariant, not a null dereference.
QuilloConnector& connectorOf(FSWorker& worker) {
    if (!worker.connector)
        throw Poco::NullPointerException("no connector");
    return *worker.connector;
}

std::int64_t fileSize(const std::string& path) {
    return static_cast<std::int64_t>(Poco::File(path).getSize());
}

} // namespace

// --- downloads --------------------------------------------------------------------------------

namespace {

// One file of the download list into the cache; false ends the loop.
class Download {
public:
    Download(FSWorker& worker, const FSSyncRecord& record, const std::string& cachedCopy)
        : m_worker(worker), m_record(record), m_cachedCopy(cachedCopy),
          m_remotePath(worker.toServerPath(worker.downloadBasePath + "/" + record.getFullPath())) {}

    bool run(const boost::shared_ptr<FSSyncRecord>& shared) {
        removeOtherKind(m_cachedCopy);
        Poco::File cached(m_cachedCopy);
        if (cached.exists()) {
            const std::int64_t cachedSize = fileSize(m_cachedCopy);
            if (cachedSize == m_record.getSize()) {
                if (holdsServerBytes(shared, cachedSize)) {
                    finishDownload(m_record, m_cachedCopy);
                    syncLog().trace("Download Exists in cache: " + m_record.getFullPath());
                    return true;
                }
            } else if (cachedSize < m_record.getSize() && resume(shared, cachedSize)) {
                return true;
            }
        }
        return whole();
    }

private:
    // A copy left by an earlier cycle may hold an older version of the same size: the file can
    // have been edited on the server since, keeping its length. Only the server's checksum tells.
    bool holdsServerBytes(const boost::shared_ptr<FSSyncRecord>& shared, std::int64_t cachedSize) {
        if (cachedSize == 0)
            return true;
        std::string remote;
        if (!m_worker.getCheckSum(shared, cachedSize, remote, true))
            return false;
        std::string local;
        const bool haveLocal = Util::getFileCRC(m_cachedCopy, local, 0, cachedSize);
        syncLog().trace("Get Local Checksum: " + local);
        if (haveLocal && local == remote)
            return true;
        syncLog().trace("Cached copy differs from the server's, downloading again: " +
                        m_record.getFullPath());
        return false;
    }

    bool resume(const boost::shared_ptr<FSSyncRecord>& shared, std::int64_t cachedSize) {
        Poco::Logger& log = syncLog();
        std::string remote;
        if (!m_worker.getCheckSum(shared, cachedSize, remote, true))
            return false;
        std::string local;
        const bool haveLocal = Util::getFileCRC(m_cachedCopy, local, 0, cachedSize);
        log.trace("Get Local Checksum: " + local);
        if (!haveLocal || local != remote)
            return false;
        log.trace("Checksum Matches, Resume Download from " + std::to_string(cachedSize));
        const std::string& name = m_record.getName();
        // The server owes the rest of the file and no more: a longer body fails the resume.
        if (!connector().downloadFile(m_remotePath, name, m_cachedCopy, kAppName, cachedSize, -1,
                                      m_record.getSize() - cachedSize)) {
            log.error("Resume Download. Will try normal download. FAILED: " + name);
            return false;
        }
        if (fileSize(m_cachedCopy) != m_record.getSize()) {
            log.error("Size Mismatch after Resume Download FAILED: " + name + " Bad File Size");
            log.error("Resume Download. Will try normal download. FAILED: " + name);
            return false;
        }
        finishDownload(m_record, m_cachedCopy);
        log.trace("Resume Download OK: " + name);
        return true;
    }

    bool whole() {
        Poco::Logger& log = syncLog();
        const std::string& name = m_record.getName();
        // A body longer than the record fails, so that no server can fill the disk through one file.
        const std::int64_t size = std::max<std::int64_t>(m_record.getSize(), 0);
        if (!connector().downloadFile(m_remotePath, name, m_cachedCopy, kAppName, -1, -1, size)) {
            if (m_worker.stopRequested)
                return false;
            if (!connector().downloadFile(m_remotePath, name, m_cachedCopy, kAppName, -1, -1, size)) {
                log.error("Download FAILED: " + name);
                return false;
            }
        }
        if (fileSize(m_cachedCopy) != m_record.getSize()) {
            log.error("Download FAILED: " + name + " Bad File Size");
            return false;
        }
        finishDownload(m_record, m_cachedCopy);
        log.trace("Download OK: " + name);
        return true;
    }

    QuilloConnector& connector() { return connectorOf(m_worker); }

    FSWorker& m_worker;
    const FSSyncRecord& m_record;
    const std::string m_cachedCopy;
    const std::string m_remotePath;
};

} // namespace

bool FSWorker::doDownloadFiles() {
    Poco::Logger& log = syncLog();
    log.trace("doDownloadFiles");
    bool result = false;
    const bool threw = runLoggingExceptions(log, "doDownloadFiles ", [&] {
        const std::string cacheFolder = dataFolder + "/" + kCacheFolderName;
        if (!makeFolder(cacheFolder)) {
            log.error("Failed creating sync cache directory!");
            return;
        }
        restrictToOwner(cacheFolder); // as an older run may have left it
        if (downloadList.empty()) {
            result = true;
            return;
        }
        if (stopRequested)
            return;
        const std::size_t n = downloadList.size();
        for (std::size_t i = 0; i < n; ++i) {
            boost::shared_ptr<FSSyncRecord> record;
            if (isTransferable(downloadList[i], record)) {
                if (!isSafeServerRecord(*record, syncFolder, cacheFolder)) {
                    // Not fetched; applying the delta leaves it out as well.
                    log.error("Unsafe path from server, record skipped: " +
                              printablePath(record->getFullPath()));
                } else {
                    putSyncStatus(progressText("DL:", i + 1, n, record->getName()));
                    const std::string cachedCopy = cacheFolder + "/" + record->getFullPath();
                    clearCachedFolders(cacheFolder, folderOf(record->getFullPath()));
                    if (!makeFolder(cachedCopy.substr(0, cachedCopy.rfind('/')))) {
                        log.error("Failed creating download local directory!");
                        return;
                    }
                    if (!Download(*this, *record, cachedCopy).run(record))
                        return;
                }
            }
            if (i + 1 == n) {
                result = true;
                return;
            }
            if (stopRequested)
                return;
        }
        result = true;
    });
    if (threw) {
        connected = false;
        return false;
    }
    return result;
}

// --- uploads ----------------------------------------------------------------------------------

namespace {

// The files the server holds, by full path, each path's entries in the order of the reply.
typedef std::unordered_map<std::string, std::vector<const FSSyncRecord*>> ServerFilesByPath;

ServerFilesByPath indexByPath(const std::vector<FSSyncRecord>& serverFiles) {
    ServerFilesByPath index;
    index.reserve(serverFiles.size());
    for (const FSSyncRecord& held : serverFiles)
        index[held.getFullPath()].push_back(&held);
    return index;
}

class Upload {
public:
    Upload(FSWorker& worker, const boost::shared_ptr<FSSyncRecord>& record)
        : m_worker(worker), m_record(record),
          m_remoteFolder(worker.toServerPath(worker.uploadPath + "/" + record->getParent())),
          m_localFile(worker.syncFolder + "/" + record->getFullPath()) {}

    // The whole file again, when it is still what its record says.
    bool again() {
        if (!sendableAsRecorded())
            return false;
        whole();
        return !m_worker.unsendableRecords.count(m_record->objId.toString());
    }

    void run(std::size_t i, std::size_t n, const ServerFilesByPath& serverFiles) {
        if (!sendableAsRecorded())
            return;
        auto found = serverFiles.find(m_record->getFullPath());
        if (found != serverFiles.end()) {
            for (const FSSyncRecord* held : found->second) {
                if (held->getSize() == m_record->getSize()) {
                    m_worker.putSyncStatus(progressText("SKIP:", i, n, m_record->getName()));
                    if (!sameAsServer() || !m_worker.doSkipUpload(m_record))
                        whole();
                    return;
                }
                if (m_record->getSize() > held->getSize() && m_record->getSize() >= kMinResumeBytes) {
                    if (!resume(held->getSize()))
                        whole();
                    return;
                }
            }
        }
        whole();
    }

private:
    // A file is sent as its record says: a file that grew since goes as its first record-size bytes
    // (the folder scan records the rest); one that is now shorter, or gone, cannot be, and its
    // record stays out of this transaction without a refusal until the scan records the file anew.
    bool sendableAsRecorded() {
        struct stat st;
        if (::stat(m_localFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::int64_t>(st.st_size) >= m_record->getSize())
            return true;
        leaveOut();
        return false;
    }

    void leaveOut() {
        syncLog().trace("FS Upload Left Out, File Changed: " + m_localFile);
        m_worker.unsendableRecords.insert(m_record->objId.toString());
    }

    // After a failed upload: a file that changed since its record (it may have shrunk while it
    // was sent, and grown again) is left out as above; the server holds no whole copy of it.
    void checkAfterFailure() {
        struct stat st;
        if (::stat(m_localFile.c_str(), &st) != 0 ||
            static_cast<std::int64_t>(st.st_size) != m_record->getSize() ||
            AttributeManager::toRecordTime(st.st_mtim) != m_record->getModified())
            leaveOut();
    }

    // The same size says nothing about the bytes: an edit that kept the length would be lost on the
    // server if it were skipped. Only a whole-file checksum that agrees lets the upload be skipped.
    bool sameAsServer() {
        Poco::Logger& log = syncLog();
        std::string remote;
        if (!m_worker.getCheckSum(m_record, m_record->getSize(), remote, false))
            return false;
        std::string local;
        const bool haveLocal = Util::getFileCRC(m_localFile, local, 0, m_record->getSize());
        log.trace("Get Local Checksum: " + local);
        if (!haveLocal || local != remote) {
            log.trace("Local and Remote Checksum Don't Match: Doing Full Upload ");
            return false;
        }
        return true;
    }

    // False when the whole file has to go instead; a resume that was tried counts as done.
    bool resume(std::int64_t heldSize) {
        Poco::Logger& log = syncLog();
        std::string remote;
        if (!m_worker.getCheckSum(m_record, heldSize, remote, false) || heldSize == 0)
            return false;
        std::string local;
        const bool haveLocal = Util::getFileCRC(m_localFile, local, 0, heldSize);
        log.trace("Get Local Checksum: " + local);
        if (!haveLocal || local != remote) {
            log.trace("Local and Remote Checksum Don't Match: Doing Full Upload ");
            return false;
        }
        log.trace("Local and Remote Checksum Match: Resuming Upload from " + std::to_string(heldSize));
        // One byte before the end of the server's part, which the server expects to overlap.
        if (connector().uploadFile(m_remoteFolder, m_localFile, kAppName, heldSize - 1,
                                   m_record->getSize())) {
            log.trace("FS Resume Upload OK: " + m_localFile);
        } else {
            log.error("FS Resume Upload FAILED: " + m_localFile);
            checkAfterFailure();
        }
        return true;
    }

    void whole() {
        if (connector().uploadFile(m_remoteFolder, m_localFile, kAppName, -1, m_record->getSize())) {
            syncLog().trace("FS Upload OK: " + m_localFile);
        } else {
            syncLog().error("FS Upload FAILED: " + m_localFile);
            checkAfterFailure();
        }
    }

    QuilloConnector& connector() { return connectorOf(m_worker); }

    FSWorker& m_worker;
    const boost::shared_ptr<FSSyncRecord> m_record;
    const std::string m_remoteFolder;
    const std::string m_localFile;
};

} // namespace

bool FSWorker::doSendFiles() {
    Poco::Logger& log = syncLog();
    log.trace("doSendFiles");
    bool result = true;
    const bool threw = runLoggingExceptions(log, "doSendFiles ", [&] {
        if (sendList.empty())
            return;
        if (stopRequested) {
            result = false;
            return;
        }
        const std::size_t n = sendList.size();
        const ServerFilesByPath held = indexByPath(serverFiles);
        for (std::size_t i = 0; i < n; ++i) {
            boost::shared_ptr<FSSyncRecord> record;
            if (isTransferable(sendList[i], record)) {
                if (!isSafeRelativePath(record->getFullPath())) {
                    // Never read a file from outside the sync folder to send it away.
                    log.error("Unsafe path in send list, record skipped: " +
                              printablePath(record->getFullPath()));
                } else if (waitingRecords.count(record->objId.toString())) {
                    // Refused before and not due again yet: nothing to send for it.
                    log.trace("FS Held Back: " + record->getFullPath());
                } else {
                    putSyncStatus(progressText("UL:", i + 1, n, record->getName()));
                    Upload(*this, record).run(i + 1, n, held);
                }
            }
            if (i + 1 == n)
                return;
            if (stopRequested) {
                result = false;
                return;
            }
        }
    });
    if (threw) {
        // As after a failed upload: the cycle still ends the transaction.
        connected = false;
        return true;
    }
    return result;
}

bool FSWorker::uploadAgain(const boost::shared_ptr<FSSyncRecord>& record) {
    if (record->getType() == 0 || record->isDeleted())
        return true;
    bool sendable = false;
    const bool threw = runLoggingExceptions(syncLog(), "doSendFiles ", [&] {
        if (isSafeRelativePath(record->getFullPath()))
            sendable = Upload(*this, record).again();
    });
    if (threw)
        connected = false;
    return sendable && !threw;
}

// --- checksum and skip requests -----------------------------------------------------------------

namespace {

// The first "command" record's "result" and "message"; false when the reply holds none.
bool commandResult(const FSWorker::SyncReply& reply, bool& success, std::string& message) {
    if (reply.records.empty() || !reply.records.front())
        return false;
    const auto& record = *reply.records.front();
    auto result = record.find("result");
    success = result != record.end() && (result->second == "true" || result->second == "1");
    auto text = record.find("message");
    message = text == record.end() ? std::string() : text->second;
    return true;
}

} // namespace

bool FSWorker::getCheckSum(const boost::shared_ptr<FSSyncRecord>& record, std::int64_t length,
                           std::string& checksum, bool download) {
    Poco::Logger& log = syncLog();
    log.trace("getCheckSum");
    SyncRequest request;
    request.call = "getCheckSum";
    request.path = "/app/sync/getchecksum";
    const std::string path =
        download ? downloadBasePath + "/" + record->getFullPath() : record->getFullPath();
    request.params.emplace_back("download", download ? "1" : "0");
    request.params.emplace_back("fullpath", toServerPath(path));
    request.params.emplace_back("name", clientId);
    request.params.emplace_back("start", "0");
    request.params.emplace_back("length", std::to_string(length));
    request.recordElement = "command";
    SyncReply reply;
    if (!performSyncRequest(request, reply))
        return false;
    bool success = false;
    std::string message;
    if (!commandResult(reply, success, message))
        return false;
    if (!success) {
        log.trace("FS Skip Fail: " + record->getFullPath());
        return false;
    }
    log.trace("GetRemote Checksum: " + message);
    checksum = message;
    return true;
}

bool FSWorker::doSkipUpload(const boost::shared_ptr<FSSyncRecord>& record) {
    Poco::Logger& log = syncLog();
    log.trace("doSkipUpload");
    SyncRequest request;
    request.call = "doSkipUpload";
    request.path = "/app/sync/skipupload";
    request.params.emplace_back("name", clientId);
    request.params.emplace_back("fullpath", toServerPath(record->getFullPath()));
    request.params.emplace_back("size", std::to_string(record->getSize()));
    request.recordElement = "command";
    SyncReply reply;
    if (!performSyncRequest(request, reply))
        return false;
    bool success = false;
    std::string message;
    if (!commandResult(reply, success, message))
        return false;
    log.trace((success ? "FS Skip OK: " : "FS Skip Fail: ") + record->getFullPath());
    return success;
}

} // namespace Sync
} // namespace Quillo
