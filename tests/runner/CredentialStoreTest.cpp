/*
 * Tests CredentialStore, which keeps its entries per scope given as a folder path. The tests cover
 * storing, looking up, replacing and removing entries, keeping two scopes apart, and the runner
 * moving the secret rows of its config table into the store and dropping them on a reset. Both
 * fixtures skip their tests when no secret service is reachable. lookedUp fails the test when a
 * lookup reports an error, and it returns "" for an absent name.
 */
#include "runner/CredentialStore.h"
#include "tests/runner/RunnerOpsSupport.h"

using namespace RunnerTest;
using Quillo::Sync::CredentialStore;

namespace {

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_SECRET_SERVICE(); }
    // Each test has scopes of its own, so runs in parallel and earlier runs do not meet.
    TempDir scopeA, scopeB;
};

class CredentialMigration : public RunnerOpsFixture {
protected:
    void SetUp() override {
        RunnerOpsFixture::SetUp();
        SKIP_WITHOUT_SECRET_SERVICE();
    }
};

// The value starts as "not touched", so a result of "" shows that lookup itself set it for an
// absent name.
std::string lookedUp(CredentialStore& store, const std::string& name) {
    std::string value = "not touched";
    EXPECT_TRUE(store.lookup(name, value)) << store.lastError();
    return value;
}

} // namespace

TEST_F(CredentialStoreTest, StoreLookupReplaceRemove) {
    CredentialStore store(scopeA.path());
    EXPECT_EQ("", lookedUp(store, "password"));
    ASSERT_TRUE(store.store("password", "first secret")) << store.lastError();
    EXPECT_EQ("first secret", lookedUp(store, "password"));
    ASSERT_TRUE(store.store("password", "second: with ünïcode & spaces"));
    EXPECT_EQ("second: with ünïcode & spaces", lookedUp(store, "password"));
    EXPECT_EQ("", lookedUp(store, "remoteans")); // another name of the same scope

    // A second object over the same scope sees the same entries.
    CredentialStore again(scopeA.path());
    EXPECT_EQ("second: with ünïcode & spaces", lookedUp(again, "password"));

    EXPECT_TRUE(store.remove("password"));
    EXPECT_EQ("", lookedUp(store, "password"));
    EXPECT_TRUE(store.remove("password")); // removing what is not there is no error
    ASSERT_TRUE(store.store("sha1password", "abc"));
    EXPECT_TRUE(store.store("sha1password", "")); // an empty value removes
    EXPECT_EQ("", lookedUp(store, "sha1password"));
    EXPECT_EQ("", store.lastError());
}

TEST_F(CredentialStoreTest, TwoScopesAreIndependent) {
    CredentialStore a(scopeA.path()), b(scopeB.path());
    ASSERT_TRUE(a.store("password", "for a"));
    EXPECT_EQ("", lookedUp(b, "password"));
    ASSERT_TRUE(b.store("password", "for b"));
    EXPECT_EQ("for a", lookedUp(a, "password"));
    EXPECT_EQ("for b", lookedUp(b, "password"));
    EXPECT_TRUE(a.remove("password"));
    EXPECT_EQ("", lookedUp(a, "password"));
    EXPECT_EQ("for b", lookedUp(b, "password"));
    // Removes scopeB's entry as well, so this test leaves nothing behind in the secret service.
    b.remove("password");
}

TEST_F(CredentialMigration, SecretRowsMoveIntoTheStoreAndResetRemovesThem) {
    makeRunner();
    const std::map<std::string, std::string> legacy = {
        {"password", "legacy-pw-77"},
        {"sha1password", "0123456789abcdef0123456789abcdef01234567"},
        {"remoteans", "legacy-answer"}};
    for (const auto& row : legacy)
        runner->db->setConfig("config", row.first, row.second);
    runner->db->setConfig("config", "profile", "alice");

    for (int round = 0; round < 2; ++round) { // taken from the rows, then from the store
        Quillo::KeyValueMap map = runner->getAccounts().front();
        for (const auto& row : legacy) {
            // In each round the three secrets come through getAccounts while their config rows
            // stay empty; profile is not a secret and stays a row.
            EXPECT_EQ(row.second, (*map)[row.first]) << row.first << " round " << round;
            EXPECT_EQ("", config(row.first)) << row.first;
        }
        EXPECT_EQ("alice", (*map)["profile"]);
    }
    CredentialStore store(data.path());
    for (const auto& row : legacy)
        EXPECT_EQ(row.second, lookedUp(store, row.first));
    // Neither the log text nor the raw bytes of the database file may contain the password.
    EXPECT_FALSE(contains(logText(), "legacy-pw-77"));
    EXPECT_FALSE(contains(dbBytes(), "legacy-pw-77")) << "residue in the database file";

    // A reset removes the entries from the store, so accounts read afterwards come back without
    // secrets.
    runner->resetSyncData();
    for (const auto& row : legacy)
        EXPECT_EQ("", lookedUp(store, row.first)) << row.first;
    Quillo::KeyValueMap map = runner->getAccounts().front();
    for (const auto& row : legacy)
        EXPECT_EQ("", (*map)[row.first]) << row.first;
}
