#pragma once

#include "basekit/Message.h"
#include "connector/KeyValue.h"
#include "devserver/DevServer.h"
#include "engine/EngineTiming.h"
#include "engine/FSWorker.h"
#include "store/FSSyncDB.h"
#include "store/FSSyncRecord.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuilloTest {

typedef TestSupport::TempDir TempFolder;

// Waits until `condition` holds, checking it every few milliseconds; false when `timeoutMs`
// passed first.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    return TestSupport::waitUntil(condition, std::chrono::milliseconds(timeoutMs));
}

// Whole-file helpers: writeFile creates missing parent folders, readFile throws for a missing file.
using TestSupport::fileExists;
using TestSupport::readFile;
using TestSupport::writeFile;

// Sync messages as the server sends them, for scripted replies.
std::string messageBytes(const Quillo::Message& message);
// A payload row whose fields "0", "1", ... hold the records' row form, in list order.
Quillo::RawDataPtr payloadOf(const Quillo::Sync::FSSyncRecordList& records);
// A record of a file (type 1) or folder (type 0) changed by `peer` in `version`.
Quillo::Sync::FSSyncRecordPtr makeRecord(const std::string& fullPath, std::int32_t type, std::int64_t size,
                                         const std::string& peer = "SYNCSERVER", std::int64_t version = 1);
// A devserver fault that answers the route with this body verbatim.
QuilloDev::DevFault replyWith(const std::string& body, const std::string& contentType = "text/xml");

// Captures what the named loggers write during a test (all levels down to trace). The loggers
// get their previous channel and level back when the capture goes. "" names the unnamed root
// logger; "root" is the logger of that name.
class LogCapture {
public:
    struct Line {
        std::string logger;
        Poco::Message::Priority priority;
        std::string text;
    };

    explicit LogCapture(const std::vector<std::string>& loggers = {"Sync", "root"});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    // Lines whose text is exactly `text`.
    int count(const std::string& text) const;
    bool has(const std::string& text) const { return count(text) > 0; }
    // Lines whose text begins with `prefix`.
    int countPrefix(const std::string& prefix) const;
    // The same, at error level only.
    int errorCount() const;
    // Waits for a line with exactly this text; false after `timeoutMs`.
    bool waitFor(const std::string& text, int timeoutMs = 10000) const;
    void clear();
    // All captured lines, one per row, for a failure message.
    std::string dump() const;

private:
    class Sink;
    struct Saved {
        std::string name;
        Poco::Channel::Ptr channel;
        int level;
    };
    Poco::AutoPtr<Sink> m_sink;
    std::vector<Saved> m_saved;
};

// One client of the test account: its own sync folder, data folder, database and identity, and
// the account settings as the runner builds them.
struct TestClient {
    std::string syncFolder;
    std::string dataFolder;
    std::string clientId;     // a UUID text ("hostname")
    std::string friendlyName; // "friendlyname"
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db;
    Quillo::KeyValueList accounts;

    std::string localPath(const std::string& relative) const { return syncFolder + "/" + relative; }
    void writeLocal(const std::string& relative, const std::string& content) const;
    std::string readLocal(const std::string& relative) const;
    bool localExists(const std::string& relative) const;

    // Records in the client's database as the folder scan would make them: a new file or folder
    // (or a change of a known one) takes the client's next version. Returns the stored record.
    Quillo::Sync::FSSyncRecordPtr addFileRecord(const std::string& fullPath, std::int64_t size);
    Quillo::Sync::FSSyncRecordPtr addFolderRecord(const std::string& fullPath);
    // Marks the record of that path deleted (a tombstone with the next version).
    Quillo::Sync::FSSyncRecordPtr deleteRecord(const std::string& fullPath);
};

// An account "alice"/"secret" on an in-process devserver (free port, temp storage, test controls
// on, short lock lapse) and a first client of it. Tests that need other server options override
// configureServer().
class EngineFixture : public ::testing::Test {
protected:
    static const char* const kProfile;  // "alice"
    static const char* const kPassword; // "secret"

    void SetUp() override;
    void TearDown() override;
    virtual void configureServer(QuilloDev::DevServerOptions& /*options*/) {}

    // A further client of the same account, with its own folders, database and client id.
    TestClient makeClient(const std::string& friendlyName);
    // The account settings for a client, as the runner builds them ("url", "profile", "password",
    // "sha1password", "remoteans", "hostname", "friendlyname", "os").
    Quillo::KeyValueList makeAccounts(const std::string& clientId, const std::string& friendlyName,
                                      const std::string& password = kPassword) const;

    // A worker of the client, left as start() leaves it once the login ran (connector made and
    // logged in, identity and accounts set, `connected` from the login), with no thread running.
    boost::shared_ptr<Quillo::Sync::FSWorker>
    makeWorker(TestClient& client,
               const Quillo::Sync::EngineTiming& timing = Quillo::Sync::EngineTiming::defaults());
    boost::shared_ptr<Quillo::Sync::FSWorker>
    makeWorker(const Quillo::Sync::EngineTiming& timing = Quillo::Sync::EngineTiming::defaults()) {
        return makeWorker(client, timing);
    }

    // The account's synced files on the server, and a client's staged uploads there.
    std::string serverPath(const std::string& relative) const;
    std::string stagedPath(const TestClient& owner, const std::string& relative) const;
    void writeServer(const std::string& relative, const std::string& content) const;
    std::string readServer(const std::string& relative) const;
    bool serverExists(const std::string& relative) const;
    // Puts a file where an upload of `owner` would have left it before its transaction ends.
    void stageUpload(const TestClient& owner, const std::string& relative, const std::string& content) const;

    std::unique_ptr<TempFolder> temp;
    QuilloDev::DevServerOptions serverOptions;
    std::unique_ptr<QuilloDev::DevServer> server;

    TestClient client; // the first client; the members below are its parts, for short
    std::string syncFolder;
    std::string dataFolder;
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db;
    Quillo::KeyValueList accounts;
    std::string clientId;
    std::string friendlyName;

private:
    int m_clients = 0;
};

// The fixture's first client with its worker made and logged in, and the named loggers captured.
class ConnectedWorkerFixture : public EngineFixture {
protected:
    explicit ConnectedWorkerFixture(const std::vector<std::string>& loggers = {"Sync", "root"})
        : m_loggers(loggers) {}

    // A fixture that prepares more calls this first and stops on HasFatalFailure().
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<LogCapture> log;
    boost::shared_ptr<Quillo::Sync::FSWorker> worker;

private:
    std::vector<std::string> m_loggers;
};

} // namespace QuilloTest
