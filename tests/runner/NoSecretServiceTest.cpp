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

TEST_F(NoSecretService, AccountSettingsAreRefusedWholeWithTheCauseAndNoSecretInTheClear) {
    makeRunner();
    const std::string password = "clear-pw-Qx9";
    const std::string digest = Quillo::Util::getSHA1Hash(password);
    std::string cause;
    try {
        runner->applyAccountSettings(accountList({{"url", "http://127.0.0.1:1"},
                                                  {"profile", "alice"},
                                                  {"password", password},
                                                  {"remoteans", "ans-Qx9"},
                                                  {"os", "QUILLO_LINUX"}}));
        ADD_FAILURE() << "a store that cannot keep the password must fail the operation";
    } catch (const Quillo::Sync::CredentialStoreError& e) {
        cause = e.what();
    }
    EXPECT_TRUE(contains(cause, "Secret Service")) << cause;
    // Nothing of the account is half stored, and no worker logs in with an empty password.
    for (const char* key : {"url", "profile", "os", "password", "sha1password", "remoteans"})
        EXPECT_EQ("", config(key)) << key;
    EXPECT_FALSE(runner->isRunning());
    EXPECT_FALSE(runner->worker);
    const std::string log = logText();
    EXPECT_TRUE(contains(log, "Secret Service")) << log;
    for (const std::string& secret : {password, digest, std::string("ans-Qx9")}) {
        EXPECT_FALSE(contains(dbBytes(), secret)) << secret;
        EXPECT_FALSE(contains(log, secret)) << secret;
        EXPECT_FALSE(contains(readFile(configPath()), secret)) << secret;
        EXPECT_FALSE(contains(cause, secret)) << secret;
    }
}

TEST_F(NoSecretService, StoredAccountWhoseSecretsCannotBeReadStartsNoSync) {
    makeRunner();
    // An account stored while the keyring could be used; now it cannot.
    runner->db->setConfig("config", "url", "http://127.0.0.1:1");
    runner->db->setConfig("config", "profile", "alice");
    Quillo::KeyValueMap map = runner->getAccounts().front();
    EXPECT_EQ("", (*map)["password"]);
    EXPECT_TRUE(contains(runner->credentialError(), "Secret Service")) << runner->credentialError();
    EXPECT_TRUE(runner->start());
    EXPECT_FALSE(runner->isRunning()) << "a worker would log in with an empty password";
    EXPECT_TRUE(contains(logText(), "Syncing not started")) << logText();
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
