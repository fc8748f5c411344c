#pragma once

// End-to-end harness: an in-process devserver, in-process clients (each an FSWorker with its own
// sync folder, data folder, database and client id, on a shortened schedule), helpers to change
// the sync folders, and tree comparisons that include the server's storage.

#include "connector/KeyValue.h"
#include "devserver/DevServer.h"
#include "engine/EngineTiming.h"
#include "engine/FSWorker.h"
#include "store/FSSyncDB.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace E2E {

typedef TestSupport::TempDir TempFolder;

// A folder's contents by relative path ("/" separators): a file maps to its content, a folder to
// the mark kFolder.
typedef std::map<std::string, std::string> Tree;
extern const char* const kFolder;
// The client's marker of its sync folder is left out.
Tree snapshot(const std::string& root);
std::string describe(const Tree& tree);
// The tree with every path that starts with `prefix` left out (for example a conflict copy).
Tree without(const Tree& tree, const std::function<bool(const std::string&)>& drop);

// Waits until `condition` holds; false when the deadline passed first. Conditions here often walk
// whole trees, so they are checked less often than elsewhere.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    return TestSupport::waitUntil(condition, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
}

// writeFile creates missing parent folders; readFile throws for a missing file.
using TestSupport::readFile;
using TestSupport::writeFile;
// True when anything is at the path, a dangling link too.
bool exists(const std::string& path);
// Environment a test needs for the Secret Service: true when a session bus is there.
bool haveDesktopSession();

// Keeps the engine's log lines in memory (all loggers, every level) so that a failing scenario
// can show what the clients did.
class LogTail {
public:
    LogTail();
    ~LogTail();
    std::string last(std::size_t lines) const;
    int count(const std::string& fragment) const;

private:
    class Sink;
    Poco::AutoPtr<Sink> m_sink;
};

// One client: as the runner makes it (database, identity, account settings), with the worker
// started on the harness's schedule.
struct Client {
    std::string name; // friendly name
    std::string syncFolder;
    std::string dataFolder;
    std::string clientId;
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db;
    Quillo::KeyValueList accounts;
    boost::shared_ptr<Quillo::Sync::FSWorker> worker;

    std::string path(const std::string& relative) const { return syncFolder + "/" + relative; }
};

class Harness : public ::testing::Test {
protected:
    static const char* const kProfile;  // "alice"
    static const char* const kPassword; // "secret"

    void SetUp() override;
    void TearDown() override;

    // A client of the account with its own folders; not started.
    Client& addClient(const std::string& name);
    void start(Client& client);
    void stop(Client& client);
    void startAll();

    // Tells a running client to look for changes (what the tray's "sync now" does).
    void poke(Client& client);
    // Changes in a client's sync folder (parents made as needed); its folder watcher finds them.
    void write(Client& client, const std::string& relative, const std::string& content);
    void makeFolder(Client& client, const std::string& relative);
    void remove(Client& client, const std::string& relative);
    void rename(Client& client, const std::string& from, const std::string& to);

    Tree tree(const Client& client) const { return snapshot(client.syncFolder); }
    Tree serverTree() const { return snapshot(server->filesRoot(kProfile)); }
    // The files the server still holds staged for a later transaction, by path below the account's
    // uploads folder. Once the clients agree, none may be left.
    std::vector<std::string> stagedFiles() const;

    // Waits until every client's sync folder and the server's storage hold exactly `expected`, with
    // no upload left staged, then lets every running client run two more cycles and checks that
    // nothing moved.
    ::testing::AssertionResult converge(const Tree& expected, int timeoutMs = 60000);
    // The same when the exact outcome has generated names (conflict copies): waits until all
    // trees are equal to each other and `accept` takes them; `result` gets the common tree.
    ::testing::AssertionResult convergeSame(const std::function<bool(const Tree&)>& accept, Tree& result,
                                            int timeoutMs = 60000);
    // waitUntil; the clients find changes through their own folder watchers.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs);
    // Waits until each running client has started `cycles` more cycles (lock requests).
    bool runCycles(int cycles, int timeoutMs = 60000);

    std::string failureReport() const;

    std::unique_ptr<TempFolder> temp;
    QuilloDev::DevServerOptions serverOptions;
    std::unique_ptr<QuilloDev::DevServer> server;
    std::vector<std::unique_ptr<Client>> clients;
    Quillo::Sync::EngineTiming timing;
    std::unique_ptr<LogTail> log;

private:
    bool allEqual(const Tree& expected) const;
    int runningClients() const;
};

// Two clients of the account, "laptop" and "desktop", added but not started.
class TwoClients : public Harness {
protected:
    void SetUp() override;
    // Both clients running and holding `initial` everywhere.
    void startWith(const Tree& initial);

    Client* laptop = nullptr;
    Client* desktop = nullptr;
};

// Whether a path names a conflict copy.
inline bool isConflictCopy(const std::string& path) {
    return path.find("(Conflict_") != std::string::npos;
}

} // namespace E2E
