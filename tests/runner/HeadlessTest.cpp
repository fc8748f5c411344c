// The headless start-up as a separate process with its own home folder.

#include "tests/runner/HeadlessProcess.h"
#include "tests/runner/RunnerOpsSupport.h"

#include "devserver/DevServer.h"
#include "runner/CredentialStore.h"
#include "runner/DataFolderLock.h"
#include "store/FSSyncDB.h"
#include "tests/support/AccountTestRequests.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <chrono>

using namespace RunnerTest;

namespace {

// What one run of the headless binary left behind: its exit code, which stays -1 only if it is
// never filled in, and everything it wrote to standard output and standard error.
struct HeadlessRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the headless binary to its end with HOME and the working folder both set to the given home.
// It writes the given input to standard input, then collects the whole output and the exit code.
// Entries of extraEnv are laid over the HOME entry, so one of them could replace it.
HeadlessRun runHeadless(const std::string& home, const std::vector<std::string>& args = {},
                        const std::string& input = "", const Poco::Process::Env& extraEnv = {}) {
    Poco::Pipe inPipe;
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    // With HOME pointing at a temporary folder, the client's default places (syncclientconfig.xml,
    // QuilloSync and QuilloSyncData) all land inside it, as the first test checks.
    Poco::Process::Env env{{"HOME", home}};
    for (const auto& entry : extraEnv)
        env[entry.first] = entry.second;
    Poco::ProcessHandle process =
        Poco::Process::launch(QUILLO_HEADLESS_BIN, args, home, &inPipe, &outPipe, &errPipe, env);
    {
        // The stream lives only in this block so that the input is written out before the pipe's
        // write end is closed below.
        Poco::PipeOutputStream in(inPipe);
        in << input;
    }
    // Closing the write end gives the child end of input; a client that reads its password from
    // standard input would otherwise wait for more.
    inPipe.close();
    HeadlessRun run;
    Poco::PipeInputStream out(outPipe);
    Poco::PipeInputStream err(errPipe);
    // Standard output is read to its end before standard error, and the process is waited for only
    // after both, so the exit code belongs to a process that has finished writing.
    Poco::StreamCopier::copyToString(out, run.out);
    Poco::StreamCopier::copyToString(err, run.err);
    run.exitCode = process.wait();
    return run;
}

// What a home's client has stored as its account: the settings and the password.
struct StoredAccount {
    std::string url, profile, os, password;
};

// Reads back what the client in the given home stored: url, profile and os from its database, and
// the password from the credential store of its data folder. The database is opened only when its
// file is there, so a run that stopped before making it leaves these three empty. The password
// stays empty when the lookup finds nothing.
StoredAccount storedAccount(const std::string& home) {
    StoredAccount stored;
    const std::string data = home + "/QuilloSyncData/client";
    Quillo::Sync::FSSyncDB db;
    if (isFile(data + "/syncclient.db") && db.openDB(data + "/syncclient.db", "")) {
        stored.url = db.getConfig("config", "url", "");
        stored.profile = db.getConfig("config", "profile", "");
        stored.os = db.getConfig("config", "os", "");
        db.closeDB();
    }
    Quillo::Sync::CredentialStore(data).lookup("password", stored.password);
    return stored;
}

} // namespace

TEST(Headless, FirstStartMakesEverythingAndSaysWhere) {
    TempDir home;
    const HeadlessRun run = runHeadless(home.path());
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;

    const std::string data = home.file("QuilloSyncData/client");
    EXPECT_TRUE(isFolder(home.file("QuilloSync")));
    EXPECT_TRUE(isFile(data + "/syncclient.db"));
    EXPECT_TRUE(isFile(data + "/syncclient.log"));
    // A first start writes a configuration file that keeps both locations at their defaults.
    const std::map<std::string, std::string> config{{"syncclientlocation", "DEFAULT"},
                                                    {"syncfolderlocation", "DEFAULT"}};
    EXPECT_EQ(config, configFields(home.file("syncclientconfig.xml")));

    // Each path is searched with its line end, so a longer path that merely starts with the
    // expected one does not pass.
    for (const std::string& line :
         {"Configuration file: " + home.file("syncclientconfig.xml"),
          "Sync folder:        " + home.file("QuilloSync"), "Data folder:        " + data,
          "Database:           " + data + "/syncclient.db",
          "Log:                " + data + "/syncclient.log"})
        EXPECT_NE(std::string::npos, run.out.find(line + "\n")) << line << "\n" << run.out;
    // No reported place may be flagged as missing after a first start.
    EXPECT_EQ(std::string::npos, run.out.find("(missing)")) << run.out;

    // A second start keeps the client id it printed the first time.
    const std::string::size_type at = run.out.find("Client id:");
    ASSERT_NE(std::string::npos, at);
    // Takes the whole "Client id:" line up to its line end, so the second run must print the very
    // same id.
    const std::string idLine = run.out.substr(at, run.out.find('\n', at) - at);
    const HeadlessRun again = runHeadless(home.path());
    ASSERT_EQ(0, again.exitCode) << again.err;
    EXPECT_NE(std::string::npos, again.out.find(idLine)) << again.out;
}

// A plain file named blocker stands where a folder would have to be made, so a location under it
// can never be created. Each case writes a configuration file with only its own key pointing
// there, and expects exit code 1 with the message for that location.
TEST(Headless, FoldersThatCannotBeMadeEndTheRunWithAnError) {
    TempDir home;
    writeFile(home.file("blocker"), "x");
    struct Case {
        const char* key;
        const char* message;
    };
    for (const Case& c : {Case{"syncclientlocation", "Failed to create required data directories."},
                          Case{"syncfolderlocation", "The sync folder cannot be created."}}) {
        writeConfig(home.file("syncclientconfig.xml"), {{c.key, home.file("blocker/inside")}});
        const HeadlessRun run = runHeadless(home.path());
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    }
}

// Usage errors exit with 2, name the problem after the program's prefix and print the usage. An
// account name that is itself an option, such as "--os", counts as missing.
TEST(Headless, UsageErrorsNameTheOptionAndHelpIsNoError) {
    TempDir home;
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--set-account"}, "--set-account needs the server URL and the account name"},
        {{"--set-account", "http://127.0.0.1:1"}, "--set-account needs the server URL and the account name"},
        {{"--set-account", "http://127.0.0.1:1", "--os", "X"},
         "--set-account needs the server URL and the account name"},
        {{"--set-account", "http://127.0.0.1:1", "alice", "--os"}, "--os needs a value"},
        {{"--friendly", "box"}, "--os and --friendly go with --set-account"},
        {{"--summary", "--set-account", "http://127.0.0.1:1", "alice"}, "--set-account cannot be combined"},
    };
    for (const auto& c : cases) {
        const HeadlessRun run = runHeadless(home.path(), c.args);
        EXPECT_EQ(2, run.exitCode) << c.message;
        EXPECT_TRUE(contains(run.err, std::string("quillo-headless: ") + c.message)) << run.err;
        EXPECT_TRUE(contains(run.err, "usage:")) << run.err;
    }
    // --help prints the usage to standard output alone and exits with 0.
    const HeadlessRun help = runHeadless(home.path(), {"--help"});
    EXPECT_EQ(0, help.exitCode);
    EXPECT_TRUE(contains(help.out, "usage: quillo-headless")) << help.out;
    EXPECT_TRUE(help.err.empty()) << help.err;
    // The home stays bare, so arguments are checked before any folder is made.
    EXPECT_FALSE(isFolder(home.file("QuilloSyncData")))
        << "neither a usage error nor --help sets anything up";
}

// Each case runs --set-account in a fresh home, with the password on standard input, and then
// reads back what was stored. Malformed URLs and a missing password end with 2; failures while
// reaching or checking the server or the keyring end with 1. Only the last case stores anything.
TEST(Headless, SetAccountStoresOnlyWhatPassedTheServersTest) {
    SKIP_WITHOUT_SECRET_SERVICE();
    TempDir serverFolder;
    // Each server keeps its own storage subfolder and knows alice. The one made without the sync
    // plugin stands for a server that lacks the sync application. The os tag is what the stored os
    // must equal on success.
    auto makeServer = [&](const std::string& name, bool syncPlugin) {
        QuilloDev::DevServerOptions options;
        options.storage = serverFolder.file(name);
        options.accounts.push_back({"alice", "right-pw-5", "", "", false});
        options.syncPlugin = syncPlugin;
        options.osTag = "QUILLO_LINUX";
        std::unique_ptr<QuilloDev::DevServer> server(new QuilloDev::DevServer(options));
        server->start();
        return server;
    };
    std::unique_ptr<QuilloDev::DevServer> server = makeServer("with-sync", true);
    std::unique_ptr<QuilloDev::DevServer> noSync = makeServer("without-sync", false);
    std::string closedUrl;
    {
        // Binding port 0 lets the system pick a free loopback port. The socket closes at the end
        // of this block, leaving a URL where nothing listens.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedUrl = "http://127.0.0.1:" + std::to_string(probe.address().port());
    }
    TempDir noBusRuntime;

    const Poco::Process::Env noExtra;
    // A bus address whose socket does not exist, so the Secret Service cannot be reached.
    const Poco::Process::Env bogusBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillo-test/bus"}};
    // No bus address at all, and a runtime folder that is empty, for the case the client reports
    // as having no D-Bus session bus.
    const Poco::Process::Env noBus{{"DBUS_SESSION_BUS_ADDRESS", ""},
                                   {"XDG_RUNTIME_DIR", noBusRuntime.path()}};
    const struct {
        const char* name;
        std::string url;
        const char* password;
        const Poco::Process::Env* env;
        int exitCode;
        const char* message;
    } cases[] = {
        {"no scheme", "127.0.0.1:8080", "right-pw-5", &noExtra, 2, "is not a server URL"},
        {"not a url", "not a url", "right-pw-5", &noExtra, 2, "is not a server URL"},
        {"ftp", "ftp://127.0.0.1/", "right-pw-5", &noExtra, 2, "is not a server URL"},
        {"no host", "http://", "right-pw-5", &noExtra, 2, "is not a server URL"},
        {"no password", server->baseUrl(), "", &noExtra, 2, "No password on standard input"},
        {"wrong password", server->baseUrl(), "wrong-pw", &noExtra, 1,
         "Verify that the login information is correct."},
        {"no server there", closedUrl, "right-pw-5", &noExtra, 1, "Verify that the software is running."},
        {"no sync application", noSync->baseUrl(), "right-pw-5", &noExtra, 1,
         "Verify that the sync app is installed"},
        {"no Secret Service", server->baseUrl(), "right-pw-5", &bogusBus, 1, "Secret Service"},
        {"no D-Bus session", server->baseUrl(), "right-pw-5", &noBus, 1, "No D-Bus session bus"},
        {"good", server->baseUrl(), "right-pw-5", &noExtra, 0, "tested and stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const HeadlessRun run = runHeadless(home.path(), {"--set-account", c.url, "alice"},
                                            std::string(c.password) + "\n", *c.env);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.out << run.err;
        // Success is reported on standard output, every failure on standard error.
        EXPECT_TRUE(contains(c.exitCode == 0 ? run.out : run.err, c.message)) << run.out << run.err;
        const StoredAccount stored = storedAccount(home.path());
        if (c.exitCode == 0) {
            EXPECT_EQ(c.url, stored.url);
            EXPECT_EQ("alice", stored.profile);
            EXPECT_EQ("QUILLO_LINUX", stored.os) << "as the server reports it";
            EXPECT_EQ(c.password, stored.password);
        } else {
            EXPECT_EQ("", stored.url);
            EXPECT_EQ("", stored.profile);
            EXPECT_EQ("", stored.password);
            // A failed run never echoes the password it was given.
            EXPECT_FALSE(contains(run.err, "right-pw-5")) << run.err;
        }
    }
}

// Checks that --set-account sends the server the requests that expectAccountTestRequests expects
// of the set-up dialog's account test.
TEST(Headless, SetAccountRunsTheSetUpDialogsAccountTest) {
    SKIP_WITHOUT_SECRET_SERVICE();
    TempDir serverFolder;
    QuilloDev::DevServerOptions options;
    options.storage = serverFolder.path();
    options.accounts.push_back({"alice", "right-pw-5", "", "", false});
    QuilloDev::DevServer server(options);
    server.start();
    TempDir home;
    const HeadlessRun run =
        runHeadless(home.path(), {"--set-account", server.baseUrl(), "alice"}, "right-pw-5\n");
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;
    TestSupport::expectAccountTestRequests(server.requestsSeen());
}

TEST(Headless, ASecondClientOnTheSameDataFolderRefusesToStart) {
    TempDir home;
    const std::string data = home.file("QuilloSyncData/client");
    Poco::File(data).createDirectories();
    // The lock is held only while this lambda runs. The client therefore starts while another
    // holder has the data folder, and the lock is let go once the run has returned.
    const HeadlessRun run = [&] {
        Quillo::Sync::DataFolderLock held(data);
        return runHeadless(home.path(), {"--summary"});
    }();
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_TRUE(
        contains(run.err, "Another Quillo Sync client is already running with the data folder " + data))
        << run.err;
    EXPECT_FALSE(isFile(data + "/syncclient.db")) << "refused before it opened anything";
    EXPECT_EQ(0, runHeadless(home.path(), {"--summary"}).exitCode) << "free again once the holder let go";
}

// Whatever keeps the stored account's password from the client (no Secret Service, the keyring's
// items cleared), the client says so and ends before it sends anything: a client that went on
// would log in with an empty password at every cycle.
TEST(Headless, StoredAccountWhosePasswordCannotBeReadSaysWhyAndExits) {
    SKIP_WITHOUT_SECRET_SERVICE();
    QuilloDev::DevServerOptions options;
    TempDir serverFolder;
    options.storage = serverFolder.path();
    options.accounts.push_back({"alice", "right-pw-5", "", "", false});
    QuilloDev::DevServer server(options);
    server.start();
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        bool clearItems;
        const char* cause;
    } cases[] = {
        {"no Secret Service",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillo-test/bus"}},
         false,
         "Secret Service"},
        {"the keyring's items cleared", {}, true, "holds no password for the account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // Stores the account first, with the password in the keyring, so the start below has a
        // complete account to read.
        ASSERT_EQ(
            0,
            runHeadless(home.path(), {"--set-account", server.baseUrl(), "alice"}, "right-pw-5\n").exitCode);
        if (c.clearItems) {
            Quillo::Sync::CredentialStore secrets(home.file("QuilloSyncData/client"));
            // Removes the three secrets from the keyring while the database still names the
            // account.
            for (const char* name : {"password", "sha1password", "remoteans"})
                ASSERT_TRUE(secrets.remove(name)) << secrets.lastError();
        }
        // Request counts are taken before the start, so the checks below see only what this client
        // sent.
        const int logins = server.requestCount("/core/loginprofile");
        const int infos = server.requestCount("/core/getauthenticationinfo");
        // No arguments and no input: an ordinary start that has to read the stored password.
        HeadlessProcess client(home.path(), {}, "", c.env);
        EXPECT_TRUE(client.endsWithin(std::chrono::seconds(30))) << "still running without its password\n"
                                                                 << client.output();
        EXPECT_EQ(1, client.exitCode()) << client.output();
        EXPECT_TRUE(contains(client.output(), c.cause)) << client.output();
        EXPECT_TRUE(contains(client.output(), "password cannot be read")) << client.output();
        EXPECT_FALSE(contains(client.output(), "Syncing ")) << client.output();
        EXPECT_EQ(logins, server.requestCount("/core/loginprofile")) << "no login with an empty password";
        EXPECT_EQ(infos, server.requestCount("/core/getauthenticationinfo")) << "nothing sent at all";
    }
}

// A keyring that stops answering (a daemon that hangs) holds the client only until its stop
// signal, or else until the keyring call's deadline, which names the cause. The keyring is one of
// this test's own, so that stopping it leaves the other tests' alone.
TEST(Headless, AKeyringThatDoesNotAnswerHoldsTheClientOnlyUntilAStopOrItsDeadline) {
    SKIP_WITHOUT_SECRET_SERVICE();
    // A session bus with a keyring of this test's own, whose env() is handed to each client.
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << "no private session bus with a keyring";
    QuilloDev::DevServerOptions options;
    TempDir serverFolder;
    options.storage = serverFolder.path();
    options.accounts.push_back({"alice", "right-pw-5", "", "", false});
    // Bob exists so that the --set-account case has a second, valid account to test while the
    // keyring hangs.
    options.accounts.push_back({"bob", "bobs-pw-6", "", "", false});
    QuilloDev::DevServer server(options);
    server.start();
    TempDir home;
    {
        // The set-up run is scoped so it has ended before the keyring is frozen.
        HeadlessProcess setUp(home.path(), {"--set-account", server.baseUrl(), "alice"}, "right-pw-5\n",
                              keyring.env());
        ASSERT_TRUE(setUp.endsWithin(std::chrono::seconds(60)));
        ASSERT_EQ(0, setUp.exitCode()) << setUp.output();
    }
    // From here the keyring stops answering until it is unfrozen below.
    keyring.freeze(true);
    const std::string log = home.file("QuilloSyncData/client/syncclient.log");
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        bool stop;
        int exitCode;
        const char* says;
    } cases[] = {
        {"a start, stopped", {}, "", true, 0, "Stopping (SIGTERM)"},
        {"--set-account, stopped",
         {"--set-account", server.baseUrl(), "bob"},
         "bobs-pw-6\n",
         true,
         0,
         "Nothing was stored."},
        {"a start, left to the deadline", {}, "", false, 1, "the keyring did not answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log's length before this run, so the search below finds only this run's "SyncPath: "
        // line and not one from an earlier case.
        const std::size_t logged = readFile(log).size();
        HeadlessProcess client(home.path(), c.args, c.input, keyring.env());
        // Set up and on its way to the keyring.
        ASSERT_TRUE(
            waitUntil([&] { return readFile(log).find("SyncPath: ", logged) != std::string::npos; }, 30000))
            << client.output();
        if (c.stop)
            client.signal(SIGTERM);
        // A stopped run has 5 seconds to end; one left alone has 20, which must cover the keyring
        // call's own deadline.
        EXPECT_TRUE(client.endsWithin(std::chrono::seconds(c.stop ? 5 : 20))) << client.output();
        EXPECT_EQ(c.exitCode, client.exitCode()) << client.output();
        EXPECT_TRUE(contains(client.output(), c.says)) << client.output();
    }
    keyring.freeze(false);
    Quillo::Sync::FSSyncDB db;
    ASSERT_TRUE(db.openDB(home.file("QuilloSyncData/client/syncclient.db"), ""));
    // Had the stopped --set-account for bob stored anything, the profile would no longer be alice.
    EXPECT_EQ("alice", db.getConfig("config", "profile", "")) << "the stopped --set-account stored nothing";
    db.closeDB();
}
