#include "basekit/Util.h"
#include "devserver/DevServer.h"
#include "tests/runner/RunnerOpsSupport.h"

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
