// The account's secrets when the desktop has no reachable Secret Service. libsecret keeps its
// service connection for the life of the process, so this program points the session bus at a
// place where none listens before anything can connect.
#include "basekit/Util.h"
#include "runner/CredentialStore.h"
#include "tests/runner/RunnerOpsSupport.h"

#include <cstdlib>

using namespace RunnerTest;
using Quillo::Sync::CredentialStore;

namespace {

const bool gBusIsBogus = [] {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillo-test/bus", 1);
    return true;
}();

class NoSecretService : public RunnerOpsFixture {};

} // namespace

TEST_F(NoSecretService, StoreFailsWithAClearErrorAndKeepsNothing) {
    ASSERT_TRUE(gBusIsBogus);
    TempDir scope;
    CredentialStore store(scope.path());
    EXPECT_FALSE(store.store("password", "kept-nowhere-31"));
    EXPECT_TRUE(contains(store.lastError(), "Secret Service")) << store.lastError();
    EXPECT_FALSE(contains(store.lastError(), "kept-nowhere-31"));
    std::string value = "x";
    EXPECT_FALSE(store.lookup("password", value));
    EXPECT_EQ("", value);
    EXPECT_FALSE(store.remove("password"));
}

TEST_F(NoSecretService, AccountSettingsStoreNoSecretInTheClear) {
    makeRunner();
    const std::string password = "clear-pw-Qx9";
    const std::string digest = Quillo::Util::getSHA1Hash(password);
    runner->applyAccountSettings(
        accountList({{"profile", "alice"}, {"password", password}, {"remoteans", "ans-Qx9"}}));
    EXPECT_EQ("alice", config("profile"));
    Quillo::KeyValueMap map = runner->getAccounts().front();
    EXPECT_EQ("", (*map)["password"]);
    EXPECT_EQ("", (*map)["sha1password"]);
    for (const char* key : {"password", "sha1password", "remoteans"})
        EXPECT_EQ("", config(key)) << key;
    const std::string log = logText();
    EXPECT_TRUE(contains(log, "Secret Service")) << log;
    for (const std::string& secret : {password, digest, std::string("ans-Qx9")}) {
        EXPECT_FALSE(contains(dbBytes(), secret)) << secret;
        EXPECT_FALSE(contains(log, secret)) << secret;
        EXPECT_FALSE(contains(readFile(configPath()), secret)) << secret;
    }
}

TEST_F(NoSecretService, OldSecretRowsAreEmptiedEvenWhenTheStoreIsAway) {
    makeRunner();
    runner->db->setConfig("config", "password", "old-row-pw");
    Quillo::KeyValueMap map = runner->getAccounts().front();
    EXPECT_EQ("old-row-pw", (*map)["password"]); // still usable for this run
    EXPECT_EQ("", config("password"));
    EXPECT_EQ("", (*runner->getAccounts().front())["password"]);
    EXPECT_FALSE(contains(logText(), "old-row-pw"));
}
