#include "basekit/Util.h"
#include "devserver/DevServer.h"
#include "tests/runner/RunnerOpsSupport.h"

#include <Poco/DirectoryIterator.h>

using namespace RunnerTest;

namespace {

// A runner whose account lives on an in-process devserver.
class RunnerSync : public RunnerOpsFixture {
protected:
    void SetUp() override {
        RunnerOpsFixture::SetUp();
        SKIP_WITHOUT_SECRET_SERVICE();
        QuilloDev::DevServerOptions options;
        options.storage = serverFolder.path();
        QuilloDev::DevAccount account;
        account.profile = "alice";
        account.password = "secret-Rz4";
        options.accounts.push_back(account);
        options.mainProfile = "alice";
        options.lockLapseSeconds = 5;
        server.reset(new QuilloDev::DevServer(options));
        server->start();
        osTag = options.osTag;
    }
    void TearDown() override {
        runner.reset(); // the worker stops before its server goes
        if (server)
            server->stop();
        RunnerOpsFixture::TearDown();
    }
    std::string onServer(const std::string& relative) const {
        return server->filesRoot("alice") + "/" + relative;
    }

    TempDir serverFolder;
    std::unique_ptr<QuilloDev::DevServer> server;
    std::string osTag;
};

} // namespace

TEST_F(RunnerSync, AStartedRunnerSyncsAFileUp) {
    makeRunner();
    writeFile(syncPath("hello.txt"), "hello from the runner");
    runner->applyAccountSettings(accountList(
        {{"url", server->baseUrl()}, {"profile", "alice"}, {"password", "secret-Rz4"}, {"os", osTag}}));
    ASSERT_TRUE(runner->isRunning());
    runner->checkForChanges();
    EXPECT_TRUE(waitUntil([&] { return readFile(onServer("hello.txt")) == "hello from the runner"; }, 60000))
        << "status: " << runner->getSyncStatus() << "\n"
        << logText();
    EXPECT_FALSE(contains(logText(), "secret-Rz4"));
    EXPECT_FALSE(contains(logText(), Quillo::Util::getSHA1Hash("secret-Rz4")));

    runner->stop();
    EXPECT_FALSE(runner->isRunning());
    EXPECT_EQ("Idle", runner->getSyncStatus());
}

// Everything the client makes in its data folder is the user's alone, whenever it is made: the
// download cache with the files that pass through it, and a log file that rotation made anew. A
// downloaded file reaches the sync folder with the permissions a file made there gets.
TEST_F(RunnerSync, EveryDataFolderFileIsTheUsersAloneAfterADownloadAndALogRotation) {
    const UseUmask usual(022);
    const Quillo::KeyValueList account = accountList(
        {{"url", server->baseUrl()}, {"profile", "alice"}, {"password", "secret-Rz4"}, {"os", osTag}});
    // The file goes up, and this client forgets it: set up anew, it downloads the server's copy.
    makeRunner();
    writeFile(syncPath("from-server.txt"), "downloaded through the cache");
    runner->applyAccountSettings(account);
    runner->checkForChanges();
    ASSERT_TRUE(waitUntil([&] { return Poco::File(onServer("from-server.txt")).exists(); }, 60000))
        << logText();
    runner->stop();
    Poco::File(syncPath("from-server.txt")).remove();
    runner->resetSyncData();
    runner->applyAccountSettings(account);
    ASSERT_TRUE(waitUntil(
        [&] { return readFile(syncPath("from-server.txt")) == "downloaded through the cache"; }, 60000))
        << logText();
    EXPECT_EQ(0644, permissionsOf(syncPath("from-server.txt")));
    EXPECT_EQ(0700, permissionsOf(data.file(".quillocache")));
    runner->stop();

    // Past the rotation size, so that the log starts a new file.
    const std::string line(64 * 1024, 'r');
    for (int i = 0; i < 40; ++i)
        Poco::Logger::get("Sync").information(line);
    Poco::Logger::get("Sync").information("after the rotation");
    ASSERT_TRUE(Poco::File(data.file("syncclient.log.0")).exists());
    ASSERT_TRUE(contains(logText(), "after the rotation"));

    std::vector<std::string> pending{data.path()};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        EXPECT_EQ(0700, permissionsOf(folder)) << folder;
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            if (it->isDirectory() && !it->isLink())
                pending.push_back(it->path());
            else
                EXPECT_EQ(0600, permissionsOf(it->path())) << it->path();
        }
    }
}
