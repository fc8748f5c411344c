/*
 * Tests FSAppRunner and the data-folder functions around it against a temporary home. It checks
 * what a first start makes (sync folder, configuration, database rows, identity and log lines) and
 * what later starts keep. It also covers the 0700 and 0600 modes of the data folder and its files,
 * a vanished or unmakeable sync folder, an unusable log file and damaged configuration. It checks
 * that DataFolderLock keeps a second runner or process off one data folder. Most tests first call
 * startUpDataFolder, as the application does. When a test starts several runners in turn, it ends
 * each one and calls Poco::Logger::shutdown before starting the next.
 */
#include "runner/FSAppRunner.h"
#include "runner/ClientConfig.h"
#include "runner/DataFolderLock.h"
#include "tests/runner/RunnerTestSupport.h"

#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <wx/wxsqlite3.h>

#include <cctype>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Quillo::Sync::FSAppRunner;
using namespace RunnerTest;

namespace {

// 36 characters: lower-case hex digits with "-" at 8, 13, 18 and 23.
bool isUuidText(const std::string& text) {
    // The length is checked first, so every position the loop reads exists. Upper-case hex fails,
    // so "6F3C1A52-..." is rejected.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::string("0123456789abcdef").find(text[i]) == std::string::npos)
            return false;
    }
    return true;
}

// Checks count characters starting at from. A text that ends before from + count gives false
// instead of being read past its end. The cast keeps isdigit from getting a negative char.
bool allDigits(const std::string& text, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The test's own expectation of the friendly name: only the ASCII letters and digits of the node
// name, so "my-pc.local" gives "mypclocal". The < 0x80 check drops every byte of a multi-byte
// character, whatever the locale.
std::string nodeFriendlyName() {
    std::string kept;
    for (char c : Poco::Environment::nodeName())
        if (static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c)))
            kept += c;
    return kept;
}

bool isConstellationName(const std::string& name) {
    for (const char* base : Quillo::Sync::gMyHostNames) {
        const std::string prefix(base);
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // Three numbers below 2^31 have at most ten digits each (2147483647 is the largest), so
        // the total is 3 to 30 digits. The numbers' boundaries cannot be seen, so only the count
        // is checked.
        const std::string digits = name.substr(prefix.size());
        // Three numbers below 2^31, written one after the other.
        if (digits.size() >= 3 && digits.size() <= 30 &&
            digits.find_first_not_of("0123456789") == std::string::npos)
            return true;
    }
    return false;
}

// The log's message texts after the time, thread and priority prefix; the prefix itself must
// have the client's form with the main thread's empty id and name.
// "HH:MM:SS:mmm [0] []:P: text" gives "P:text".
std::vector<std::string> logTexts(const std::string& logFile) {
    // Traced: "12:05:09:042 [0] []:I: Host Name : pc" has digits at 0-1, 3-4, 6-7 and 9-11 with
    // colons between them, " [0] []:" at 12, the priority letter at 20 and ": " at 21. It gives
    // "I:Host Name : pc". The check size > 23 requires at least one character of text.
    std::vector<std::string> texts;
    for (const std::string& line : readLines(logFile)) {
        const bool timeOk = allDigits(line, 0, 2) && line.compare(2, 1, ":") == 0 && allDigits(line, 3, 2) &&
                            line.compare(5, 1, ":") == 0 && allDigits(line, 6, 2) &&
                            line.compare(8, 1, ":") == 0 && allDigits(line, 9, 3);
        const bool restOk = line.compare(12, 8, " [0] []:") == 0 && line.size() > 23 &&
                            std::isupper(static_cast<unsigned char>(line[20])) &&
                            line.compare(21, 2, ": ") == 0;
        // A line in another form fails the test but is left out of the result, so the comparisons
        // after it still run.
        EXPECT_TRUE(timeOk && restOk) << line;
        if (timeOk && restOk)
            texts.push_back(line.substr(20, 1) + ":" + line.substr(23));
    }
    return texts;
}

// Returns npos as the not-found answer, as std::string::find does.
std::size_t indexOf(const std::vector<std::string>& texts, const std::string& text) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text)
            return i;
    return std::string::npos;
}

class FSAppRunnerTest : public RunnerFixture {
protected:
    // What the application does before it builds the runner.
    std::string startUpDataFolder() {
        // resolveDataFolder also writes the default syncclientlocation into a configuration that
        // lacks it, as DataFolderFromTheConfiguration checks.
        const std::string dataFolder = Quillo::Sync::resolveDataFolder();
        EXPECT_TRUE(Quillo::Sync::createDataFolder(dataFolder));
        return dataFolder;
    }
};

} // namespace

TEST_F(FSAppRunnerTest, FirstStartMakesConfigFoldersDatabaseLogAndIdentity) {
    const std::string dataFolder = startUpDataFolder();
    EXPECT_EQ(inHome("QuilloSyncData/client"), dataFolder);

    std::string friendly;
    std::string clientId;
    {
        // The runner lives in a block so its destructor has run before the files are inspected.
        FSAppRunner runner(home(), dataFolder);
        EXPECT_EQ(inHome("QuilloSync"), runner.syncFolder);
        EXPECT_EQ(dataFolder, runner.dataFolder);
        EXPECT_EQ(home(), runner.appFolder);
        ASSERT_TRUE(runner.db);
        EXPECT_FALSE(runner.worker);

        friendly = runner.db->getConfig("config", "friendlyname", "");
        clientId = runner.db->getConfig("config", "hostname", "");
        std::string status;
        std::string notes;
        // A new database starts at version 1 with status OK and empty notes.
        EXPECT_EQ(1, runner.db->getVersion(status, notes));
        EXPECT_EQ("OK", status);
        EXPECT_EQ("", notes);
    }
    Poco::Logger::shutdown();

    EXPECT_TRUE(isFolder(inHome("QuilloSync")));
    const std::map<std::string, std::string> expectedConfig{{"syncclientlocation", "DEFAULT"},
                                                            {"syncfolderlocation", "DEFAULT"}};
    // A first start writes exactly these two keys, both set to DEFAULT.
    EXPECT_EQ(expectedConfig, configFields(configPath()));

    const std::string nodeName = nodeFriendlyName();
    // When the node name has no ASCII letter or digit, the friendly name falls back to a
    // constellation name.
    if (nodeName.empty()) {
        EXPECT_TRUE(isConstellationName(friendly)) << friendly;
    } else {
        EXPECT_EQ(nodeName, friendly);
    }
    EXPECT_TRUE(isUuidText(clientId)) << clientId;

    const std::string dbFile = dataFolder + "/syncclient.db";
    ASSERT_TRUE(isFile(dbFile));
    {
        // Opened with a plain wxSQLite3 handle so the tables and rows are read from the file
        // directly.
        wxSQLite3Database raw;
        raw.Open(wxString::FromUTF8(dbFile.c_str()));
        for (const char* table : {"OBJECT", "ACTIVITY", "CONFIG", "VERSION"})
            EXPECT_TRUE(raw.TableExists(table)) << table;
        EXPECT_EQ(1, raw.ExecuteScalar(
                         "select count(*) from VERSION where VERSIONID=1 and STATUS='OK' and NOTES='';"));
        // A first start leaves exactly two rows under the 'config' key.
        EXPECT_EQ(2, raw.ExecuteScalar("select count(*) from CONFIG where KEY='config';"));
        raw.Close();
    }

    const std::vector<std::string> texts = logTexts(dataFolder + "/syncclient.log");
    // The whole startup log, in order: any added, dropped or reordered line fails the test.
    const std::vector<std::string> expected{
        "T:***********QUILLO SYNC CLIENT LOG STARTUP **********",
        "I:Running on OS : " + Poco::Environment::osName(),
        "I:Running on OS Version : " + Poco::Environment::osVersion(),
        "I:Running on OS Arch : " + Poco::Environment::osArchitecture(),
        "I:Running System Version : 2.50.0.17950",
        "I:Built on : Mar 19 2012",
        "I:Host Name : " + Poco::Environment::nodeName(),
        "I:Running Sync Protocol Version: 2",
        "I:FSSyncDB::DB Version is at 1",
        "I:Friendly Name: " + friendly,
        "I:Client ID: " + clientId,
        "I:SyncPath: " + inHome("QuilloSync"),
        "I:SyncDataPath: " + dataFolder,
    };
    EXPECT_EQ(expected, texts);
}

TEST_F(FSAppRunnerTest, LaterRunsKeepTheIdentity) {
    const std::string dataFolder = startUpDataFolder();
    std::string friendly;
    std::string clientId;
    {
        FSAppRunner first(home(), dataFolder);
        friendly = first.db->getConfig("config", "friendlyname", "");
        clientId = first.db->getConfig("config", "hostname", "");
        // Changes the friendly name so the second run can show that a stored name is kept rather
        // than made again.
        first.db->setConfig("config", "friendlyname", "kept name");
    }
    Poco::Logger::shutdown();
    {
        FSAppRunner second(home(), dataFolder);
        EXPECT_EQ("kept name", second.db->getConfig("config", "friendlyname", ""));
        EXPECT_EQ(clientId, second.db->getConfig("config", "hostname", ""));
        // An emptied friendly name is made again; the client id stays.
        second.db->setConfig("config", "friendlyname", "");
    }
    Poco::Logger::shutdown();
    FSAppRunner third(home(), dataFolder);
    // The name made again for the emptied one is expected to equal the first run's name.
    EXPECT_EQ(friendly, third.db->getConfig("config", "friendlyname", ""));
    EXPECT_EQ(clientId, third.db->getConfig("config", "hostname", ""));
}

// The data folder holds every synced file's name, the server's address and the account name.
TEST_F(FSAppRunnerTest, TheDataFolderAndItsFilesAreTheUsersAlone) {
    // With this umask, group and others would get read access, so 0700 and 0600 can only come from
    // the code itself.
    const UseUmask usual(022);
    const std::string dataFolder = inHome("made/on/the/way");
    ASSERT_TRUE(Quillo::Sync::createDataFolder(dataFolder));
    // Every folder made along the way gets 0700, not only the last one.
    for (const char* made : {"made", "made/on", "made/on/the", "made/on/the/way"})
        EXPECT_EQ(0700, permissionsOf(inHome(made))) << made;
    const char* const files[] = {"syncclient.db", "syncclient.log", "syncclient.lock"};
    {
        FSAppRunner first(home(), dataFolder);
        for (const char* name : files)
            EXPECT_EQ(0600, permissionsOf(dataFolder + "/" + name)) << name;
    }
    Poco::Logger::shutdown();

    // What an older build left open to everyone is tightened at the next start.
    ASSERT_EQ(0, ::chmod(dataFolder.c_str(), 0755));
    for (const char* name : files)
        ASSERT_EQ(0, ::chmod((dataFolder + "/" + name).c_str(), 0644)) << name;
    {
        FSAppRunner second(home(), dataFolder);
        EXPECT_EQ(0700, permissionsOf(dataFolder));
        for (const char* name : files)
            EXPECT_EQ(0600, permissionsOf(dataFolder + "/" + name)) << name;
    }
    Poco::Logger::shutdown();

    // A data folder named through a link is made the user's alone where it really is.
    ASSERT_EQ(0, ::chmod(dataFolder.c_str(), 0755));
    const std::string link = inHome("data-link");
    ASSERT_EQ(0, ::symlink(dataFolder.c_str(), link.c_str()));
    FSAppRunner third(home(), link);
    // Checked on the folder itself, not on the link.
    EXPECT_EQ(0700, permissionsOf(dataFolder));
}

// A sync folder that vanished (a file system not mounted, the folder moved away) while the
// database remembers a synced state is not made again: an empty folder in its place would look as
// if every file had been deleted. Without that state (a first start, or after a reset) it is made.
TEST_F(FSAppRunnerTest, AVanishedSyncFolderIsNotMadeAgainWhileTheDatabaseRemembersIt) {
    const std::string dataFolder = startUpDataFolder();
    const std::string syncFolder = home() + "/QuilloSync";
    {
        FSAppRunner first(home(), dataFolder);
        ASSERT_TRUE(Poco::File(syncFolder).exists());
        // A saved status set is the synced state that makes the folder count as remembered.
        first.db->saveStatusSet("SYNCSERVER:3");
    }
    Poco::Logger::shutdown();
    // Removes the sync folder and its contents while no runner is open.
    Poco::File(syncFolder).remove(true);
    {
        FSAppRunner second(home(), dataFolder);
        EXPECT_FALSE(Poco::File(syncFolder).exists());
        std::string statusSet;
        second.db->loadStatusSet(statusSet);
        EXPECT_EQ("SYNCSERVER:3", statusSet) << "the database is open all the same";
        // clearAll forgets the synced state, so the third runner makes the folder again.
        second.db->clearAll();
    }
    Poco::Logger::shutdown();
    FSAppRunner third(home(), dataFolder);
    EXPECT_TRUE(Poco::File(syncFolder).exists());
}

TEST(FriendlyName, FromTheNodeName) {
    struct Case {
        const char* nodeName;
        const char* friendly; // nullptr: a constellation name with numbers
    };
    // The expected values keep only ASCII letters and digits: "Build_Box 7" gives "BuildBox7", and
    // bytes of 0x80 or above are dropped. An input with nothing left gives a constellation name.
    for (const Case& c :
         {Case{"my-pc.local", "mypclocal"}, Case{"Build_Box 7", "BuildBox7"}, Case{"caf\xC3\xA9-01", "caf01"},
          Case{"\xC3\xA9\xC3\xBC-._", nullptr}, Case{"", nullptr}, Case{"...", nullptr}}) {
        const std::string friendly = Quillo::Sync::friendlyNameFromNodeName(c.nodeName);
        if (c.friendly) {
            EXPECT_EQ(c.friendly, friendly);
        } else {
            EXPECT_TRUE(isConstellationName(friendly)) << c.nodeName << " gave " << friendly;
        }
    }
}

TEST_F(FSAppRunnerTest, UnwritableLogFileLeavesTheRunWithoutLog) {
    const std::string dataFolder = startUpDataFolder();
    // Tests run as root, whom permission bits do not stop; a folder in the file's place does.
    Poco::File(dataFolder + "/syncclient.log").createDirectory();

    // The runner still starts, makes the sync folder and the client id, and runs with no root log
    // channel.
    FSAppRunner runner(home(), dataFolder);
    EXPECT_TRUE(isFolder(runner.syncFolder));
    EXPECT_TRUE(isUuidText(runner.db->getConfig("config", "hostname", "")));
    EXPECT_TRUE(Poco::Logger::root().getChannel().isNull());
    std::vector<std::string> inLogFolder;
    Poco::File(dataFolder + "/syncclient.log").list(inLogFolder);
    // Nothing was written into the folder that stands where the log file would be.
    EXPECT_TRUE(inLogFolder.empty());
}

TEST_F(FSAppRunnerTest, SyncFolderThatCannotBeMadeStopsConstruction) {
    const std::string dataFolder = startUpDataFolder();
    writeFile(inHome("blocker"), "a regular file where a folder should be");
    writeConfig(configPath(),
                {{"syncclientlocation", "DEFAULT"}, {"syncfolderlocation", inHome("blocker/QuilloSync")}});

    // Stays 0 when nothing is thrown, so the check below fails in that case too.
    int thrown = 0;
    try {
        FSAppRunner runner(home(), dataFolder);
    } catch (int code) {
        thrown = code;
    }
    EXPECT_EQ(42, thrown);
    // The throw comes before the database file is made.
    EXPECT_FALSE(isFile(dataFolder + "/syncclient.db"));
}

TEST_F(FSAppRunnerTest, SyncFolderSettingValues) {
    TempDir work;
    // A relative value is resolved from the working folder, so "default" must land inside work.
    ASSERT_EQ(0, chdir(work.path().c_str()));
    struct Case {
        std::string value;
        std::string syncFolder; // as the runner holds it
        std::string madeAt;     // where the folder appears
    };
    const std::string custom = inHome("elsewhere/My Sync");
    for (const Case& c : {Case{"DEFAULT", inHome("QuilloSync"), inHome("QuilloSync")},
                          Case{"", inHome("QuilloSync"), inHome("QuilloSync")},
                          Case{"default", "default", work.file("default")}, Case{custom, custom, custom}}) {
        writeConfig(configPath(), {{"syncclientlocation", "DEFAULT"}, {"syncfolderlocation", c.value}});
        // Called each round on the same folder, so createDataFolder must accept a folder that
        // already exists.
        const std::string dataFolder = startUpDataFolder();
        {
            FSAppRunner runner(home(), dataFolder);
            EXPECT_EQ(c.syncFolder, runner.syncFolder) << "value '" << c.value << "'";
            EXPECT_TRUE(isFolder(c.madeAt)) << c.madeAt;
        }
        Poco::Logger::shutdown();
        // The runner leaves a value it can read as it was.
        EXPECT_EQ(c.value, configFields(configPath())["syncfolderlocation"]);
    }
}

TEST_F(FSAppRunnerTest, UnreadableConfigurationIsWrittenAnew) {
    const std::string dataFolder = inHome("data");
    ASSERT_TRUE(Quillo::Sync::createDataFolder(dataFolder));
    // A cut-off XML row, bytes that are no row at all, and an empty file.
    for (const char* content : {"<row><field name=\"syncfolderlocation\"", "\x01\x02 not a row at all", ""}) {
        writeFile(configPath(), content);
        {
            FSAppRunner runner(home(), dataFolder);
            EXPECT_EQ(inHome("QuilloSync"), runner.syncFolder);
        }
        Poco::Logger::shutdown();
        // Only syncfolderlocation is expected, because the data folder was made directly, without
        // resolveDataFolder, which is what adds syncclientlocation.
        const std::map<std::string, std::string> expected{{"syncfolderlocation", "DEFAULT"}};
        EXPECT_EQ(expected, configFields(configPath()));
        const std::vector<std::string> texts = logTexts(dataFolder + "/syncclient.log");
        EXPECT_NE(std::string::npos, indexOf(texts, "T:Unable to read syncclientconfig.xml, creating one"));
        // Removing the log means the next round finds the message only if its own run wrote it.
        Poco::File(dataFolder + "/syncclient.log").remove();
    }
}

TEST_F(FSAppRunnerTest, DataFolderFromTheConfiguration) {
    // No file: the default, and the file now names it.
    EXPECT_EQ(inHome("QuilloSyncData/client"), Quillo::Sync::resolveDataFolder());
    EXPECT_EQ("DEFAULT", configFields(configPath())["syncclientlocation"]);

    // A damaged file counts as none.
    writeFile(configPath(), "<row><field");
    EXPECT_EQ(inHome("QuilloSyncData/client"), Quillo::Sync::resolveDataFolder());
    EXPECT_EQ("DEFAULT", configFields(configPath())["syncclientlocation"]);

    // A file without the key keeps its other fields.
    writeConfig(configPath(), {{"syncfolderlocation", "/srv/sync"}});
    EXPECT_EQ(inHome("QuilloSyncData/client"), Quillo::Sync::resolveDataFolder());
    const std::map<std::string, std::string> both{{"syncclientlocation", "DEFAULT"},
                                                  {"syncfolderlocation", "/srv/sync"}};
    EXPECT_EQ(both, configFields(configPath()));

    for (const std::string value : {"", "DEFAULT"}) {
        writeConfig(configPath(), {{"syncclientlocation", value}});
        EXPECT_EQ(inHome("QuilloSyncData/client"), Quillo::Sync::resolveDataFolder()) << value;
    }
    writeConfig(configPath(), {{"syncclientlocation", inHome("my data")}});
    EXPECT_EQ(inHome("my data"), Quillo::Sync::resolveDataFolder());
    writeConfig(configPath(), {{"syncclientlocation", "Default"}});
    // Only the exact upper-case "DEFAULT" means the default; "Default" is taken as a folder name.
    EXPECT_EQ("Default", Quillo::Sync::resolveDataFolder());

    // A data folder under a regular file cannot be made.
    writeFile(inHome("plain"), "x");
    // A regular file in the path makes creation fail, while missing folders above the target are
    // made.
    EXPECT_FALSE(Quillo::Sync::createDataFolder(inHome("plain/data")));
    EXPECT_TRUE(Quillo::Sync::createDataFolder(inHome("deep/er/data")));
}

TEST_F(FSAppRunnerTest, ASecondRunnerOnTheSameDataFolderIsRefused) {
    const std::string dataFolder = startUpDataFolder();
    // The first runner stays alive on the heap, holding the data folder, until reset is called.
    std::unique_ptr<FSAppRunner> first(new FSAppRunner(home(), dataFolder));
    const std::string logBefore = readFile(dataFolder + "/syncclient.log");
    try {
        FSAppRunner second(home(), dataFolder);
        FAIL() << "a second runner started on " << dataFolder;
    } catch (const Quillo::Sync::DataFolderInUse& e) {
        EXPECT_EQ(dataFolder, e.dataFolder());
        EXPECT_NE(std::string::npos,
                  std::string(e.what()).find("already running with the data folder " + dataFolder))
            << e.what();
    }
    // Refused before it wrote anything into the folder of the running one.
    EXPECT_EQ(logBefore, readFile(dataFolder + "/syncclient.log"));
    // Freeing the first runner releases the folder, so another runner can open it afterwards.
    first.reset();
    Poco::Logger::shutdown();
    FSAppRunner again(home(), dataFolder);
    EXPECT_TRUE(again.db->isOpen());
}

TEST_F(FSAppRunnerTest, TheDataFolderIsFreeOnceTheHoldingProcessDies) {
    const std::string dataFolder = startUpDataFolder();
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    // The lock must be held by another process, so a child takes it and writes one byte into the
    // pipe once it holds it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Quillo::Sync::DataFolderLock held(dataFolder);
        const char byte = 'x';
        (void)!::write(ready[1], &byte, 1);
        // The child waits here until the SIGKILL below, so it never leaves this branch into the
        // rest of the test.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    ::close(ready[0]);
    // While the child holds the lock, the parent's attempt is refused.
    EXPECT_THROW(Quillo::Sync::DataFolderLock{dataFolder}, Quillo::Sync::DataFolderInUse);
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaps the child before the last check, so the lock is tried only after the process is gone.
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // Nothing released the lock by hand: it ends with the process that held it.
    EXPECT_NO_THROW(Quillo::Sync::DataFolderLock{dataFolder});
}
