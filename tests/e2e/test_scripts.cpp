// The scripts a user runs, as whole processes: scripts/run.sh (the demo),
// scripts/with-keyring.sh (a lasting keyring for a machine without a desktop), and the package
// check and build steps that run.sh, devserver.sh and test.sh share. They start further
// processes (a bus, a Secret Service, a server, the client, the build); these tests check that a
// stop leaves none of them behind.

#include "devserver/DevServer.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/Spawn.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef QUILLO_SOURCE_DIR
#error "QUILLO_SOURCE_DIR must name the source tree"
#endif
#ifndef QUILLO_BUILD_DIR
#error "QUILLO_BUILD_DIR must name the build folder that holds the programs"
#endif
#ifndef QUILLO_CMAKE_COMMAND
#error "QUILLO_CMAKE_COMMAND must name the cmake program"
#endif
#ifndef QUILLO_TLS_DEVELOPMENT_SET
#error "QUILLO_TLS_DEVELOPMENT_SET must say whether the programs carry the development TLS set"
#endif

namespace {

using TestSupport::TempDir;

std::string readText(const std::string& path) {
    return TestSupport::readFileOrEmpty(path);
}

// A file as a keyring password file must be: its owner's alone.
void writePrivateFile(const std::string& path, const std::string& content) {
    TestSupport::writeFile(path, content);
    ::chmod(path.c_str(), 0600);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void writeProgram(const std::string& path, const std::string& script) {
    TestSupport::writeFile(path, script);
    ::chmod(path.c_str(), 0755);
}

// A folder put first on a script's PATH: a `cmake` that notes each call (one line of arguments)
// in `cmake-calls` and then runs the real one, and, for a slow package check, a `dpkg-query` that
// notes its start in `started` and then takes an hour, deaf to SIGINT, as a program that finishes
// its work first is. `slow-command` is the same slow program under a name of its own.
class StubPrograms {
public:
    explicit StubPrograms(bool slowPackageCheck) {
        writeProgram(m_folder.file("cmake"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + calls() +
                                                 "'\nexec '" QUILLO_CMAKE_COMMAND "' \"$@\"\n");
        const std::string slow = "#!/bin/sh\necho $$ >>'" + started() + "'\ntrap '' INT\nexec sleep 3600\n";
        writeProgram(m_folder.file("slow-command"), slow);
        if (slowPackageCheck)
            writeProgram(m_folder.file("dpkg-query"), slow);
    }
    std::string path() const { return m_folder.path() + ":" + std::string(std::getenv("PATH")); }
    std::string slowCommand() const { return m_folder.file("slow-command"); }
    std::string calls() const { return m_folder.file("cmake-calls"); }
    std::string started() const { return m_folder.file("started"); }

private:
    TempDir m_folder{"stubs"};
};

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The parent of every live process, from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return result;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state != 'Z')
            result[pid] = parent;
    }
    ::closedir(proc);
    return result;
}

bool running(pid_t pid) {
    const std::map<pid_t, pid_t> all = parents();
    return all.count(pid) > 0;
}

std::set<pid_t> descendants(pid_t root) {
    const std::map<pid_t, pid_t> all = parents();
    std::set<pid_t> found{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : all)
            if (found.count(entry.second) && found.insert(entry.first).second)
                grew = true;
    }
    found.erase(root);
    return found;
}

// A script run in a process group of its own, with the signals a terminal would give it, its
// output in a file. Everything still running when the object goes is killed.
class ScriptRun {
public:
    ScriptRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& output, const std::string& input = std::string()) {
        TestSupport::SpawnOptions options;
        options.env = env;
        options.output = output;
        options.input = input;
        options.ownGroup = true;
        m_pid = TestSupport::spawn(args, options);
    }
    ~ScriptRun() {
        if (!m_done) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    ScriptRun(const ScriptRun&) = delete;
    ScriptRun& operator=(const ScriptRun&) = delete;

    pid_t pid() const { return m_pid; }
    // The exit code, -signal when killed, or -1000 when still running at the deadline.
    int wait(int timeoutMs) {
        TestSupport::waitUntil(
            [&] {
                int status = 0;
                if (m_done || ::waitpid(m_pid, &status, WNOHANG) != m_pid)
                    return m_done;
                m_done = true;
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return true;
            },
            std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
        return m_done ? m_code : -1000;
    }

private:
    pid_t m_pid = -1;
    bool m_done = false;
    int m_code = 0;
};

// Processes that lose their parent come to this test process, so that they can be seen (and
// reaped) here rather than vanish into the system's init.
class Scripts : public ::testing::Test {
protected:
    void SetUp() override { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    void TearDown() override {
        for (pid_t pid : descendants(::getpid()))
            ::kill(pid, SIGKILL);
        reapOrphans();
    }
    static void reapOrphans() {
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
    }
    // Of the given processes, those still running (orphans already reaped).
    static std::set<pid_t> stillRunning(const std::set<pid_t>& pids) {
        reapOrphans();
        std::set<pid_t> left;
        for (pid_t pid : pids)
            if (running(pid))
                left.insert(pid);
        return left;
    }
    static std::string describe(const std::set<pid_t>& pids) {
        std::string text;
        for (pid_t pid : pids)
            text += std::to_string(pid) + " " + readText("/proc/" + std::to_string(pid) + "/cmdline") + "; ";
        return text;
    }
    static bool emptyFolder(const std::string& path) {
        std::vector<std::string> names;
        Poco::File(path).list(names);
        return names.empty();
    }

    static std::vector<std::string> demoCommand() {
        return {"/bin/bash", std::string(QUILLO_SOURCE_DIR) + "/scripts/run.sh"};
    }
    static std::map<std::string, std::string> demoEnvironment(const TempDir& home, const TempDir& tmp) {
        return {{"HOME", home.path()}, {"TMPDIR", tmp.path()}, {"QUILLO_BUILD_DIR", QUILLO_BUILD_DIR}};
    }
    // True once the demo says it runs.
    static bool demoRunning(const std::string& output) {
        return TestSupport::waitUntil([&] { return contains(readText(output), "Press Ctrl-C"); },
                                      std::chrono::seconds(120), std::chrono::milliseconds(50));
    }
};

TEST_F(Scripts, TheDemoStopsEverythingItStartedOnCtrlCAndSigterm) {
    const struct {
        const char* name;
        bool wholeGroup; // Ctrl-C in a terminal reaches every process of the foreground group
        int signal;
    } cases[] = {{"Ctrl-C", true, SIGINT}, {"kill", false, SIGTERM}, {"kill -INT", false, SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("run-home");
        TempDir tmp("run-tmp");
        const std::string output = home.file("run.out");
        ScriptRun run(demoCommand(), demoEnvironment(home, tmp), output);
        ASSERT_TRUE(demoRunning(output)) << readText(output);
        const std::set<pid_t> started = descendants(run.pid());
        EXPECT_GE(started.size(), 5u)
            << "the bus, the Secret Service, the server and the two clients: " << describe(started);

        // The demo's own data, named in what it printed; nothing in the user's home but the demo's folder.
        const std::string demo = home.file("QuilloSyncDemo");
        const std::string printed = readText(output);
        for (const std::string& path : {demo + "/syncclientconfig.xml", demo + "/QuilloSync",
                                        demo + "/QuilloSyncData/client", demo + "/server/demo/files"})
            EXPECT_NE(std::string::npos, printed.find(path)) << path << "\n" << printed;
        EXPECT_FALSE(Poco::File(home.file("syncclientconfig.xml")).exists());
        EXPECT_FALSE(Poco::File(home.file("QuilloSync")).exists());

        if (c.wholeGroup)
            ::kill(-run.pid(), c.signal);
        else
            ::kill(run.pid(), c.signal);
        EXPECT_EQ(0, run.wait(90000)) << readText(output);
        EXPECT_NE(std::string::npos, readText(output).find("Quillo Sync demo stopped.")) << readText(output);
        const std::set<pid_t> left = stillRunning(started);
        EXPECT_TRUE(left.empty()) << describe(left);
        EXPECT_TRUE(emptyFolder(tmp.path())) << "temporary folders are left in " << tmp.path();
    }
}

// A start with a build in place goes straight to the build, which finds nothing to do; only a
// missing build or other options than the cache holds call for a configure.
TEST_F(Scripts, TheDemosSecondStartBuildsWithoutConfiguringAgain) {
    const std::string build = std::string(QUILLO_SOURCE_DIR) + "/build";
    if (realPath(build) != realPath(QUILLO_BUILD_DIR))
        GTEST_SKIP() << "scripts/run.sh builds in " << build << ", not in this test's build folder";
    if (!contains(readText(build + "/CMakeCache.txt"), "\nCMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"))
        GTEST_SKIP() << "this build has another build type than the one scripts/run.sh asks for";
    StubPrograms stubs(false);
    TempDir home("run-home");
    TempDir tmp("run-tmp");
    const std::string output = home.file("run.out");
    std::map<std::string, std::string> env = demoEnvironment(home, tmp);
    env["QUILLO_BUILD_DIR"] = "";
    env["QUILLO_HEADLESS"] = "1";
    env["QUILLO_BUILD_JOBS"] = "3";
    env["PATH"] = stubs.path();
    ScriptRun run(demoCommand(), env, output);
    ASSERT_TRUE(demoRunning(output)) << readText(output);
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(0, run.wait(90000)) << readText(output);

    // QUILLO_BUILD_JOBS sets the job count.
    const std::string calls = readText(stubs.calls());
    EXPECT_EQ("--build build -j 3 --target quillo-headless quillo-devserver\n", calls) << readText(output);
}

// The scripts' decision to configure: only for a folder without a generated build, or one whose
// cache lacks a value the script asks for.
TEST_F(Scripts, ABuildFolderIsConfiguredOnlyWhenItHasNoBuildOrOtherOptions) {
    const std::string cache = "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nQUILLO_SANITIZE:BOOL=ON\n"
                              "QUILLO_SUBDIRS:STRING=basekit;tests\nQUILLO_EMPTY:STRING=\n";
    const struct {
        const char* name;
        bool cache, makefile;
        const char* options;
        bool configured;
    } cases[] = {
        {"the options the cache holds", true, true, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", true},
        {"several, one with a type", true, true, "-DQUILLO_SANITIZE:BOOL=ON '-DQUILLO_SUBDIRS=basekit;tests'",
         true},
        {"an empty value", true, true, "-DQUILLO_EMPTY=", true},
        {"another build type", true, true, "-DCMAKE_BUILD_TYPE=Debug", false},
        {"an option switched off", true, true, "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_SANITIZE=OFF",
         false},
        {"an option the cache lacks", true, true, "-DQUILLO_BENCH=OFF", false},
        {"a value the cached one begins with", true, true, "-DQUILLO_SUBDIRS=basekit", false},
        {"a configure that did not finish", true, false, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", false},
        {"no build yet", false, false, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir build("configured");
        if (c.cache)
            TestSupport::writeFile(build.file("CMakeCache.txt"), "# a comment\n" + cache);
        if (c.makefile)
            TestSupport::writeFile(build.file("Makefile"), "");
        const std::string said = TestSupport::commandOutput(
            "bash -c 'source \"$0\"/scripts/lib/steps.sh && build_configured \"$@\" && echo configured || "
            "echo not' '" +
            std::string(QUILLO_SOURCE_DIR) + "' '" + build.path() + "' " + c.options);
        EXPECT_EQ(c.configured ? "configured\n" : "not\n", said);
    }
}

// Ctrl-C or SIGTERM while a step runs that would take an hour (the package check, or the command
// of the desktop session) ends the script at once, by that signal, with every process it
// started, and nothing of the later steps runs.
TEST_F(Scripts, ASignalDuringAStepEndsTheScriptAtOnceWithAllItStarted) {
    StubPrograms stubs(true);
    const std::string scripts = std::string(QUILLO_SOURCE_DIR) + "/scripts/";
    const struct {
        const char* name;
        std::vector<std::string> command;
        bool wholeGroup; // Ctrl-C in a terminal reaches every process of the foreground group
        int signal;
    } cases[] = {
        {"devserver.sh, Ctrl-C", {"/bin/bash", scripts + "devserver.sh"}, true, SIGINT},
        {"devserver.sh, kill -INT", {"/bin/bash", scripts + "devserver.sh"}, false, SIGINT},
        {"devserver.sh, kill", {"/bin/bash", scripts + "devserver.sh"}, false, SIGTERM},
        {"run.sh, kill", {"/bin/bash", scripts + "run.sh"}, false, SIGTERM},
        {"test.sh, Ctrl-C", {"/bin/bash", scripts + "test.sh"}, true, SIGINT},
        {"with-desktop.sh, kill",
         {"/bin/bash", scripts + "with-desktop.sh", stubs.slowCommand()},
         false,
         SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("step-home");
        TempDir tmp("step-tmp");
        ::unlink(stubs.started().c_str());
        ::unlink(stubs.calls().c_str());
        const std::string output = home.file("out");
        ScriptRun run(c.command,
                      {{"HOME", home.path()},
                       {"TMPDIR", tmp.path()},
                       {"PATH", stubs.path()},
                       {"QUILLO_BUILD_DIR", ""},
                       {"QUILLO_HEADLESS", "1"},
                       {"QUILLO_IN_DESKTOP", ""}},
                      output);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return TestSupport::fileExists(stubs.started()); },
                                           std::chrono::seconds(60), std::chrono::milliseconds(20)))
            << readText(output);
        const std::set<pid_t> started = descendants(run.pid());
        if (c.wholeGroup)
            ::kill(-run.pid(), c.signal);
        else
            ::kill(run.pid(), c.signal);
        EXPECT_EQ(-c.signal, run.wait(10000)) << readText(output);
        const std::set<pid_t> left = stillRunning(started);
        EXPECT_TRUE(left.empty()) << describe(left);
        EXPECT_EQ("", readText(stubs.calls())) << "it went on to the build";
        EXPECT_TRUE(emptyFolder(tmp.path())) << "temporary folders are left in " << tmp.path();
    }
}

TEST_F(Scripts, WithKeyringKeepsTheAccountPasswordBetweenRuns) {
    TempDir home("keyring-home");
    TempDir tmp("keyring-tmp");
    writePrivateFile(home.file("keyring-password"), "a keyring password\n");
    QuilloDev::DevServerOptions options;
    options.storage = home.file("server");
    options.accounts.push_back({"alice", "alice-pw-7", "", "", false});
    QuilloDev::DevServer server(options);
    server.start();

    const std::string withKeyring = std::string(QUILLO_SOURCE_DIR) + "/scripts/with-keyring.sh";
    const std::string headless = std::string(QUILLO_BUILD_DIR) + "/tools/quillo-headless";
    std::map<std::string, std::string> env{{"HOME", home.path()},
                                           {"TMPDIR", tmp.path()},
                                           {"QUILLO_KEYRING_PASSWORD_FILE", home.file("keyring-password")}};
    const std::string output = home.file("out");
    {
        ScriptRun store({"/bin/bash", withKeyring, headless, "--set-account", server.baseUrl(), "alice"}, env,
                        output, "alice-pw-7\n");
        ASSERT_EQ(0, store.wait(60000)) << readText(output);
    }
    EXPECT_TRUE(Poco::File(home.file("QuilloSyncData/keyring/keyrings")).exists());

    // A new bus and a new Secret Service, over the same keyring: the password is still there.
    const std::string data = home.file("QuilloSyncData/client");
    const std::string lookupOut = home.file("lookup");
    {
        ScriptRun lookup(
            {"/bin/bash", withKeyring, "/usr/bin/secret-tool", "lookup", "scope", data, "name", "password"},
            env, lookupOut);
        ASSERT_EQ(0, lookup.wait(60000)) << readText(lookupOut);
    }
    EXPECT_EQ("alice-pw-7", readText(lookupOut));

    // Another keyring password does not open it.
    writePrivateFile(home.file("other-password"), "not the one\n");
    std::map<std::string, std::string> wrong = env;
    wrong["QUILLO_KEYRING_PASSWORD_FILE"] = home.file("other-password");
    const std::string wrongOut = home.file("wrong");
    {
        ScriptRun locked({"/bin/bash", withKeyring, "/bin/true"}, wrong, wrongOut);
        EXPECT_NE(0, locked.wait(60000));
    }
    EXPECT_NE(std::string::npos, readText(wrongOut).find("stays locked")) << readText(wrongOut);

    // The client runs under it until SIGTERM, and the stop takes everything with it.
    const std::string syncOut = home.file("sync");
    ScriptRun sync({"/bin/bash", withKeyring, headless}, env, syncOut);
    ASSERT_TRUE(
        TestSupport::waitUntil([&] { return readText(syncOut).find("until SIGINT") != std::string::npos; },
                               std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << readText(syncOut);
    const std::set<pid_t> started = descendants(sync.pid());
    ::kill(sync.pid(), SIGTERM);
    EXPECT_EQ(0, sync.wait(60000)) << readText(syncOut);
    const std::set<pid_t> left = stillRunning(started);
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_TRUE(emptyFolder(tmp.path()));
}

TEST_F(Scripts, EachOfTheDemosTwoDevicesGetsTheFileDroppedIntoTheOther) {
    TempDir home("run-home");
    TempDir tmp("run-tmp");
    const std::string output = home.file("run.out");
    ScriptRun run(demoCommand(), demoEnvironment(home, tmp), output);
    ASSERT_TRUE(demoRunning(output)) << readText(output);
    const std::string demo = home.file("QuilloSyncDemo");
    const std::string first = demo + "/QuilloSync";
    const std::string second = demo + "/SecondDevice/QuilloSync";
    EXPECT_TRUE(contains(readText(output), second)) << readText(output);
    const std::set<pid_t> started = descendants(run.pid());

    TestSupport::writeFile(first + "/from-the-first.txt", "dropped into the first device\n");
    TestSupport::writeFile(second + "/from-the-second.txt", "dropped into the second device\n");
    // Each client sends its new file at a quick cycle (within about 35 s); the other one takes it
    // at its next cycle, which begins at most 120 s after its previous one.
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] {
            return readText(second + "/from-the-first.txt") == "dropped into the first device\n" &&
                   readText(first + "/from-the-second.txt") == "dropped into the second device\n";
        },
        std::chrono::seconds(360), std::chrono::milliseconds(500)))
        << readText(output) << "\nfirst device's log:\n"
        << readText(demo + "/QuilloSyncData/client/syncclient.log") << "\nsecond device's log:\n"
        << readText(demo + "/SecondDevice/QuilloSyncData/client/syncclient.log");

    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(0, run.wait(90000)) << readText(output);
    EXPECT_TRUE(contains(readText(output), "Quillo Sync demo stopped.")) << readText(output);
    const std::set<pid_t> left = stillRunning(started);
    EXPECT_TRUE(left.empty()) << describe(left);
    EXPECT_TRUE(emptyFolder(tmp.path())) << "temporary folders are left in " << tmp.path();

    // Both clients gave their data folders back: a client starts on each of them again.
    for (const std::string& device : {demo, demo + "/SecondDevice"}) {
        SCOPED_TRACE(device);
        const std::string summaryOut = home.file("summary.out");
        ScriptRun summary({std::string(QUILLO_BUILD_DIR) + "/tools/quillo-headless", "--summary"},
                          {{"HOME", device}, {"TMPDIR", tmp.path()}}, summaryOut);
        EXPECT_EQ(0, summary.wait(30000)) << readText(summaryOut);
        ::unlink(summaryOut.c_str());
    }
}

TEST_F(Scripts, ASecondDemoOnTheSameFolderIsRefusedAndTheFirstGoesOn) {
    TempDir home("run-home");
    TempDir tmp("run-tmp");
    const std::string output = home.file("run.out");
    ScriptRun run(demoCommand(), demoEnvironment(home, tmp), output);
    ASSERT_TRUE(demoRunning(output)) << readText(output);
    const std::set<pid_t> started = descendants(run.pid());

    TempDir againTmp("run-again-tmp");
    const std::string againOut = home.file("again.out");
    {
        ScriptRun again(demoCommand(), demoEnvironment(home, againTmp), againOut);
        const int rc = again.wait(60000);
        EXPECT_NE(-1000, rc) << "the second run is still going: " << readText(againOut);
        EXPECT_NE(0, rc) << readText(againOut);
    }
    const std::string said = readText(againOut);
    EXPECT_TRUE(contains(said, "already running")) << said;
    EXPECT_FALSE(contains(said, "Quillo Sync demo stopped.")) << said;
    EXPECT_TRUE(emptyFolder(againTmp.path())) << "temporary folders are left in " << againTmp.path();
    EXPECT_EQ(started, stillRunning(started)) << "the first demo lost some of " << describe(started);

    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(0, run.wait(90000)) << readText(output);
    EXPECT_TRUE(contains(readText(output), "Quillo Sync demo stopped.")) << readText(output);
}

TEST_F(Scripts, WithKeyringRefusesAPasswordFileThatIsMissingOrOpenToOthers) {
    const struct {
        const char* name;
        int mode; // -1: no such file
        const char* says;
    } cases[] = {{"missing", -1, "does not exist"},
                 {"readable-by-all", 0644, "too open"},
                 {"readable-by-the-group", 0640, "too open"},
                 {"writable-by-others", 0602, "too open"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("keyring-home");
        TempDir tmp("keyring-tmp");
        const std::string passwordFile = home.file(c.name);
        if (c.mode >= 0) {
            TestSupport::writeFile(passwordFile, "a keyring password\n");
            ASSERT_EQ(0, ::chmod(passwordFile.c_str(), static_cast<mode_t>(c.mode)));
        }
        const std::string output = home.file("out");
        {
            ScriptRun run(
                {"/bin/bash", std::string(QUILLO_SOURCE_DIR) + "/scripts/with-keyring.sh", "/bin/true"},
                {{"HOME", home.path()},
                 {"TMPDIR", tmp.path()},
                 {"QUILLO_KEYRING_PASSWORD_FILE", passwordFile}},
                output);
            EXPECT_EQ(2, run.wait(30000)) << readText(output);
        }
        const std::string said = readText(output);
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << "one line: " << said;
        EXPECT_TRUE(contains(said, passwordFile)) << said;
        EXPECT_TRUE(contains(said, c.says)) << said;
        EXPECT_TRUE(emptyFolder(tmp.path())) << "temporary folders are left in " << tmp.path();
        EXPECT_FALSE(Poco::File(home.file("QuilloSyncData")).exists()) << "a keyring was made";
    }
}

TEST_F(Scripts, TheProgramsOfTheBuildAndItsHttpsDevserverShareOneLastingDevelopmentSet) {
    if (!QUILLO_TLS_DEVELOPMENT_SET)
        GTEST_SKIP() << "this build's programs carry the maker's TLS files";
    const std::string build = QUILLO_BUILD_DIR;
    const std::string set = build + "/dev-tls";

    // Every program of the build trusts the one development CA.
    for (const std::string& folder : {build + "/tools", build + "/desktop"}) {
        if (folder == build + "/desktop" && !TestSupport::fileExists(folder + "/quillo-sync"))
            continue;
        for (const char* name : {"clientca.pem", "clientcert.pem"})
            EXPECT_TRUE(TestSupport::readFile(set + "/" + name) == readText(folder + "/" + name))
                << folder << "/" << name << " is not the one of " << set;
    }
    // An installation made from the build carries it too, so it has to last for years.
    const Poco::Timestamp inFiveYears = Poco::Timestamp() + Poco::Timespan(5 * 365, 0, 0, 0, 0);
    for (const char* name : {"clientca.pem", "clientcert.pem", "server.pem"}) {
        const Poco::DateTime end = Poco::Crypto::X509Certificate(set + "/" + name).expiresOn();
        EXPECT_GT(end.timestamp(), inFiveYears)
            << name << " expires on "
            << Poco::DateTimeFormatter::format(end, Poco::DateTimeFormat::ISO8601_FORMAT);
    }

    // The devserver over HTTPS with the set's server certificate: the headless client tests the
    // account there and stores it.
    TempDir home("https-home");
    TempDir tmp("https-tmp");
    writePrivateFile(home.file("keyring-password"), "a keyring password\n");
    QuilloDev::DevServerOptions options;
    options.storage = home.file("server");
    options.accounts.push_back({"alice", "alice-pw-7", "", "", false});
    options.certFile = set + "/server.pem";
    options.keyFile = set + "/server.key";
    QuilloDev::DevServer server(options);
    server.start();
    ASSERT_EQ(0u, server.baseUrl().rfind("https://", 0)) << server.baseUrl();

    const std::string output = home.file("out");
    ScriptRun store({"/bin/bash", std::string(QUILLO_SOURCE_DIR) + "/scripts/with-keyring.sh",
                     build + "/tools/quillo-headless", "--set-account", server.baseUrl(), "alice"},
                    {{"HOME", home.path()},
                     {"TMPDIR", tmp.path()},
                     {"QUILLO_KEYRING_PASSWORD_FILE", home.file("keyring-password")}},
                    output, "alice-pw-7\n");
    EXPECT_EQ(0, store.wait(60000)) << readText(output);
    EXPECT_TRUE(contains(readText(output), "tested and stored")) << readText(output);
}

} // namespace
