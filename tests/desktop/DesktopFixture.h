#pragma once

#include "desktop/MyApp.h"
#include "devserver/DevServer.h"
#include "runner/FSAppRunner.h"
#include "tests/runner/RunnerOpsSupport.h"

#include <memory>
#include <string>

namespace GuiTest {

// A fresh home folder, an in-process devserver with the account "alice", and the application
// object's runner pointer, which the windows read as the program's do. The runner is stopped and
// deleted again after each test.
class DesktopFixture : public RunnerTest::RunnerFixture {
protected:
    void SetUp() override {
        RunnerTest::RunnerFixture::SetUp();
        timing.secondUs = 20000;
        QuilloDev::DevServerOptions options;
        options.storage = serverFolder.path();
        QuilloDev::DevAccount account;
        account.profile = "alice";
        account.password = kPassword;
        options.accounts.push_back(account);
        options.mainProfile = "alice";
        osTag = options.osTag;
        server.reset(new QuilloDev::DevServer(options));
        server->start();
    }
    void TearDown() override {
        dropRunner(); // the worker stops before its server goes
        server->stop();
        RunnerTest::RunnerFixture::TearDown();
    }

    Quillo::Sync::FSAppRunner* app() { return wxGetApp().m_runner; }

    Quillo::Sync::FSAppRunner& makeRunner() {
        dropRunner();
        wxGetApp().m_runner = new Quillo::Sync::FSAppRunner(inHome("app"), data.path(), timing);
        return *app();
    }
    // Stores the devserver's account for the runner, which starts syncing with it.
    void startSyncing() {
        app()->applyAccountSettings(RunnerTest::accountList(
            {{"url", server->baseUrl()}, {"profile", "alice"}, {"password", kPassword}, {"os", osTag}}));
    }
    void dropRunner() {
        if (Quillo::Sync::FSAppRunner* runner = app()) {
            runner->stop();
            delete runner;
            wxGetApp().m_runner = nullptr;
        }
    }
    std::string syncPath(const std::string& relative = "") const {
        return inHome("QuilloSync") + (relative.empty() ? "" : "/" + relative);
    }

    static constexpr const char* kPassword = "secret-Rz4";
    Quillo::Sync::EngineTiming timing;
    TestSupport::TempDir data;
    TestSupport::TempDir serverFolder;
    std::unique_ptr<QuilloDev::DevServer> server;
    std::string osTag;
};

} // namespace GuiTest
