/*
 * Exercises FSAppRunner over RunnerOpsFixture, each test on a fresh home and data folder. The
 * tests cover starting and stopping with a partial account, reading and applying account settings,
 * resetting the sync data, keeping secrets out of the database, log and configuration file, and
 * moving the sync folder. The helpers in the anonymous namespace write records and activities
 * straight into the runner's database, so a test can see which of them a later operation keeps or
 * clears. The CopyFolder tests call copyFolder directly on a tree built under a temporary folder
 * and copied into its "new" subfolder.
 */
#include "basekit/Util.h"
#include "engine/FSWorker.h"
#include "runner/ClientConfig.h"
#include "runner/CredentialStore.h"
#include "store/FSActivity.h"
#include "store/FSSyncRecord.h"
#include "tests/runner/RunnerOpsSupport.h"
#include "tests/support/TrickleServer.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

#include <atomic>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace RunnerTest;
using Quillo::Sync::copyFolder;

namespace {

class RunnerOps : public RunnerOpsFixture {};

// Adds a record for the path with a fresh random id, so several records can be added in one test.
// ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on after a
// failure.
void addObject(Quillo::Sync::FSSyncDB& db, const std::string& path) {
    Quillo::Sync::FSSyncRecord record(Poco::UUIDGenerator::defaultGenerator().createRandom(), 1, path, "",
                                      path, 3, 0, "", "", "pc");
    ASSERT_TRUE(db.addRecord(record));
}

void addActivity(Quillo::Sync::FSSyncDB& db, const std::string& message) {
    ASSERT_TRUE(
        db.addActivity(Quillo::Sync::FSActivityPtr(new Quillo::Sync::FSActivity(1, 1, message, "a", "pc"))));
}

// Counts the activities by reading them all into a list.
std::size_t activityCount(Quillo::Sync::FSSyncDB& db) {
    Quillo::Sync::FSActivityList list;
    db.getActivities(list);
    return list.size();
}

} // namespace

// Without a worker the runner is off and idle, and checkForChanges and a second stop are harmless.
TEST_F(RunnerOps, OffIdleWorkerAndBackOff) {
    makeRunner();
    EXPECT_FALSE(runner->worker);
    EXPECT_FALSE(runner->isRunning());
    EXPECT_EQ("Idle", runner->getSyncStatus());
    std::string title, message, extra;
    EXPECT_FALSE(runner->getNextNotification(title, message, extra));
    runner->checkForChanges();
    EXPECT_EQ(syncPath(), runner->getSyncFolder());

    // Half an account is no account: the worker exists but its thread does not run.
    const std::map<std::string, std::string> halves[] = {{{"url", "http://127.0.0.1:1"}},
                                                         {{"profile", "alice"}}};
    // Each half is written alone and cleared again at the end of its round, so neither round sees
    // the other's value.
    for (const auto& half : halves) {
        for (const auto& value : half)
            runner->db->setConfig("config", value.first, value.second);
        // start() still reports success and makes a worker; only its thread stays down, and the
        // status reads "QuilloSync" rather than "Idle".
        EXPECT_TRUE(runner->start());
        ASSERT_TRUE(runner->worker);
        EXPECT_FALSE(runner->isRunning());
        EXPECT_EQ("QuilloSync", runner->getSyncStatus());
        EXPECT_FALSE(runner->getNextNotification(title, message, extra));
        runner->checkForChanges();
        runner->db->setConfig("config", "url", "");
        runner->db->setConfig("config", "profile", "");
    }
    // Stopping drops the worker and brings back "Idle"; stopping when already stopped also returns
    // true.
    EXPECT_TRUE(runner->stop());
    EXPECT_FALSE(runner->worker);
    EXPECT_EQ("Idle", runner->getSyncStatus());
    EXPECT_TRUE(runner->stop());
}

// A stop signal may come before the worker that it must reach exists: the cancel holds for the
// worker that start() makes next, whose first login then gets only the short grace.
TEST_F(RunnerOps, ACancelBeforeStartCutsTheNextWorkersLoginShort) {
    SKIP_WITHOUT_SECRET_SERVICE();
    // Its port becomes the server URL, standing for a server that does not answer the login.
    TestSupport::FullListener unanswered;
    makeRunner();
    runner->db->setConfig("config", "url", "http://127.0.0.1:" + std::to_string(unanswered.port()));
    runner->db->setConfig("config", "profile", "alice");
    // With url, profile and a stored digest the account is complete, so start() goes on to a
    // login.
    ASSERT_TRUE(
        Quillo::Sync::CredentialStore(data.path()).store("sha1password", Quillo::Util::getSHA1Hash("pw")));
    // The cancel is given while no worker exists yet.
    runner->cancelRequests();
    std::atomic<bool> started{false};
    // start() runs on its own thread so that the wait below can bound how long it takes.
    std::thread starting([&] {
        runner->start();
        started = true;
    });
    // Sooner than the login's connect would give up by itself (8 s).
    EXPECT_TRUE(waitUntil([&] { return started.load(); }, 6000));
    starting.join();
    EXPECT_TRUE(runner->stop());
}

// A fresh database yields one account map with eight keys: six empty ones, a hostname of 36
// characters and a friendly name. The last two are equal to the stored config rows.
TEST_F(RunnerOps, FreshDatabaseGivesAllEightKeys) {
    makeRunner();
    Quillo::KeyValueList accounts = runner->getAccounts();
    ASSERT_EQ(1u, accounts.size());
    const std::map<std::string, std::string>& map = *accounts.front();
    EXPECT_EQ(8u, map.size());
    for (const char* key : {"url", "profile", "password", "sha1password", "remoteans", "os"}) {
        ASSERT_EQ(1u, map.count(key)) << key;
        EXPECT_EQ("", map.at(key)) << key;
    }
    EXPECT_EQ(36u, map.at("hostname").size());
    EXPECT_EQ(config("hostname"), map.at("hostname"));
    EXPECT_FALSE(map.at("friendlyname").empty());
    EXPECT_EQ(config("friendlyname"), map.at("friendlyname"));
    // getServerURL() reads the url row, which is empty until one is set.
    EXPECT_EQ("", runner->getServerURL());
    runner->db->setConfig("config", "url", "https://files.example");
    EXPECT_EQ("https://files.example", runner->getServerURL());
}

// resetSyncData() does nothing while a worker exists. Once the runner is stopped, the same call
// clears the identity, the account rows, the records and the cache folder.
TEST_F(RunnerOps, ResetActsOnlyWhenOffAndForgetsTheIdentity) {
    makeRunner();
    const std::string cache = data.file(".quillocache");
    Poco::File(cache + "/part").createDirectories();
    writeFile(cache + "/part/file", "x");
    addObject(*runner->db, "a.txt");
    // Applying settings makes a worker, which the first reset must leave alone.
    runner->applyAccountSettings(accountList({{"profile", "alice"}, {"os", "QUILLO_LINUX"}}));
    const std::string firstId = config("hostname");
    ASSERT_TRUE(runner->worker);

    runner->resetSyncData();
    EXPECT_EQ(firstId, config("hostname"));
    EXPECT_EQ("alice", config("profile"));
    EXPECT_TRUE(runner->db->getRecordByPath("a.txt"));
    EXPECT_TRUE(isFolder(cache));

    runner->stop();
    runner->resetSyncData();
    EXPECT_EQ("", config("hostname"));
    EXPECT_EQ("", config("friendlyname"));
    EXPECT_EQ("", config("profile"));
    EXPECT_EQ("", config("os"));
    EXPECT_FALSE(runner->db->getRecordByPath("a.txt"));
    EXPECT_FALSE(Poco::File(cache).exists());
    runner->resetSyncData(); // nothing left to remove is no error

    // The next settings make a new identity, not the old one.
    runner->applyAccountSettings(accountList({{"profile", "alice"}}));
    EXPECT_EQ(36u, config("hostname").size());
    EXPECT_NE(firstId, config("hostname"));
    EXPECT_FALSE(config("friendlyname").empty());
}

// Records, the saved status set and activities belong to the account name. They survive a first
// set-up and the same name again, and go when the name changes, while the hostname stays.
TEST_F(RunnerOps, AnotherAccountForgetsTheOldAccountsSyncData) {
    makeRunner();
    addObject(*runner->db, "a.txt");
    addObject(*runner->db, "b.txt");
    ASSERT_TRUE(runner->db->saveStatusSet("status-of-alice"));
    addActivity(*runner->db, "one");
    addActivity(*runner->db, "two");
    const std::string id = config("hostname");

    // First set-up (no stored account name), then the same name again: all kept.
    for (int round = 0; round < 2; ++round) {
        // Round 0 sends an empty friendly name and round 1 sends "Laptop"; only the second is
        // expected to stick, as checked after the loop.
        runner->applyAccountSettings(accountList(
            {{"profile", "alice"}, {"friendlyname", round ? "Laptop" : ""}, {"os", "QUILLO_LINUX"}}));
        EXPECT_TRUE(runner->db->getRecordByPath("a.txt")) << round;
        EXPECT_TRUE(runner->db->getRecordByPath("b.txt")) << round;
        std::string status;
        EXPECT_TRUE(runner->db->loadStatusSet(status));
        EXPECT_EQ("status-of-alice", status);
        EXPECT_EQ(2u, activityCount(*runner->db));
        EXPECT_EQ("alice", config("profile"));
        EXPECT_EQ("QUILLO_LINUX", config("os"));
        EXPECT_EQ(id, config("hostname"));
    }
    EXPECT_EQ("Laptop", config("friendlyname"));

    // A map without a friendly name keeps the stored one; another account name clears.
    Quillo::KeyValueList bob = accountList({{"profile", "bob"}});
    runner->applyAccountSettings(bob);
    EXPECT_EQ("Laptop", config("friendlyname"));
    EXPECT_EQ("bob", config("profile"));
    EXPECT_EQ(id, config("hostname"));
    EXPECT_FALSE(runner->db->getRecordByPath("a.txt"));
    EXPECT_FALSE(runner->db->getRecordByPath("b.txt"));
    std::string status;
    runner->db->loadStatusSet(status);
    EXPECT_NE("status-of-alice", status);
    EXPECT_EQ(0u, activityCount(*runner->db));
    // The caller's map is read with add-on-read access.
    EXPECT_EQ(1u, bob.front()->count("url"));
    // The worker exists again after the change but does not run, since the account has no url.
    EXPECT_TRUE(runner->worker);
    EXPECT_FALSE(runner->isRunning());
}

// The password, its SHA-1 digest and the remote answer are read back through getAccounts(). They
// never appear in the database rows, the database file, the log or the configuration file.
TEST_F(RunnerOps, PasswordAndDigestGoToTheCredentialStoreOnly) {
    SKIP_WITHOUT_SECRET_SERVICE();
    makeRunner();
    const std::string password = "pw-Zq81-unique";
    const std::string answer = "answer-Kx72-unique";
    const std::string digest = Quillo::Util::getSHA1Hash(password);
    runner->applyAccountSettings(
        accountList({{"profile", "alice"}, {"password", password}, {"remoteans", answer}}));
    // Copies the first account map fresh on each call, so each check sees the settings as they are
    // now.
    auto stored = [&]() { return *runner->getAccounts().front(); };
    EXPECT_EQ(password, stored()["password"]);
    EXPECT_EQ(digest, stored()["sha1password"]);
    EXPECT_EQ(answer, stored()["remoteans"]);

    // An empty password takes the given digest and keeps the stored password.
    const std::string otherDigest = Quillo::Util::getSHA1Hash("other");
    // A map with no password key. Traced through: the stored password stays "pw-Zq81-unique", the
    // digest becomes otherDigest, and the missing remoteans empties the stored answer.
    runner->applyAccountSettings(accountList({{"profile", "alice"}, {"sha1password", otherDigest}}));
    EXPECT_EQ(password, stored()["password"]);
    EXPECT_EQ(otherDigest, stored()["sha1password"]);
    EXPECT_EQ("", stored()["remoteans"]);
    // ... and with no digest either, the stored digest becomes empty.
    runner->applyAccountSettings(accountList({{"profile", "alice"}, {"password", ""}}));
    EXPECT_EQ(password, stored()["password"]);
    EXPECT_EQ("", stored()["sha1password"]);

    // Each secret row is either absent or empty.
    for (const char* key : {"password", "sha1password", "remoteans"})
        EXPECT_FALSE(runner->db->configExists("config", key) && !config(key).empty()) << key;
    for (const std::string& secret : {password, digest, otherDigest, answer}) {
        EXPECT_FALSE(contains(dbBytes(), secret)) << secret;
        EXPECT_FALSE(contains(logText(), secret)) << secret;
        EXPECT_FALSE(contains(readFile(configPath()), secret)) << secret;
    }
}

// --- copying a folder ------------------------------------------------------------------------

class CopyFolder : public ::testing::Test {
protected:
    // Paths in the source tree, rooted at a folder named QuilloSync.
    std::string src(const std::string& relative = "") const {
        return m_temp.path() + "/QuilloSync" + (relative.empty() ? "" : "/" + relative);
    }
    // Where the copy lands: copyFolder puts the source under its own name inside the destination
    // parent.
    std::string dst(const std::string& relative = "") const {
        return m_temp.path() + "/new/QuilloSync" + (relative.empty() ? "" : "/" + relative);
    }
    std::string destinationParent() const { return m_temp.path() + "/new"; }
    // Writes a source file, making its parent folders first, and sets its modification time, by
    // default 1000000000 seconds after the epoch, so copied times can be compared exactly.
    void put(const std::string& relative, const std::string& content,
             std::int64_t mtimeSeconds = 1000000000) {
        Poco::File(Poco::Path(src(relative)).parent()).createDirectories();
        writeFile(src(relative), content);
        Poco::File(src(relative)).setLastModified(Poco::Timestamp::fromEpochTime(mtimeSeconds));
    }
    // The destination parent must exist; copyFolder fails on one that does not, as
    // MissingSourceAndSingleFile shows.
    void SetUp() override { Poco::File(destinationParent()).createDirectories(); }

private:
    TempDir m_temp;
};

// desktop.ini and sync.ico are left out at every depth, but only under exactly those lowercase
// names: Desktop.ini, SYNC.ICO and desktop.ini.bak are copied. Contents, modification times and an
// empty nested folder come across, and the source stays whole.
TEST_F(CopyFolder, CopiesTheTreeWithTimesButNotTheFolderDecorations) {
    put("a.txt", "alpha", 1100000000);
    put("desktop.ini", "skip");
    put("sync.ico", "skip");
    put("Desktop.ini", "keep");
    put("SYNC.ICO", "keep");
    put("docs/b.txt", "beta", 1200000000);
    put("docs/desktop.ini", "skip");
    put("docs/deep/er/c.bin", std::string("\0\1\2", 3), 1300000000);
    put("docs/deep/er/sync.ico", "skip");
    put("docs/deep/desktop.ini.bak", "keep");
    Poco::File(src("empty/inner")).createDirectories();

    ASSERT_TRUE(copyFolder(src(), destinationParent()));

    const struct {
        const char* path;
        bool copied;
        std::int64_t mtime;
    } cases[] = {
        {"a.txt", true, 1100000000},
        {"desktop.ini", false, 0},
        {"sync.ico", false, 0},
        {"Desktop.ini", true, 1000000000},
        {"SYNC.ICO", true, 1000000000},
        {"docs/b.txt", true, 1200000000},
        {"docs/desktop.ini", false, 0},
        {"docs/deep/er/c.bin", true, 1300000000},
        {"docs/deep/er/sync.ico", false, 0},
        {"docs/deep/desktop.ini.bak", true, 1000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.copied, isFile(dst(c.path))) << c.path;
        EXPECT_TRUE(isFile(src(c.path))) << "source kept: " << c.path;
        if (c.copied) {
            EXPECT_EQ(readFile(src(c.path)), readFile(dst(c.path))) << c.path;
            EXPECT_EQ(c.mtime, Poco::File(dst(c.path)).getLastModified().epochTime()) << c.path;
        }
    }
    EXPECT_TRUE(isFolder(dst("empty/inner")));

    // Copying again replaces what is there.
    put("a.txt", "alpha 2", 1400000000);
    ASSERT_TRUE(copyFolder(src(), destinationParent()));
    EXPECT_EQ("alpha 2", readFile(dst("a.txt")));
    EXPECT_EQ(1400000000, Poco::File(dst("a.txt")).getLastModified().epochTime());
}

TEST_F(CopyFolder, MissingSourceAndSingleFile) {
    // A missing source fails; a single file is copied into the parent under its own name.
    EXPECT_FALSE(copyFolder(src("nothing"), destinationParent()));
    put("one.txt", "1");
    EXPECT_TRUE(copyFolder(src("one.txt"), destinationParent()));
    EXPECT_EQ("1", readFile(destinationParent() + "/one.txt"));
    // Onto itself: refused, and the file keeps its content.
    EXPECT_FALSE(copyFolder(src("one.txt"), src()));
    EXPECT_EQ("1", readFile(src("one.txt")));
    // A destination parent that does not exist: the top folder cannot be made.
    EXPECT_FALSE(copyFolder(src(), destinationParent() + "/missing/deeper"));
}

// Links are recreated as links, not followed. Following docs/up, which points back to the top,
// would copy the tree into itself without end.
TEST_F(CopyFolder, LinksAreCopiedAsLinks) {
    put("docs/b.txt", "beta");
    ASSERT_EQ(0, ::symlink("..", src("docs/up").c_str()));        // a loop back to the top
    ASSERT_EQ(0, ::symlink("b.txt", src("docs/b-link").c_str())); // a link to a file
    ASSERT_EQ(0, ::symlink("missing", src("dangling").c_str()));  // points nowhere

    ASSERT_TRUE(copyFolder(src(), destinationParent()));
    for (const char* link : {"docs/up", "docs/b-link", "dangling"}) {
        struct stat st;
        ASSERT_EQ(0, ::lstat(dst(link).c_str(), &st)) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    // readlink does not add a terminator, so one byte is kept back and the buffer starts zeroed.
    char target[64] = {};
    ASSERT_GT(::readlink(dst("docs/up").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ("..", target);
    // The relative link resolves to the copied b.txt beside it.
    EXPECT_EQ("beta", readFile(dst("docs/b-link")));
}

// A FIFO and a bound Unix socket in the tree are skipped while the regular files around them are
// copied.
TEST_F(CopyFolder, PipesAndSocketsArePassedOver) {
    put("a.txt", "alpha");
    put("docs/b.txt", "beta");
    // Opening a pipe for reading would wait for a writer that never comes.
    ASSERT_EQ(0, ::mkfifo(src("docs/pipe").c_str(), 0600));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = src("socket");
    // sun_path has a fixed size, so the path length is checked before strcpy.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));

    // The result is kept and the socket closed before asserting, so a failed assertion does not
    // leave the descriptor open.
    const bool copied = copyFolder(src(), destinationParent());
    ::close(listener);
    ASSERT_TRUE(copied);
    EXPECT_EQ("alpha", readFile(dst("a.txt")));
    EXPECT_EQ("beta", readFile(dst("docs/b.txt")));
    struct stat st;
    // lstat fails on both, so no entry of any kind was made for them.
    EXPECT_NE(0, ::lstat(dst("docs/pipe").c_str(), &st));
    EXPECT_NE(0, ::lstat(dst("socket").c_str(), &st));
}

// Copying into a subfolder of itself is refused and makes nothing there.
TEST_F(CopyFolder, NeverIntoItself) {
    put("a.txt", "alpha");
    Poco::File(src("sub")).createDirectories();
    EXPECT_FALSE(copyFolder(src(), src("sub")));
    EXPECT_FALSE(Poco::File(src("sub/QuilloSync")).exists());
    // Into its own parent the copy would be the source itself.
    EXPECT_FALSE(copyFolder(src(), Poco::Path(src()).parent().toString()));
    EXPECT_EQ("alpha", readFile(src("a.txt")));
}

// --- moving the sync folder --------------------------------------------------------------------

TEST_F(RunnerOps, MoveCopiesToTheNewPlaceAndKeepsTheOld) {
    // changeSyncFolder copies the tree to the new place, making missing folders on the way, and
    // keeps the old files while skipping desktop.ini. It then points the runner, its worker and
    // the configuration file at the new place.
    makeRunner();
    writeFile(syncPath("a.txt"), "alpha");
    Poco::File(syncPath("docs")).createDirectories();
    writeFile(syncPath("docs/b.txt"), "beta");
    Poco::File(syncPath("docs/b.txt")).setLastModified(Poco::Timestamp::fromEpochTime(1200000000));
    writeFile(syncPath("docs/desktop.ini"), "skip");

    const std::string target = inHome("elsewhere/deeper/QuilloSync");
    ASSERT_TRUE(runner->changeSyncFolder(target));
    EXPECT_EQ(target, runner->getSyncFolder());
    EXPECT_EQ(target, runner->syncFolder);
    EXPECT_EQ("alpha", readFile(target + "/a.txt"));
    EXPECT_EQ("beta", readFile(target + "/docs/b.txt"));
    EXPECT_EQ(1200000000, Poco::File(target + "/docs/b.txt").getLastModified().epochTime());
    EXPECT_FALSE(Poco::File(target + "/docs/desktop.ini").exists());
    for (const char* kept : {"a.txt", "docs/b.txt", "docs/desktop.ini"})
        EXPECT_TRUE(isFile(syncPath(kept))) << kept;
    EXPECT_EQ(target, configFields(configPath())["syncfolderlocation"]);
    ASSERT_TRUE(runner->worker);
    EXPECT_EQ(target, runner->worker->syncFolder);

    // A new place whose last name differs still receives the files themselves.
    const std::string renamed = inHome("Other Name");
    ASSERT_TRUE(runner->changeSyncFolder(renamed));
    EXPECT_EQ("alpha", readFile(renamed + "/a.txt"));
    EXPECT_EQ("beta", readFile(renamed + "/docs/b.txt"));
    // The files land in the new folder itself, and nothing is nested under the old name.
    EXPECT_FALSE(Poco::File(inHome("QuilloSync/QuilloSync")).exists());
    EXPECT_EQ(renamed, configFields(configPath())["syncfolderlocation"]);

    // A new runner takes the moved folder from the configuration file.
    runner.reset();
    makeRunner();
    EXPECT_EQ(renamed, runner->getSyncFolder());
}

// Six spellings of a place inside the sync folder are all refused: the folder itself, a trailing
// slash, a subfolder, a ".." detour, a "./" step and a path through a link to it. None leaves a
// folder behind, and the old setting is kept.
TEST_F(RunnerOps, MoveIntoTheSyncFolderItselfIsRefused) {
    makeRunner();
    writeFile(syncPath("a.txt"), "alpha");
    ASSERT_EQ(0, ::symlink(syncPath().c_str(), inHome("link-to-sync").c_str()));
    const std::string places[] = {
        syncPath(),
        syncPath() + "/",
        syncPath("sub/QuilloSync"),
        syncPath("sub/../QuilloSync"),
        inHome("./QuilloSync/x"),
        inHome("link-to-sync/QuilloSync"),
    };
    for (const std::string& place : places) {
        EXPECT_FALSE(runner->changeSyncFolder(place)) << place;
        EXPECT_EQ(syncPath(), runner->getSyncFolder()) << place;
        EXPECT_TRUE(runner->worker) << place; // syncing restarted on the old folder
    }
    EXPECT_FALSE(Poco::File(syncPath("sub")).exists());
    EXPECT_FALSE(Poco::File(syncPath("QuilloSync")).exists());
    EXPECT_FALSE(Poco::File(syncPath("x")).exists());
    EXPECT_EQ("DEFAULT", configFields(configPath())["syncfolderlocation"]);
    EXPECT_TRUE(contains(logText(), "lies inside the current sync folder")) << logText();
}

// A place around the sync folder would hold the old folder as well as its copy.
TEST_F(RunnerOps, MoveToAFolderThatHoldsTheSyncFolderIsRefused) {
    makeRunner();
    writeFile(syncPath("a.txt"), "alpha");
    writeFile(inHome("notes.txt"), "home");
    // The home, the home with ".", and the sync folder's "..": three spellings of the folder that
    // holds it.
    const std::string places[] = {inHome(""), inHome("."), syncPath("..")};
    for (const std::string& place : places) {
        EXPECT_FALSE(runner->changeSyncFolder(place)) << place;
        EXPECT_EQ(syncPath(), runner->getSyncFolder()) << place;
        EXPECT_TRUE(runner->worker) << place;
    }
    EXPECT_FALSE(Poco::File(inHome("a.txt")).exists()); // nothing copied
    EXPECT_EQ("DEFAULT", configFields(configPath())["syncfolderlocation"]);
    EXPECT_TRUE(contains(logText(), "holds the current sync folder")) << logText();
}

// A plain file in the new path, or an old folder that no longer exists, makes the move fail while
// the runner keeps its old folder.
TEST_F(RunnerOps, MoveFailsWhenTheOldFolderHasVanishedOrTheNewCannotBeMade) {
    makeRunner();
    Poco::File(inHome("blocked")).createDirectories();
    writeFile(inHome("blocked/file"), "x");
    // A plain file where a folder of the new path should be.
    EXPECT_FALSE(runner->changeSyncFolder(inHome("blocked/file/QuilloSync")));
    EXPECT_EQ(syncPath(), runner->getSyncFolder());

    // With the old folder gone there is nothing to copy, yet a worker is still left on the old
    // path.
    Poco::File(syncPath()).remove(true);
    const std::string target = inHome("moved/QuilloSync");
    EXPECT_FALSE(runner->changeSyncFolder(target));
    EXPECT_EQ(syncPath(), runner->getSyncFolder());
    ASSERT_TRUE(runner->worker);
    EXPECT_EQ(syncPath(), runner->worker->syncFolder);
    EXPECT_EQ("QuilloSync", runner->getSyncStatus());
    EXPECT_EQ("DEFAULT", configFields(configPath())["syncfolderlocation"]);
}
