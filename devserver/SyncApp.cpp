#include "devserver/SyncApp.h"

#include "devserver/SyncStoreDB.h"
#include "devserver/SyncStoreRecord.h"

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStatusSet.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Message.h"
#include "basekit/Util.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace QuilloDev {

using Quillo::DataSyncRecordList;
using Quillo::DataSyncRecordPtr;
using Quillo::DataSyncStatusSet;
using Quillo::Message;
using Quillo::RawData;
using Quillo::RawDataPtr;
using Quillo::VariantField;
using Quillo::VariantRow;

const char* const SyncApp::PEER = "SYNCSERVER";
const char* const SyncApp::PROTOCOL_VERSION = "2";

namespace {

const char* const ROUTE_PREFIX = "/app/sync/";
const char* const STORE_NAME = "SYNCSERVERSTORE";
const char* const DB_FILE = "syncserver.db";
const char* const DATA_ROW = "DataSync";
const char* const DOWNLOAD_BASE = "/files";

// Refusal texts of the XML replies.
const char* const NOT_LOCKED = "notlocked";
const char* const BAD_MESSAGE = "badmessage";
const char* const BAD_STATUS = "badstatus";
const char* const BAD_RECORD = "badrecord";
const char* const BAD_PATH = "badpath";
const char* const BAD_RANGE = "badrange";
const char* const BAD_REQUEST = "badrequest";
const char* const NO_FILE = "nofile";
const char* const CONFLICT = "conflict";
const char* const STALE = "stale";
const char* const NOT_UPLOADED = "notuploaded";
const char* const DISK_FULL = "diskfull";
const char* const TYPE_CONFLICT = "typeconflict";
const char* const FOLDER_NOT_EMPTY = "foldernotempty";
const char* const CANNOT_STORE = "cannotstore";
const char* const QUOTA_EXCEEDED = "exceededsyncsize";
const char* const SERVER_ERROR = "servererror";

Poco::Logger& logger() {
    return Poco::Logger::get("DevSync");
}

typedef std::vector<std::pair<std::string, std::string>> XmlFields;

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    const unsigned char second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// Values that XML 1.0 cannot carry (control characters, bytes that are not UTF-8, such as a file
// name from a file system in another encoding) become "?", so the reply always parses.
std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t length = utf8Length(text, i);
        if (length == 0 ||
            (length == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            out += '?';
            i += 1;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

std::string xmlRecord(const std::string& element, const XmlFields& fields) {
    std::string out = "<" + element + ">";
    for (const auto& field : fields)
        out += "<" + field.first + ">" + xmlEscape(field.second) + "</" + field.first + ">";
    return out + "</" + element + ">";
}

DevReply xmlReply(const std::string& document, int status = 200) {
    DevReply reply;
    reply.status = status;
    reply.contentType = "text/xml";
    reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + document + "\n";
    return reply;
}

DevReply commandReply(bool ok, const std::string& message, int status = 200) {
    return xmlReply(xmlRecord("command", {{"result", ok ? "1" : "0"}, {"message", message}}), status);
}

DevReply messageReply(const Message& message) {
    DevReply reply;
    reply.contentType = "application/octet-stream";
    RawDataPtr flat = message.flatten();
    if (flat)
        reply.body.assign(reinterpret_cast<const char*>(flat->getData()), flat->getSize());
    return reply;
}

std::string param(const DevRequest& request, const std::string& key) {
    auto it = request.query.find(key);
    return it == request.query.end() ? std::string() : it->second;
}

// Whole decimal numbers only: a range or size the client did not send in digits is refused rather
// than read as 0.
bool parseCount(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool isSafeComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Splits at either separator; false for an empty, "." or ".." component or a NUL.
bool splitComponents(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    for (const auto& part : parts)
        if (!isSafeComponent(part))
            return false;
    return true;
}

// A record's full path: relative, "/" between components, nothing that could climb out.
bool isSafeRecordPath(const std::string& path) {
    if (path.find('\\') != std::string::npos)
        return false;
    std::vector<std::string> parts;
    return splitComponents(path, parts);
}

bool isRegularFile(const std::string& path, std::int64_t& size) {
    std::error_code ec;
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status))
        return false;
    auto bytes = fs::file_size(path, ec);
    if (ec)
        return false;
    size = static_cast<std::int64_t>(bytes);
    return true;
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void setModified(const std::string& path, std::int64_t modified) {
    if (modified <= 0)
        return;
    try {
        Poco::File(path).setLastModified(Poco::Timestamp::fromUtcTime(modified));
    } catch (Poco::Exception& e) {
        logger().warning("cannot set the time of " + path + ": " + e.displayText());
    }
}

std::int64_t modifiedOf(const std::string& path) {
    try {
        return Poco::File(path).getLastModified().utcTime();
    } catch (Poco::Exception&) {
        return 0;
    }
}

RawDataPtr payloadOf(const DataSyncRecordList& records) {
    VariantRow row;
    for (std::size_t i = 0; i < records.size(); ++i)
        row[std::to_string(i)] = VariantField(records[i]->toRawData());
    RawDataPtr data(new RawData(row.getSize()));
    row.write(*data);
    return data;
}

// The records of a message's payload row "0".."n-1"; false when the row cannot be read or its
// field names are not exactly those.
bool readPayload(const Message& message, std::vector<SyncStoreRecordPtr>& records) {
    records.clear();
    RawDataPtr payload = message.getRawData();
    VariantRow row;
    if (payload && payload->getSize() > 0 && !row.read(*payload))
        return false;
    for (std::size_t i = 0; i < row.getNumFields(); ++i) {
        const std::string key = std::to_string(i);
        if (!row.hasField(key))
            return false;
        RawDataPtr bytes = row.getField(key).getRawData();
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->fromRawData(bytes);
        records.push_back(record);
    }
    return true;
}

void putVersion(VariantRow& row, const DevFault* fault) {
    std::string version = SyncApp::PROTOCOL_VERSION;
    if (fault && !fault->protocolVersion.empty())
        version = fault->protocolVersion;
    if (version != "-")
        row["QUILLO_SYNC_PROTOCOL_VERSION"] = VariantField(version);
}

SyncStoreRecordPtr asServerRecord(const DataSyncRecordPtr& record) {
    return boost::dynamic_pointer_cast<SyncStoreRecord>(record);
}

bool isBelow(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

} // namespace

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
    std::string asideRoot() const { return root + "/transaction"; }

    bool open() {
        std::error_code ec;
        // Left by a server that stopped inside a transaction: what it had removed goes for good.
        fs::remove_all(asideRoot(), ec);
        fs::create_directories(filesRoot(), ec);
        fs::create_directories(root + "/uploads", ec);
        store = Quillo::DataSyncStore();
        store.setPeer(PEER);
        store.setStoreName(STORE_NAME);
        if (!db.isOpen() && !db.openDB(root + "/" + DB_FILE, "")) {
            db.closeDB();
            return false;
        }
        if (!db.loadStore(store)) {
            store = Quillo::DataSyncStore();
            db.closeDB();
            return false;
        }
        ready = true;
        return true;
    }
};

struct SyncApp::Call {
    const DevRequest& request;
    const DevFault* fault;
    Account& account;
    std::string clientId;
};

SyncApp::SyncApp(const DevServerOptions& options, std::shared_ptr<DevDiskSpace> disk)
    : m_lockLapseSeconds(options.lockLapseSeconds), m_quotaBytes(options.quotaBytes),
      m_disk(disk ? std::move(disk) : std::make_shared<DevDiskSpace>()) {}

SyncApp::~SyncApp() = default;

std::shared_ptr<SyncApp::Account> SyncApp::account(const std::string& accountRoot) {
    std::lock_guard<std::mutex> guard(m_accountsMutex);
    std::shared_ptr<Account>& entry = m_accounts[accountRoot];
    if (!entry) {
        entry = std::make_shared<Account>();
        entry->root = accountRoot;
    }
    return entry;
}

DevReply SyncApp::handle(const DevRequest& request, const DevFault* fault) {
    try {
        const std::string prefix = ROUTE_PREFIX;
        if (request.route.compare(0, prefix.size(), prefix) != 0)
            return commandReply(false, BAD_REQUEST, 404);
        const std::string operation = request.route.substr(prefix.size());
        if (request.accountRoot.empty())
            return commandReply(false, SERVER_ERROR, 500);

        std::shared_ptr<Account> state = account(request.accountRoot);
        std::lock_guard<std::mutex> guard(state->mutex);
        if (!state->ready && !state->open()) {
            logger().error("cannot open the sync store of " + request.accountRoot);
            return commandReply(false, SERVER_ERROR, 500);
        }
        Call call{request, fault, *state, param(request, "name")};

        if (operation == "lock")
            return lock(call);
        if (operation == "unlock")
            return unlock(call);
        if (operation == "refreshlock")
            return refreshLock(call);
        if (operation == "getsyncdelta")
            return getSyncDelta(call);
        if (operation == "begintransaction")
            return beginTransaction(call);
        if (operation == "endtransaction")
            return endTransaction(call);
        if (operation == "getchecksum")
            return getCheckSum(call);
        if (operation == "skipupload")
            return skipUpload(call);
        return commandReply(false, BAD_REQUEST, 404);
    } catch (std::exception& e) {
        logger().error("sync request " + request.route + " failed: " + e.what());
    } catch (...) {
        logger().error("sync request " + request.route + " failed");
    }
    return commandReply(false, SERVER_ERROR, 500);
}

bool SyncApp::lapsed(const Account& account) const {
    return std::chrono::steady_clock::now() - account.lastSeen > std::chrono::seconds(m_lockLapseSeconds);
}

// Every request of the holder counts as a sign of life, so a long transaction does not lose its
// lock between two refreshes.
bool SyncApp::holdsLock(Account& account, const std::string& clientId) {
    if (clientId.empty() || account.holder != clientId || lapsed(account))
        return false;
    account.lastSeen = std::chrono::steady_clock::now();
    return true;
}

DevReply SyncApp::lock(Call& call) {
    Account& account = call.account;
    if (!isSafeComponent(call.clientId))
        return xmlReply(
            xmlRecord("lock", {{"success", "false"}, {"reason", "missing or unusable client name"}}));
    if (!account.holder.empty() && account.holder != call.clientId && !lapsed(account))
        return xmlReply(xmlRecord("lock", {{"success", "false"}, {"reason", "locked by another client"}}));
    std::error_code ec;
    fs::create_directories(account.uploadsRoot(call.clientId), ec);
    if (ec)
        return xmlReply(
            xmlRecord("lock", {{"success", "false"}, {"reason", "cannot prepare the upload folder"}}));
    account.holder = call.clientId;
    account.lastSeen = std::chrono::steady_clock::now();

    XmlFields fields{{"success", "true"}, {"uploadpath", "/uploads/" + call.clientId}};
    std::string version = PROTOCOL_VERSION;
    if (call.fault && !call.fault->protocolVersion.empty())
        version = call.fault->protocolVersion;
    if (version != "-")
        fields.emplace_back("syncversion", version);
    return xmlReply(xmlRecord("lock", fields));
}

DevReply SyncApp::unlock(Call& call) {
    Account& account = call.account;
    bool released = account.holder.empty() || lapsed(account) || account.holder == call.clientId;
    if (released)
        account.holder.clear();
    return xmlReply(xmlRecord("unlock", {{"success", released ? "true" : "false"}}));
}

DevReply SyncApp::refreshLock(Call& call) {
    Account& account = call.account;
    if (holdsLock(account, call.clientId))
        return xmlReply(xmlRecord("lock", {{"success", "true"}}));
    std::string reason = "not locked";
    if (!account.holder.empty() && account.holder == call.clientId) {
        // A lapsed lock is gone for good: the client has to ask for it again at its next cycle.
        account.holder.clear();
        reason = "expired";
    } else if (!account.holder.empty() && !lapsed(account)) {
        reason = "locked by another client";
    }
    return xmlReply(xmlRecord("lock", {{"success", "false"}, {"reason", reason}}));
}

DevReply SyncApp::getSyncDelta(Call& call) {
    if (call.request.method != "POST")
        return commandReply(false, BAD_REQUEST, 405);
    const bool holder = holdsLock(call.account, call.clientId);
    if (!holder || (call.fault && call.fault->deltaFail)) {
        Message refusal("sync", "GETDELTAFAIL");
        refusal.getRow(DATA_ROW)["message"] = VariantField(holder ? "" : NOT_LOCKED);
        return messageReply(refusal);
    }
    Message in(call.request.body.data(), call.request.body.size());
    if (!in.isValid() || in.getCommand() != "GETSYNCDELTA")
        return commandReply(false, BAD_MESSAGE, 400);
    const std::string clientText = in.getRow(DATA_ROW).getField("RemoteStatus").getString();
    DataSyncStatusSet clientSet(clientText);
    if (!clientSet.isValid())
        return commandReply(false, BAD_STATUS, 400);

    Quillo::DataSyncManager manager;
    DataSyncRecordList delta = manager.getDeltaRecordSet(call.account.store, clientSet);

    Message out("sync", "GETSYNCDELTA");
    out.setRawData(payloadOf(delta));
    VariantRow& row = out.getRow(DATA_ROW);
    row["LocalStatus"] = VariantField(clientText);
    row["RemoteStatus"] = VariantField(call.account.store.getSyncStatusSet().toString());
    row["RemotePeer"] = VariantField(PEER);
    row["DOWNLOADBASEPATH"] = VariantField(DOWNLOAD_BASE);
    putVersion(row, call.fault);
    return messageReply(out);
}

DevReply SyncApp::beginTransaction(Call& call) {
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED, 409);
    call.account.checkedHeld.erase(call.clientId);

    // What this client has staged so far, each at the size it has reached, so that the client can
    // skip or resume it; then the files the server already holds, so that a client that sends a
    // file the server has (after a reset of its sync data, say) can skip the upload.
    DataSyncRecordList staged;
    const fs::path base = call.account.uploadsRoot(call.clientId);
    std::error_code ec;
    std::vector<std::string> paths;
    for (fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            paths.push_back(it->path().lexically_relative(base).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& relative : paths) {
        std::int64_t size = 0;
        const std::string local = base.string() + "/" + relative;
        if (!isSafeRecordPath(relative) || !isRegularFile(local, size))
            continue;
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->objId = Quillo::Util::createUUIDFromString(relative);
        record->type = SyncStoreRecord::TYPE_FILE;
        Quillo::Util::splitFolder(relative, record->name, record->parent);
        record->fullPath = relative;
        record->size = size;
        record->modified = modifiedOf(local);
        staged.push_back(record);
    }
    const std::set<std::string> listed(paths.begin(), paths.end());
    const std::set<std::string>& wholeOnly = call.account.wholeUploadOnly[call.clientId];
    std::map<std::string, SyncStoreRecordPtr> held;
    for (const auto& entry : call.account.store.getRecords()) {
        SyncStoreRecordPtr record = asServerRecord(entry.second);
        if (record && !record->isDeleted() && record->type == SyncStoreRecord::TYPE_FILE &&
            !listed.count(record->fullPath) && !wholeOnly.count(record->fullPath) &&
            isSafeRecordPath(record->fullPath))
            held[record->fullPath] = record;
    }
    // The store says what the server holds: each of its files was stored with its record, so no
    // file needs to be looked at here.
    for (const auto& entry : held) {
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->objId = entry.second->objId;
        record->type = SyncStoreRecord::TYPE_FILE;
        record->name = entry.second->name;
        record->parent = entry.second->parent;
        record->fullPath = entry.first;
        record->size = entry.second->size;
        record->modified = entry.second->modified;
        staged.push_back(record);
    }

    Message out("sync", "BEGINTRANSACTION");
    out.setRawData(payloadOf(staged));
    VariantRow& row = out.getRow(DATA_ROW);
    row["RemoteStatus"] = VariantField(call.account.store.getSyncStatusSet().toString());
    row["RemotePeer"] = VariantField(PEER);
    putVersion(row, call.fault);
    return messageReply(out);
}

namespace {

// One transaction's view of the account while its records are applied. A transaction is taken
// whole or not at all: the records it accepts wait beside the store until the end, and every
// change it makes to the files can be undone, so that a refusal leaves the account as it was and
// the answer says exactly what the server holds.
struct Transaction {
    Quillo::DataSyncStore& store;
    const DataSyncStatusSet& clientSet;
    std::string filesRoot;
    std::string uploadsRoot;
    std::string asideRoot; // what the transaction removed, until it is taken or undone
    std::int64_t quotaBytes;
    std::int64_t usedBytes;
    std::set<std::string>& heldCopies;
    std::set<std::string>& wholeUploadOnly;
    const DevDiskSpace& disk;

    std::unordered_map<Poco::UUID, SyncStoreRecordPtr, Quillo::UUIDHash> taken;
    std::vector<std::function<void()>> undo;
    std::vector<std::string> stagedToDrop;
    std::vector<fs::path> stagingToPrune;
    // Held copies turned down: that stays so whatever becomes of the transaction.
    std::set<std::string> turnedDown;
    const std::set<std::string> heldCopiesBefore = heldCopies;
    const std::set<std::string> wholeUploadOnlyBefore = wholeUploadOnly;
    std::size_t asideCount = 0;

    Transaction(Quillo::DataSyncStore& store_, const DataSyncStatusSet& clientSet_, std::string filesRoot_,
                std::string uploadsRoot_, std::string asideRoot_, std::int64_t quotaBytes_,
                std::int64_t usedBytes_, std::set<std::string>& heldCopies_,
                std::set<std::string>& wholeUploadOnly_, const DevDiskSpace& disk_)
        : store(store_), clientSet(clientSet_), filesRoot(std::move(filesRoot_)),
          uploadsRoot(std::move(uploadsRoot_)), asideRoot(std::move(asideRoot_)), quotaBytes(quotaBytes_),
          usedBytes(usedBytes_), heldCopies(heldCopies_), wholeUploadOnly(wholeUploadOnly_), disk(disk_) {}

    SyncStoreRecordPtr heldRecord(const Poco::UUID& id) const {
        auto it = taken.find(id);
        return it != taken.end() ? it->second : asServerRecord(store.getRecord(id));
    }

    // Moves what is at `local` out of the way; undone by moving it back.
    bool moveAside(const std::string& local) {
        std::error_code ec;
        fs::create_directories(asideRoot, ec);
        const std::string aside = asideRoot + "/" + std::to_string(asideCount++);
        ec.clear();
        fs::rename(local, aside, ec);
        if (ec)
            return false;
        undo.push_back([local, aside] {
            std::error_code ignored;
            fs::rename(aside, local, ignored);
        });
        return true;
    }

    // Makes the missing folders up to `folder`; undone by removing them again, deepest first.
    void makeFolders(const fs::path& folder, std::error_code& ec) {
        std::vector<fs::path> missing;
        for (fs::path at = folder;
             !at.empty() && at.string().size() > filesRoot.size() && !exists(at.string());
             at = at.parent_path())
            missing.push_back(at);
        fs::create_directories(folder, ec);
        if (!missing.empty())
            undo.push_back([missing] {
                std::error_code ignored;
                for (const fs::path& made : missing)
                    fs::remove(made, ignored);
            });
    }

    void setTime(const std::string& local, std::int64_t modified) {
        const std::int64_t before = modifiedOf(local);
        setModified(local, modified);
        undo.push_back([local, before] { setModified(local, before); });
    }

    // A copy of the held file stands for the client's file only when the record keeps the held
    // modification time: the size alone cannot tell an edit that kept the length, and taking the
    // copy then would drop the edit on the server and on every other client.
    bool heldCopyStandsFor(const SyncStoreRecord& record, const SyncStoreRecordPtr& held,
                           const std::string& staged) {
        if (!heldCopies.erase(record.fullPath))
            return true;
        if (held && !held->isDeleted() && held->modified == record.modified)
            return true;
        std::error_code ec;
        fs::remove(staged, ec);
        wholeUploadOnly.insert(record.fullPath);
        turnedDown.insert(record.fullPath);
        return false;
    }

    bool liveRecordBelow(const std::string& folder) const {
        for (const auto& entry : taken)
            if (!entry.second->isDeleted() && isBelow(entry.second->fullPath, folder))
                return true;
        for (const auto& entry : store.getRecords()) {
            if (taken.count(entry.first))
                continue;
            SyncStoreRecordPtr record = asServerRecord(entry.second);
            if (record && !record->isDeleted() && isBelow(record->fullPath, folder))
                return true;
        }
        return false;
    }

    // Makes room for an object of another kind at the same path: only what the store itself holds
    // under this object id may go, and a folder only when nothing live is left inside it.
    bool clearOtherKind(const std::string& local, const SyncStoreRecordPtr& held, bool wantFolder) {
        if (!exists(local))
            return true;
        const bool isFolder = isDirectory(local);
        if (isFolder == wantFolder)
            return true;
        if (!held || held->isDeleted() || held->isFolder() != isFolder)
            return false;
        if (isFolder && liveRecordBelow(held->fullPath))
            return false;
        return moveAside(local);
    }

    // A client's staging folder keeps only what still waits for a transaction: a file staged for
    // a path that is now a folder or gone would otherwise stay for good, and an emptied staging
    // folder would block a file staged under its name later.
    void dropStaged(const std::string& fullPath) {
        const std::string staged = uploadsRoot + "/" + fullPath;
        std::int64_t size = 0;
        std::error_code ec;
        if (isRegularFile(staged, size))
            fs::remove(staged, ec);
        pruneStaging(fs::path(staged).parent_path());
    }

    void pruneStaging(fs::path folder) const {
        const std::string root = uploadsRoot + "/";
        std::error_code ec;
        while (folder.string().compare(0, root.size(), root) == 0 && isDirectory(folder.string()) &&
               fs::is_empty(folder, ec) && !ec && fs::remove(folder, ec) && !ec)
            folder = folder.parent_path();
    }

    std::string applyTombstone(const SyncStoreRecord& record, const std::string& local) {
        if (isDirectory(local)) {
            if (liveRecordBelow(record.fullPath))
                return FOLDER_NOT_EMPTY;
            return moveAside(local) ? "" : CANNOT_STORE;
        }
        if (exists(local) && !moveAside(local))
            return CANNOT_STORE;
        return "";
    }

    std::string applyFolder(const SyncStoreRecord& record, const std::string& local,
                            const SyncStoreRecordPtr& held) {
        if (!clearOtherKind(local, held, true))
            return TYPE_CONFLICT;
        std::error_code ec;
        makeFolders(local, ec);
        if (ec || !isDirectory(local))
            return CANNOT_STORE;
        setTime(local, record.modified);
        return "";
    }

    std::string applyFile(const SyncStoreRecord& record, const std::string& local,
                          const SyncStoreRecordPtr& held) {
        const std::int64_t heldBytes =
            held && !held->isDeleted() && held->type == SyncStoreRecord::TYPE_FILE ? held->size : 0;
        const std::int64_t newUsed = usedBytes - heldBytes + record.size;
        if (quotaBytes >= 0 && record.size > heldBytes && newUsed > quotaBytes)
            return QUOTA_EXCEEDED;

        const std::string staged = uploadsRoot + "/" + record.fullPath;
        std::int64_t stagedSize = -1, storedSize = -1;
        if (isRegularFile(staged, stagedSize) && stagedSize == record.size) {
            if (!heldCopyStandsFor(record, held, staged))
                return NOT_UPLOADED;
            if (!clearOtherKind(local, held, false))
                return TYPE_CONFLICT;
            std::error_code ec;
            makeFolders(fs::path(local).parent_path(), ec);
            if (isRegularFile(local, storedSize) && !moveAside(local))
                return CANNOT_STORE;
            const std::int64_t stagedTime = modifiedOf(staged);
            ec.clear();
            fs::rename(staged, local, ec);
            if (ec)
                return DevDiskSpace::isLackOfSpace(ec.value()) ? DISK_FULL : CANNOT_STORE;
            undo.push_back([staged, local, stagedTime] {
                std::error_code ignored;
                fs::rename(local, staged, ignored);
                setModified(staged, stagedTime);
            });
            setModified(local, record.modified);
            wholeUploadOnly.erase(record.fullPath);
            stagingToPrune.push_back(fs::path(staged).parent_path());
        } else {
            // A record sent again after an earlier transaction stored it needs no new upload.
            const bool sameVersion = held && held->updatedPeer == record.updatedPeer &&
                                     held->updatedVersion == record.updatedVersion && !held->isDeleted();
            if (!sameVersion || !isRegularFile(local, storedSize) || storedSize != record.size)
                return disk.wasFull(staged) ? DISK_FULL : NOT_UPLOADED;
        }
        usedBytes = newUsed;
        return "";
    }

    // Empty text: accepted; otherwise the reason of the refusal.
    std::string apply(const SyncStoreRecordPtr& recordPtr) {
        const SyncStoreRecord& record = *recordPtr;
        if (record.objId.isNull() || record.updatedPeer.empty() || record.updatedVersion <= 0 ||
            (record.type != SyncStoreRecord::TYPE_FOLDER && record.type != SyncStoreRecord::TYPE_FILE))
            return BAD_RECORD;
        if (!isSafeRecordPath(record.fullPath))
            return BAD_PATH;
        SyncStoreRecordPtr held = heldRecord(record.objId);
        if (held) {
            const bool same = held->updatedPeer == record.updatedPeer;
            if (same && held->updatedVersion > record.updatedVersion)
                return STALE;
            // The server holds a change of this object that the client has not seen: taking the
            // client's record would silently drop it.
            if (!(same && held->updatedVersion == record.updatedVersion) &&
                !clientSet.knows(held->updatedPeer, held->updatedVersion))
                return CONFLICT;
        }
        const std::string local = filesRoot + "/" + record.fullPath;
        std::string reason;
        if (record.isDeleted())
            reason = applyTombstone(record, local);
        else if (record.isFolder())
            reason = applyFolder(record, local, held);
        else
            reason = applyFile(record, local, held);
        if (!reason.empty())
            return reason;
        if (record.isDeleted() || record.isFolder()) {
            stagedToDrop.push_back(record.fullPath);
            if (held && !held->isDeleted() && held->type == SyncStoreRecord::TYPE_FILE)
                usedBytes -= held->size;
        }
        taken[record.objId] = recordPtr;
        return "";
    }

    // Every record was accepted: the store takes them and what was put aside goes.
    void commit() {
        for (const auto& entry : taken)
            store.putRecord(entry.second);
        for (const std::string& path : stagedToDrop)
            dropStaged(path);
        for (const fs::path& folder : stagingToPrune)
            pruneStaging(folder);
        std::error_code ec;
        fs::remove_all(asideRoot, ec);
    }

    // Something was refused: the files go back to what they were, the store was never touched.
    void rollBack() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            (*it)();
        std::error_code ec;
        fs::remove_all(asideRoot, ec);
        heldCopies = heldCopiesBefore;
        wholeUploadOnly = wholeUploadOnlyBefore;
        for (const std::string& path : turnedDown) {
            heldCopies.erase(path);
            wholeUploadOnly.insert(path);
        }
    }
};

// Tombstones first and deepest first, so that a folder is emptied before it goes and deleted files
// free their quota for the new ones; then live records with folders before what they contain.
std::vector<std::size_t> applyOrder(const std::vector<SyncStoreRecordPtr>& records) {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const SyncStoreRecord& x = *records[a];
        const SyncStoreRecord& y = *records[b];
        if (x.isDeleted() != y.isDeleted())
            return x.isDeleted();
        return x.isDeleted() ? x.fullPath > y.fullPath : x.fullPath < y.fullPath;
    });
    return order;
}

std::int64_t usedBytesOf(const Quillo::DataSyncStore& store) {
    std::int64_t used = 0;
    for (const auto& entry : store.getRecords()) {
        SyncStoreRecordPtr record = asServerRecord(entry.second);
        if (record && !record->isDeleted() && record->type == SyncStoreRecord::TYPE_FILE)
            used += record->size;
    }
    return used;
}

} // namespace

DevReply SyncApp::endTransaction(Call& call) {
    if (call.request.method != "POST")
        return commandReply(false, BAD_REQUEST, 405);
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED);
    Message in(call.request.body.data(), call.request.body.size());
    if (!in.isValid() || in.getCommand() != "ENDTRANSACTION")
        return commandReply(false, BAD_MESSAGE);
    DataSyncStatusSet clientSet(in.getRow(DATA_ROW).getField("RemoteStatus").getString());
    if (!clientSet.isValid())
        return commandReply(false, BAD_STATUS);
    std::vector<SyncStoreRecordPtr> records;
    if (!readPayload(in, records))
        return commandReply(false, BAD_MESSAGE);

    Account& account = call.account;
    Quillo::DataSyncStore& store = account.store;
    Transaction transaction(store, clientSet, account.filesRoot(), account.uploadsRoot(call.clientId),
                            account.asideRoot(), m_quotaBytes, usedBytesOf(store),
                            account.heldCopies[call.clientId], account.wholeUploadOnly[call.clientId],
                            *m_disk);

    std::vector<std::pair<std::size_t, std::string>> refused;
    for (std::size_t index : applyOrder(records)) {
        const std::string reason = transaction.apply(records[index]);
        if (!reason.empty())
            refused.emplace_back(index, reason);
    }
    if (!refused.empty()) {
        // Nothing of it is kept, and the server's knowledge stays as it was: the client's next send
        // list holds the same records, none of which any other client has been given meanwhile.
        transaction.rollBack();
    } else {
        transaction.commit();
        // The server now knows what the client knows.
        DataSyncStatusSet known = store.getSyncStatusSet();
        known.merge(clientSet);
        store.setSyncStatusSet(known);
        if (!account.db.saveStore(store)) {
            // Reload from the database at the next request rather than serve what was not saved.
            account.ready = false;
            return commandReply(false, SERVER_ERROR);
        }
    }

    std::string document = "<reply>";
    if (refused.empty()) {
        document += xmlRecord("command", {{"result", "1"}, {"message", ""}});
    } else {
        std::string message = refused.front().second;
        for (const auto& entry : refused)
            if (entry.second == QUOTA_EXCEEDED)
                message = QUOTA_EXCEEDED;
        document += xmlRecord("command", {{"result", "0"}, {"message", message}});
        for (const auto& entry : refused)
            document += xmlRecord(
                "command",
                {{"result", "0"}, {"message", entry.second}, {"fullpath", records[entry.first]->fullPath}});
    }
    document += "</reply>";
    return xmlReply(document);
}

DevReply SyncApp::getCheckSum(Call& call) {
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED);
    const std::string download = param(call.request, "download");
    const std::string fullPath = param(call.request, "fullpath");
    std::int64_t start = 0, length = 0;
    const std::string startText = param(call.request, "start");
    if ((!startText.empty() && !parseCount(startText, start)) ||
        !parseCount(param(call.request, "length"), length))
        return commandReply(false, BAD_RANGE);

    std::string virtualPath;
    if (download == "1") {
        // Downloads are named by the download base path: only the account's synced files.
        virtualPath = fullPath;
        if (virtualPath.compare(0, 7, "/files/") != 0 && virtualPath.compare(0, 7, "\\files\\") != 0)
            return commandReply(false, BAD_PATH);
    } else if (download == "0") {
        virtualPath = "/uploads/" + call.clientId + "/" + fullPath;
    } else {
        return commandReply(false, BAD_REQUEST);
    }
    std::string local;
    if (!resolveVirtualPath(call.account.root, virtualPath, local))
        return commandReply(false, BAD_PATH);
    std::int64_t size = 0;
    bool held = false;
    if (!isRegularFile(local, size) && download == "0") {
        // Nothing staged: an upload's checksum is that of the file the server holds at that path,
        // which is how a client tells whether a file of the same size is the same file.
        if (!resolveVirtualPath(call.account.root, "/files/" + fullPath, local))
            return commandReply(false, BAD_PATH);
        held = true;
    }
    if (!isRegularFile(local, size))
        return commandReply(false, NO_FILE);
    std::string crc;
    if (!Quillo::Util::getFileCRC(local, crc, start, length))
        return commandReply(false, BAD_RANGE);
    if (held && start == 0 && length == size) {
        std::string recordPath = fullPath;
        std::replace(recordPath.begin(), recordPath.end(), '\\', '/');
        call.account.checkedHeld[call.clientId].insert(recordPath);
    }
    return commandReply(true, crc);
}

DevReply SyncApp::skipUpload(Call& call) {
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED);
    const std::string fullPath = param(call.request, "fullpath");
    std::int64_t size = 0;
    if (!parseCount(param(call.request, "size"), size))
        return commandReply(false, BAD_REQUEST);
    std::string staged, stored;
    if (!resolveVirtualPath(call.account.root, "/uploads/" + call.clientId + "/" + fullPath, staged) ||
        !resolveVirtualPath(call.account.root, "/files/" + fullPath, stored))
        return commandReply(false, BAD_PATH);

    std::int64_t stagedSize = -1, storedSize = -1;
    if (isRegularFile(staged, stagedSize) && stagedSize == size)
        return commandReply(true, "");
    std::string recordPath = fullPath;
    std::replace(recordPath.begin(), recordPath.end(), '\\', '/');
    if (call.account.wholeUploadOnly[call.clientId].count(recordPath) || !isRegularFile(stored, storedSize) ||
        storedSize != size)
        return commandReply(false, NO_FILE);
    // Staged by copy: the stored file stays as it is until the transaction ends.
    const std::int64_t room = m_disk->room();
    std::error_code ec;
    if (room >= 0 && room < storedSize)
        ec = std::make_error_code(std::errc::no_space_on_device);
    else
        fs::create_directories(fs::path(staged).parent_path(), ec);
    if (!ec)
        fs::copy_file(stored, staged, fs::copy_options::overwrite_existing, ec);
    m_disk->setFull(staged, ec && DevDiskSpace::isLackOfSpace(ec.value()));
    if (ec)
        return commandReply(false, CANNOT_STORE);
    setModified(staged, modifiedOf(stored));
    if (!call.account.checkedHeld[call.clientId].erase(recordPath))
        call.account.heldCopies[call.clientId].insert(recordPath);
    return commandReply(true, "");
}

std::unique_ptr<DevApp> createSyncApp(const DevServerOptions& options, std::shared_ptr<DevDiskSpace> disk) {
    return std::unique_ptr<DevApp>(new SyncApp(options, std::move(disk)));
}

} // namespace QuilloDev
