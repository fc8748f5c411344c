/*
 * Builds the harness for sync-engine tests. Free helpers shape server messages, payload rows and
 * records. LogCapture redirects named Poco loggers into one in-memory sink. TestClient edits a
 * client's files and database. EngineFixture starts an in-process devserver with one account, then
 * makes the first client, whose account settings read the server's base URL.
 * ConnectedWorkerFixture layers a log capture and a logged-in worker on top and tears them down in
 * reverse order. Each further client gets its own numbered folder under the same temp tree as the
 * server storage.
 */
#include "EngineFixture.h"

#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "engine/AttributeManager.h"
#include "engine/SyncFolderMarker.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace QuilloTest {

using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSSyncRecordPtr;

// ---------------------------------------------------------------------------------------------

std::string messageBytes(const Quillo::Message& message) {
    Quillo::RawDataPtr bytes = message.flatten();
    // A null result from flatten yields an empty string instead of a dereference.
    return bytes ? bytes->toString() : std::string();
}

Quillo::RawDataPtr payloadOf(const Quillo::Sync::FSSyncRecordList& records) {
    // Each record becomes a field named by its index, so three records give fields "0", "1" and
    // "2".
    Quillo::VariantRow row;
    for (std::size_t i = 0; i < records.size(); ++i)
        row[std::to_string(i)] = Quillo::VariantField(records[i]->toRawData());
    // The buffer is sized from the finished row, so write fills it exactly.
    Quillo::RawDataPtr bytes(new Quillo::RawData(row.getSize()));
    row.write(*bytes);
    return bytes;
}

FSSyncRecordPtr makeRecord(const std::string& fullPath, std::int32_t type, std::int64_t size,
                           const std::string& peer, std::int64_t version) {
    std::string name, parent;
    // Splits the path into its last component and the folder above it.
    Quillo::Util::splitFolder(fullPath, name, parent);
    // The object id comes from the path, so a given path always maps to the same id that
    // changeStore looks up. The same version and peer serve as both the created and the updated
    // pair.
    Quillo::DataSyncRecord base(Quillo::Util::createUUIDFromString(fullPath), version, peer, version, peer,
                                0);
    return FSSyncRecordPtr(new FSSyncRecord(base, type, name, parent, fullPath, size, 0, "", "", peer));
}

QuilloDev::DevFault replyWith(const std::string& body, const std::string& contentType) {
    QuilloDev::DevFault fault;
    // The devserver reads the replacement from the keys "body" and "type".
    fault.replaceBody["body"] = body;
    fault.replaceBody["type"] = contentType;
    return fault;
}

// ---------------------------------------------------------------------------------------------

class LogCapture::Sink : public Poco::Channel {
public:
    // Lines are appended under the mutex. Waiters are notified only after the lock is released, so
    // a woken waiter can take it at once.
    void log(const Poco::Message& message) override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back(Line{message.getSource(), message.getPriority(), message.getText()});
        }
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Line> lines;
};

// One sink serves every named logger, so lines from all of them land in a single ordered list.
LogCapture::LogCapture(const std::vector<std::string>& loggers) : m_sink(new Sink) {
    for (const std::string& name : loggers) {
        Poco::Logger& logger = Poco::Logger::get(name);
        // The previous channel and level are kept before the sink replaces them, so the destructor
        // can put them back.
        m_saved.push_back(Saved{name, logger.getChannel(), logger.getLevel()});
        logger.setChannel(m_sink);
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }
}

LogCapture::~LogCapture() {
    // Restores each logger in the order it was saved, after which the sink receives nothing more
    // from it.
    for (const Saved& saved : m_saved) {
        Poco::Logger& logger = Poco::Logger::get(saved.name);
        logger.setChannel(saved.channel);
        logger.setLevel(saved.level);
    }
}

// Returns a copy made under the lock, so the counting helpers iterate one snapshot without holding
// the mutex.
std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    return m_sink->lines;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const Line& line : lines())
        result.push_back(line.text);
    return result;
}

int LogCapture::count(const std::string& text) const {
    int n = 0;
    for (const Line& line : lines())
        n += line.text == text ? 1 : 0;
    return n;
}

int LogCapture::countPrefix(const std::string& prefix) const {
    int n = 0;
    for (const Line& line : lines())
        n += line.text.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

int LogCapture::errorCount() const {
    int n = 0;
    // Poco gives more severe levels lower numbers, so this counts error, critical and fatal lines.
    for (const Line& line : lines())
        n += line.priority <= Poco::Message::PRIO_ERROR ? 1 : 0;
    return n;
}

bool LogCapture::waitFor(const std::string& text, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(m_sink->mutex);
    // The predicate rescans the whole list on every wake, so a line logged before the call also
    // satisfies it. At the deadline the predicate's own result is returned.
    return m_sink->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Line& line : m_sink->lines)
            if (line.text == text)
                return true;
        return false;
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    // Only drops captured lines; the loggers stay routed to the sink.
    m_sink->lines.clear();
}

std::string LogCapture::dump() const {
    std::string result;
    for (const Line& line : lines())
        result += "[" + line.logger + "] " + line.text + "\n";
    return result;
}

// ---------------------------------------------------------------------------------------------

void TestClient::writeLocal(const std::string& relative, const std::string& content) const {
    writeFile(localPath(relative), content);
    // A scan trusts only times some seconds old: the file looks written a minute ago.
    const Poco::Timestamp aMinuteAgo = Poco::Timestamp() - 60 * Poco::Timespan::SECONDS;
    // The time is set after the write, since writing the content would reset it to now.
    Quillo::Sync::AttributeManager::setModifiedTime(localPath(relative), aMinuteAgo.utcTime());
}

std::string TestClient::readLocal(const std::string& relative) const {
    return readFile(localPath(relative));
}

bool TestClient::localExists(const std::string& relative) const {
    return fileExists(localPath(relative));
}

namespace {

// Loads the client's store, lets `change` make one local change, saves the store, and returns
// the record of that path as the database now holds it.
FSSyncRecordPtr
changeStore(TestClient& client, const std::string& fullPath,
            const std::function<bool(Quillo::DataSyncStore&, const Quillo::DataSyncRecordPtr&)>& change,
            const std::function<FSSyncRecordPtr(const Quillo::DataSyncRecordPtr&)>& make) {
    Quillo::DataSyncStore store;
    client.db->loadDataStore(client.clientId, store);
    // The lookup uses the path-derived id; held is null when the store has no record for the path.
    Quillo::DataSyncRecordPtr held = store.getRecord(Quillo::Util::createUUIDFromString(fullPath));
    FSSyncRecordPtr record = make(held);
    if (!change(store, record))
        throw std::runtime_error("cannot change the store for " + fullPath);
    std::uint32_t count = 0;
    if (!client.db->saveDataStore(store, count))
        throw std::runtime_error("cannot save the store for " + fullPath);
    // Reads the record back from the database, so the caller sees the versions the save assigned
    // rather than the ones built here.
    return client.db->getRecordByPath(fullPath);
}

FSSyncRecordPtr putRecord(TestClient& client, const std::string& fullPath, std::int32_t type,
                          std::int64_t size) {
    return changeStore(
        client, fullPath,
        [](Quillo::DataSyncStore& store, const Quillo::DataSyncRecordPtr& record) {
            // A record already in the store is updated; otherwise it is added as new.
            return store.getRecord(record->objId) ? store.updateRecord(record) : store.addNewRecord(record);
        },
        [&](const Quillo::DataSyncRecordPtr& held) {
            std::string name, parent;
            Quillo::Util::splitFolder(fullPath, name, parent);
            FSSyncRecordPtr record(new FSSyncRecord(Quillo::Util::createUUIDFromString(fullPath), type, name,
                                                    parent, fullPath, size, 0, "", "", client.friendlyName));
            // Carries over the created and updated version and peer the store already holds. A
            // path with no record has nothing to copy.
            if (held) {
                record->updatedVersion = held->updatedVersion;
                record->updatedPeer = held->updatedPeer;
                record->createdVersion = held->createdVersion;
                record->createdPeer = held->createdPeer;
            }
            return record;
        });
}

} // namespace

FSSyncRecordPtr TestClient::addFileRecord(const std::string& fullPath, std::int64_t size) {
    // Type 1 marks a file.
    return putRecord(*this, fullPath, 1, size);
}

FSSyncRecordPtr TestClient::addFolderRecord(const std::string& fullPath) {
    // Type 0 marks a folder, with size 0.
    return putRecord(*this, fullPath, 0, 0);
}

FSSyncRecordPtr TestClient::deleteRecord(const std::string& fullPath) {
    return changeStore(
        *this, fullPath,
        [](Quillo::DataSyncStore& store, const Quillo::DataSyncRecordPtr& record) {
            return store.deleteRecord(record);
        },
        [&](const Quillo::DataSyncRecordPtr& held) {
            FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(held);
            // Throws when the path has no record, or one that is not a file-system record, before
            // the store is touched.
            if (!record)
                throw std::runtime_error("no record to delete for " + fullPath);
            // Hands the store a copy rather than the object it already holds.
            return FSSyncRecordPtr(new FSSyncRecord(*record));
        });
}

// ---------------------------------------------------------------------------------------------

const char* const EngineFixture::kProfile = "alice";
const char* const EngineFixture::kPassword = "secret";

void EngineFixture::SetUp() {
    temp.reset(new TempFolder("engine"));
    serverOptions = QuilloDev::DevServerOptions();
    // Port 0 lets the server take any free port; makeAccounts later reads the actual URL from the
    // server.
    serverOptions.port = 0;
    serverOptions.storage = temp->path() + "/server";
    QuilloDev::DevAccount account;
    account.profile = kProfile;
    account.password = kPassword;
    serverOptions.accounts.push_back(account);
    serverOptions.mainProfile = kProfile;
    serverOptions.enableFaults = true;
    serverOptions.lockLapseSeconds = 5;
    // Subclass overrides run before the server is built, so their options take effect at start.
    configureServer(serverOptions);
    server.reset(new QuilloDev::DevServer(serverOptions));
    server->start();

    // The server must already be running, because makeClient builds account settings from its base
    // URL.
    client = makeClient("Test PC");
    syncFolder = client.syncFolder;
    dataFolder = client.dataFolder;
    db = client.db;
    accounts = client.accounts;
    clientId = client.clientId;
    friendlyName = client.friendlyName;
}

void EngineFixture::TearDown() {
    // The server stops first, then the client database closes; the temp folder holding both is
    // removed last.
    if (server)
        server->stop();
    server.reset();
    if (client.db)
        client.db->closeDB();
    db.reset();
    // Replacing the client drops its database pointer along with its other fields.
    client = TestClient();
    temp.reset();
}

Quillo::KeyValueList EngineFixture::makeAccounts(const std::string& id, const std::string& friendly,
                                                 const std::string& password) const {
    Quillo::KeyValueMap map(new std::map<std::string, std::string>);
    (*map)["url"] = server->baseUrl();
    (*map)["profile"] = kProfile;
    (*map)["password"] = password;
    (*map)["sha1password"] = Quillo::Util::getSHA1Hash(password);
    (*map)["remoteans"] = "";
    (*map)["hostname"] = id;
    (*map)["friendlyname"] = friendly;
    (*map)["os"] = serverOptions.osTag;
    return Quillo::KeyValueList{map};
}

TestClient EngineFixture::makeClient(const std::string& friendly) {
    TestClient result;
    // The counter is bumped first, so the first client lives in "client1" and the second in
    // "client2".
    const std::string root = temp->path() + "/client" + std::to_string(++m_clients);
    result.syncFolder = root + "/QuilloSync";
    result.dataFolder = root + "/data";
    Poco::File(result.dataFolder).createDirectories();
    // As the client's first start leaves it.
    Quillo::Sync::SyncFolderMarker::write(result.syncFolder);
    // A random UUID serves as the client id and as the "hostname" setting.
    result.clientId = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    result.friendlyName = friendly;
    result.db.reset(new Quillo::Sync::FSSyncDB);
    // A database that fails to open throws, which aborts SetUp for the first client.
    if (!result.db->openDB(result.dataFolder + "/syncclient.db", ""))
        throw std::runtime_error("cannot open the client database in " + result.dataFolder);
    result.accounts = makeAccounts(result.clientId, friendly);
    return result;
}

boost::shared_ptr<Quillo::Sync::FSWorker>
EngineFixture::makeWorker(TestClient& owner, const Quillo::Sync::EngineTiming& timing) {
    boost::shared_ptr<Quillo::Sync::FSWorker> worker(
        new Quillo::Sync::FSWorker(owner.syncFolder, owner.dataFolder, owner.db, timing));
    worker->accounts = owner.accounts;
    worker->clientId = owner.clientId;
    worker->friendlyName = owner.friendlyName;
    worker->deltaFetched = false;
    worker->firstScanPending = true;
    worker->notifications.embeddedMode(false);
    worker->connector.reset(new Quillo::QuilloConnector(worker->accounts));
    worker->connector->Authenticate();
    // connected mirrors the login result; ConnectedWorkerFixture asserts on it.
    worker->connected = worker->connector->isAuthenticated();
    return worker;
}

std::string EngineFixture::serverPath(const std::string& relative) const {
    return server->filesRoot(kProfile) + "/" + relative;
}

std::string EngineFixture::stagedPath(const TestClient& owner, const std::string& relative) const {
    Poco::Path files(server->filesRoot(kProfile));
    // Marking the path as a folder makes parent() return the enclosing folder with a trailing
    // separator, hence "uploads/" below has no leading slash. For example, a root
    // "/t/server/alice/files" gives "/t/server/alice/uploads/<clientId>/a.txt".
    files.makeDirectory();
    return files.parent().toString() + "uploads/" + owner.clientId + "/" + relative;
}

void EngineFixture::writeServer(const std::string& relative, const std::string& content) const {
    writeFile(serverPath(relative), content);
}

std::string EngineFixture::readServer(const std::string& relative) const {
    return readFile(serverPath(relative));
}

bool EngineFixture::serverExists(const std::string& relative) const {
    return fileExists(serverPath(relative));
}

void EngineFixture::stageUpload(const TestClient& owner, const std::string& relative,
                                const std::string& content) const {
    writeFile(stagedPath(owner, relative), content);
}

// ---------------------------------------------------------------------------------------------

void ConnectedWorkerFixture::SetUp() {
    EngineFixture::SetUp();
    // The capture is attached before the worker exists, so its login lines are recorded.
    log.reset(new LogCapture(m_loggers));
    worker = makeWorker();
    // A failed login returns from SetUp at this point; subclass SetUp code must check
    // HasFatalFailure before continuing.
    ASSERT_TRUE(worker->connected);
}

void ConnectedWorkerFixture::TearDown() {
    // The worker is released while the server and database it uses still exist, and before its
    // loggers are restored.
    worker.reset();
    log.reset();
    EngineFixture::TearDown();
}

} // namespace QuilloTest
