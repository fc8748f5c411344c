/*
 * Builds the in-process end-to-end harness. snapshot walks a folder into a Tree of relative path
 * to file content or kFolder. LogTail keeps recent Poco log lines in a bounded, mutex-guarded
 * queue. Harness starts a dev server in a temp folder, then adds clients that each get their own
 * folders, database, identity and FSWorker. Tests change sync folders, then converge or
 * convergeSame poll snapshots of every client and the server's storage until they match. They then
 * wait for two more lock requests per running client and check again, reporting every tree and the
 * last log lines on failure.
 */
#include "Harness.h"

#include "basekit/Util.h"
#include "engine/FSMonitor.h"
#include "engine/SyncFolderMarker.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/UUIDGenerator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

namespace E2E {

// Trees hold this as string text, so every check compares content rather than the pointer.
const char* const kFolder = "<folder>";

namespace {

// An empty relative means the root itself; paths below are joined with "/". A missing folder adds
// nothing, so a root that does not exist snapshots as an empty tree.
void walk(const std::string& root, const std::string& relative, Tree& tree) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    Poco::File dir(folder);
    if (!dir.exists())
        return;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        // The client's own marker of its sync folder is never synced.
        if (relative.empty() && it.name() == Quillo::Sync::SyncFolderMarker::kName)
            continue;
        const std::string child = relative.empty() ? it.name() : relative + "/" + it.name();
        // lstat does not follow links, so a symbolic link, dangling or not, falls to the
        // "<special>" branch instead of being read or descended into.
        struct stat info;
        if (lstat(it.path().toString().c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            // The folder is recorded before descending, so empty folders still appear in the tree.
            tree[child] = kFolder;
            walk(root, child, tree);
        } else if (S_ISREG(info.st_mode)) {
            try {
                // readFile throws when the file vanished or cannot be read; the placeholder keeps
                // the entry, so the tree still differs from any expected content and a polling
                // caller tries again.
                tree[child] = readFile(it.path().toString());
            } catch (...) {
                tree[child] = "<unreadable>";
            }
        } else {
            tree[child] = "<special>";
        }
    }
}

} // namespace

Tree snapshot(const std::string& root) {
    Tree tree;
    // The partial tree plus the "<changing>" key cannot equal an expected tree, so a walk that
    // raced with the engine only fails this poll.
    try {
        walk(root, "", tree);
    } catch (...) {
        // A file vanished under the walk: the caller compares again.
        tree["<changing>"] = "";
    }
    return tree;
}

// Example: {"a": "hi", "d": kFolder} gives "{", then "\n  a: \"hi\"", then "\n  d: (folder)", then
// "\n}". An empty tree gives "{}", and content over 40 bytes is shown only by its length.
std::string describe(const Tree& tree) {
    std::ostringstream out;
    out << "{";
    for (const auto& entry : tree) {
        out << "\n  " << entry.first << ": ";
        if (entry.second == kFolder)
            out << "(folder)";
        else if (entry.second.size() <= 40)
            out << '"' << entry.second << '"';
        else
            out << entry.second.size() << " bytes";
    }
    out << (tree.empty() ? "}" : "\n}");
    return out.str();
}

// drop sees only the path; entries it rejects are copied unchanged.
Tree without(const Tree& tree, const std::function<bool(const std::string&)>& drop) {
    Tree result;
    for (const auto& entry : tree)
        if (!drop(entry.first))
            result.insert(entry);
    return result;
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Either a non-empty bus address or QUILLO_IN_DESKTOP set to exactly "1" counts.
bool haveDesktopSession() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* desktop = std::getenv("QUILLO_IN_DESKTOP");
    return (bus && *bus) || (desktop && std::string(desktop) == "1");
}

// ---------------------------------------------------------------------------------------------

class LogTail::Sink : public Poco::Channel {
public:
    // Filtering compares the whole message text, so a routine phrase inside a longer line is still
    // kept; the lock is taken only after that check. Past 4000 lines the oldest is dropped.
    void log(const Poco::Message& message) override {
        // The lines every idle cycle writes would push out the ones that explain a failure.
        static const std::set<std::string> routine{"doLock",
                                                   "doUnlock",
                                                   "doGetSyncDelta",
                                                   "run",
                                                   "Ending RefreshLockActivity ",
                                                   "FS Need to Download : 0",
                                                   "FS Need to Update : 0"};
        if (routine.count(message.getText()))
            return;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back("[" + message.getSource() + "] " + message.getText());
        if (lines.size() > 4000)
            lines.pop_front();
    }
    // Guards lines between the engine's logging threads and readers calling last and count.
    mutable std::mutex mutex;
    std::deque<std::string> lines;
};

// The root channel and the "" prefix, which matches every existing logger, both point at the
// reference-counted sink, and every logger is set to trace.
LogTail::LogTail() : m_sink(new Sink) {
    Poco::Logger::root().setChannel(m_sink);
    Poco::Logger::setChannel("", m_sink);
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
}

LogTail::~LogTail() {
    // Detaches the sink from all loggers and drops back to the information level, so later tests
    // do not log into a freed tail.
    Poco::Logger::setChannel("", nullptr);
    Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
}

std::string LogTail::last(std::size_t count) const {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    std::string result;
    // Example: with 4000 lines and count 60, copying starts at index 3940; with fewer lines than
    // count, all are returned.
    std::size_t from = m_sink->lines.size() > count ? m_sink->lines.size() - count : 0;
    for (std::size_t i = from; i < m_sink->lines.size(); ++i)
        result += m_sink->lines[i] + "\n";
    return result;
}

int LogTail::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> guard(m_sink->mutex);
    int n = 0;
    // Counts lines containing the fragment, not occurrences, so a line with it twice adds one.
    for (const std::string& line : m_sink->lines)
        n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------

const char* const Harness::kProfile = "alice";
const char* const Harness::kPassword = "secret";

void Harness::SetUp() {
    // The log tail comes first so the server's start-up lines are captured, and temp before the
    // server because its storage lives inside it.
    log.reset(new LogTail);
    temp.reset(new TempFolder("e2e-run"));
    // One engine second is 20 ms: queue waits of 100 ms, quick cycles within 0.6 s, full cycles
    // every 2.4 s, lock refreshes every 1.2 s.
    timing.secondUs = 20000;
    // A fresh options object each test, with one account that is also the main profile, faults
    // enabled and a 30-second lock lapse.
    serverOptions = QuilloDev::DevServerOptions();
    serverOptions.storage = temp->path() + "/server";
    QuilloDev::DevAccount account;
    account.profile = kProfile;
    account.password = kPassword;
    serverOptions.accounts.push_back(account);
    serverOptions.mainProfile = kProfile;
    serverOptions.enableFaults = true;
    serverOptions.lockLapseSeconds = 30;
    server.reset(new QuilloDev::DevServer(serverOptions));
    server->start();
}

void Harness::TearDown() {
    // Every worker is stopped before any database is closed, so no worker still uses a closed
    // database.
    for (auto& client : clients)
        stop(*client);
    for (auto& client : clients)
        if (client->db)
            client->db->closeDB();
    clients.clear();
    // The server stops before the temp folder that holds its storage is removed.
    if (server)
        server->stop();
    server.reset();
    temp.reset();
    log.reset();
}

Client& Harness::addClient(const std::string& name) {
    std::unique_ptr<Client> client(new Client);
    // Folders are numbered by order of addition: the first client gets client1, the second
    // client2.
    const std::string root = temp->path() + "/client" + std::to_string(clients.size() + 1);
    client->name = name;
    client->syncFolder = root + "/QuilloSync";
    client->dataFolder = root + "/data";
    Poco::File(client->syncFolder).createDirectories();
    Poco::File(client->dataFolder).createDirectories();
    // A fresh random id per client, sent as its hostname, so the server sees each client as a
    // different machine.
    client->clientId = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    client->db.reset(new Quillo::Sync::FSSyncDB);
    if (!client->db->openDB(client->dataFolder + "/syncclient.db", ""))
        throw std::runtime_error("cannot open the database in " + client->dataFolder);
    Quillo::KeyValueMap map(new std::map<std::string, std::string>);
    (*map)["url"] = server->baseUrl();
    (*map)["profile"] = kProfile;
    (*map)["password"] = kPassword;
    (*map)["sha1password"] = Quillo::Util::getSHA1Hash(kPassword);
    (*map)["remoteans"] = "";
    (*map)["hostname"] = client->clientId;
    (*map)["friendlyname"] = name;
    (*map)["os"] = serverOptions.osTag;
    client->accounts = Quillo::KeyValueList{map};
    clients.push_back(std::move(client));
    // The Client lives behind a unique_ptr, so this reference stays valid when later clients grow
    // the vector.
    return *clients.back();
}

void Harness::start(Client& client) {
    // Stopping first makes start a restart for an already running client; the new worker shares
    // the client's database and the harness timing.
    stop(client);
    client.worker.reset(new Quillo::Sync::FSWorker(client.syncFolder, client.dataFolder, client.db, timing));
    if (!client.worker->start(client.accounts))
        throw std::runtime_error("the worker of " + client.name + " did not start");
}

void Harness::poke(Client& client) {
    // Does nothing for a client that is stopped or was never started.
    if (client.worker && client.worker->isRunning())
        client.worker->checkForChanges();
}

void Harness::stop(Client& client) {
    if (!client.worker)
        return;
    client.worker->stop();
    client.worker.reset();
}

void Harness::startAll() {
    for (auto& client : clients)
        start(*client);
}

void Harness::write(Client& client, const std::string& relative, const std::string& content) {
    writeFile(client.path(relative), content);
}

void Harness::makeFolder(Client& client, const std::string& relative) {
    Poco::File(client.path(relative)).createDirectories();
}

void Harness::remove(Client& client, const std::string& relative) {
    // Removes folders with their contents.
    Poco::File(client.path(relative)).remove(true);
}

void Harness::rename(Client& client, const std::string& from, const std::string& to) {
    // std::rename moves in one step, so the watcher sees a rename rather than a delete and a
    // create.
    if (std::rename(client.path(from).c_str(), client.path(to).c_str()) != 0)
        throw std::runtime_error("cannot rename " + from + " to " + to);
}

int Harness::runningClients() const {
    int n = 0;
    for (const auto& client : clients)
        n += client->worker && client->worker->isRunning() ? 1 : 0;
    return n;
}

bool Harness::waitFor(const std::function<bool()>& condition, int timeoutMs) {
    // Each client's own folder watcher finds the changes, also the client's own writes (a
    // conflict copy, a moved-in download); nothing is announced from here.
    return waitUntil(condition, timeoutMs);
}

bool Harness::runCycles(int cycles, int timeoutMs) {
    // The target is the current total plus cycles per running client. Example: two running clients
    // and cycles 2 add 4 lock requests. With no client running the target is already met.
    const int target = server->requestCount("/app/sync/lock") + cycles * runningClients();
    return waitFor([&] { return server->requestCount("/app/sync/lock") >= target; }, timeoutMs);
}

std::vector<std::string> Harness::stagedFiles() const {
    std::vector<std::string> staged;
    // Example: a files root of /s/alice/files gives /s/alice/uploads; Path::parent keeps the
    // trailing separator, so plain concatenation works.
    const std::string uploads = Poco::Path(server->filesRoot(kProfile)).parent().toString() + "uploads";
    for (const auto& entry : snapshot(uploads))
        if (entry.second != kFolder)
            staged.push_back(entry.first);
    return staged;
}

bool Harness::allEqual(const Tree& expected) const {
    // The server and staging are checked first, so client folders are walked only when those
    // already match.
    if (serverTree() != expected || !stagedFiles().empty())
        return false;
    for (const auto& client : clients)
        if (tree(*client) != expected)
            return false;
    return true;
}

std::string Harness::failureReport() const {
    std::string report = "server: " + describe(serverTree()) + "\n";
    for (const std::string& staged : stagedFiles())
        report += "staged on the server: " + staged + "\n";
    for (const auto& client : clients)
        report += client->name + ": " + describe(tree(*client)) + "\n";
    return report + "last log lines:\n" + log->last(60);
}

::testing::AssertionResult Harness::converge(const Tree& expected, int timeoutMs) {
    // First wait for agreement, then let clients run two more cycles, then require that nothing
    // changed, catching states that match only briefly.
    if (!waitFor([&] { return allEqual(expected); }, timeoutMs))
        return ::testing::AssertionFailure() << "not converged to " << describe(expected) << "\n"
                                             << failureReport();
    if (!runCycles(2, timeoutMs))
        return ::testing::AssertionFailure() << "the clients stopped cycling\n" << failureReport();
    if (!allEqual(expected))
        return ::testing::AssertionFailure()
               << "converged, then moved away from " << describe(expected) << "\n"
               << failureReport();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Harness::convergeSame(const std::function<bool(const Tree&)>& accept, Tree& result,
                                                 int timeoutMs) {
    // The server's tree is the reference; result is written only when everything matches and
    // accept takes it.
    auto same = [&] {
        Tree common = serverTree();
        if (!stagedFiles().empty())
            return false;
        for (const auto& client : clients)
            if (tree(*client) != common)
                return false;
        if (!accept(common))
            return false;
        result = common;
        return true;
    };
    if (!waitFor(same, timeoutMs))
        return ::testing::AssertionFailure() << "not converged\n" << failureReport();
    // Kept so the second check can require the very same tree, not just another tree all sides
    // agree on.
    const Tree first = result;
    if (!runCycles(2, timeoutMs))
        return ::testing::AssertionFailure() << "the clients stopped cycling\n" << failureReport();
    if (!same() || result != first)
        return ::testing::AssertionFailure() << "converged, then moved away from " << describe(first) << "\n"
                                             << failureReport();
    return ::testing::AssertionSuccess();
}

void TwoClients::SetUp() {
    Harness::SetUp();
    // Added in this order, the laptop gets client1 and the desktop client2.
    laptop = &addClient("laptop");
    desktop = &addClient("desktop");
}

void TwoClients::startWith(const Tree& initial) {
    for (const auto& entry : initial) {
        // Folders are made explicitly so empty folders in initial exist too; all content starts on
        // the laptop only and reaches the desktop through the server.
        if (entry.second == kFolder)
            makeFolder(*laptop, entry.first);
        else
            write(*laptop, entry.first, entry.second);
    }
    startAll();
    // ASSERT_TRUE in a void method returns from here on failure; the caller continues unless it
    // checks for fatal failures.
    ASSERT_TRUE(converge(initial));
}

} // namespace E2E
