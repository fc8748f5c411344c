#pragma once

// What the parts of the sync application share: the texts of its replies, the helpers of its
// routes, and the state of one account. Only the sync application's own files include it.

#include "devserver/SyncApp.h"
#include "devserver/SyncStoreDB.h"
#include "devserver/SyncStoreRecord.h"

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Message.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace QuilloDev {

namespace SyncDetail {

using Quillo::DataSyncRecordList;
using Quillo::DataSyncRecordPtr;
using Quillo::DataSyncStatusSet;
using Quillo::Message;
using Quillo::RawData;
using Quillo::RawDataPtr;
using Quillo::VariantField;
using Quillo::VariantRow;

inline constexpr const char* ROUTE_PREFIX = "/app/sync/";
inline constexpr const char* STORE_NAME = "SYNCSERVERSTORE";
inline constexpr const char* DB_FILE = "syncserver.db";
inline constexpr const char* DATA_ROW = "DataSync";
inline constexpr const char* DOWNLOAD_BASE = "/files";

// Refusal texts of the XML replies.
inline constexpr const char* NOT_LOCKED = "notlocked";
inline constexpr const char* BAD_MESSAGE = "badmessage";
inline constexpr const char* BAD_STATUS = "badstatus";
inline constexpr const char* BAD_RECORD = "badrecord";
inline constexpr const char* BAD_PATH = "badpath";
inline constexpr const char* BAD_RANGE = "badrange";
inline constexpr const char* BAD_REQUEST = "badrequest";
inline constexpr const char* NO_FILE = "nofile";
inline constexpr const char* CONFLICT = "conflict";
inline constexpr const char* STALE = "stale";
inline constexpr const char* NOT_UPLOADED = "notuploaded";
inline constexpr const char* DISK_FULL = "diskfull";
inline constexpr const char* TYPE_CONFLICT = "typeconflict";
inline constexpr const char* FOLDER_NOT_EMPTY = "foldernotempty";
inline constexpr const char* CANNOT_STORE = "cannotstore";
inline constexpr const char* QUOTA_EXCEEDED = "exceededsyncsize";
inline constexpr const char* SERVER_ERROR = "servererror";

Poco::Logger& logger();
typedef std::vector<std::pair<std::string, std::string>> XmlFields;
// Values that XML 1.0 cannot carry (control characters, bytes that are not UTF-8, such as a file
// name from a file system in another encoding) become "?", so the reply always parses.
std::string xmlEscape(const std::string& text);
std::string xmlRecord(const std::string& element, const XmlFields& fields);
DevReply xmlReply(const std::string& document, int status = 200);
DevReply commandReply(bool ok, const std::string& message, int status = 200);
DevReply messageReply(const Message& message);
std::string param(const DevRequest& request, const std::string& key);
bool isSafeComponent(const std::string& name);
// A record's full path: relative, "/" between components, nothing that could climb out.
bool isSafeRecordPath(const std::string& path);
bool isRegularFile(const std::string& path, std::int64_t& size);
bool isDirectory(const std::string& path);
bool exists(const std::string& path);
void setModified(const std::string& path, std::int64_t modified);
std::int64_t modifiedOf(const std::string& path);
RawDataPtr payloadOf(const DataSyncRecordList& records);
// The records of a message's payload row "0".."n-1"; false when the row cannot be read or its
// field names are not exactly those.
bool readPayload(const Message& message, std::vector<SyncStoreRecordPtr>& records);
void putVersion(VariantRow& row, const DevFault* fault);
SyncStoreRecordPtr asServerRecord(const DataSyncRecordPtr& record);
bool isBelow(const std::string& path, const std::string& folder);

} // namespace SyncDetail

struct SyncApp::Account {
    std::mutex mutex;
    std::string root;
    bool ready = false;
    SyncStoreDB db;
    Quillo::DataSyncStore store;
    std::string holder; // client id holding the lock; empty: free
    std::chrono::steady_clock::time_point lastSeen;
    // Per client id, the paths that skipupload staged by copying the file the server holds; the
    // end of the transaction takes such a copy only for a record of the same modification time.
    std::map<std::string, std::set<std::string>> heldCopies;
    // Per client id, the paths whose held copy was turned down: that client uploads them whole.
    std::map<std::string, std::set<std::string>> wholeUploadOnly;
    // Per client id, the paths of held files whose whole checksum that client asked for in this
    // transaction: a skip it asks for then rests on the bytes, not on the size alone.
    std::map<std::string, std::set<std::string>> checkedHeld;

    std::string filesRoot() const { return root + "/files"; }
    std::string uploadsRoot(const std::string& clientId) const { return root + "/uploads/" + clientId; }
    // Beside the synced files, never served: what a running transaction removed.
    std::string asideRoot() const { return asideRootIn(root); }
    static std::string asideRootIn(const std::string& accountRoot) { return accountRoot + "/transaction"; }

    // Loads the store; false (and nothing kept) on a database error.
    bool open();
};

struct SyncApp::Call {
    const DevRequest& request;
    const DevFault* fault;
    Account& account;
    std::string clientId;
};

} // namespace QuilloDev
