#pragma once

#include "runner/FSAppRunner.h"
#include "tests/runner/RunnerTestSupport.h"
#include "tests/support/Wait.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace RunnerTest {

typedef std::shared_ptr<Quillo::Sync::FSAppRunner> FSAppRunnerPtr;

// A Secret Service is there to be used when a session bus is, or inside the test desktop.
inline bool secretServiceExpected() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* desktop = std::getenv("QUILLO_IN_DESKTOP");
    return (bus && *bus) || (desktop && std::string(desktop) == "1");
}

#define SKIP_WITHOUT_SECRET_SERVICE()                                                                        \
    do {                                                                                                     \
        if (!::RunnerTest::secretServiceExpected())                                                          \
            GTEST_SKIP() << "no D-Bus session bus and not inside scripts/with-desktop.sh: no Secret "        \
                            "Service to store the account's secrets in";                                     \
    } while (0)

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    return TestSupport::waitUntil(condition, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(10));
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

inline Quillo::KeyValueList accountList(const std::map<std::string, std::string>& values) {
    Quillo::KeyValueMap map(new std::map<std::string, std::string>(values));
    return Quillo::KeyValueList(1, map);
}

// A runner over a fresh home folder (and with it a fresh sync folder, home + "QuilloSync") and a
// fresh data folder, on a shortened engine schedule.
class RunnerOpsFixture : public RunnerFixture {
protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        timing.secondUs = 20000;
    }
    void TearDown() override {
        runner.reset();
        RunnerFixture::TearDown();
    }

    FSAppRunnerPtr makeRunner() {
        runner.reset(); // one runner per data folder at a time
        runner.reset(new Quillo::Sync::FSAppRunner(inHome("app"), data.path(), timing));
        return runner;
    }
    std::string syncPath(const std::string& relative = "") const {
        return inHome("QuilloSync") + (relative.empty() ? "" : "/" + relative);
    }
    std::string logText() const { return readFile(data.file("syncclient.log")); }
    std::string dbBytes() const { return readFile(data.file("syncclient.db")); }
    std::string config(const std::string& name) { return runner->db->getConfig("config", name, ""); }

    Quillo::Sync::EngineTiming timing;
    TempDir data;
    FSAppRunnerPtr runner;
};

} // namespace RunnerTest
