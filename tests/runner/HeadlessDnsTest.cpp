// A client whose server name never resolves (a name server that takes queries and answers none)
// still ends on SIGTERM within seconds. The test process runs in namespaces of its own with such a
// name server, and the client it starts with it, so this has a binary of its own.
#include "tests/runner/HeadlessProcess.h"
#include "tests/runner/RunnerOpsSupport.h"

#include "basekit/Util.h"
#include "runner/CredentialStore.h"
#include "store/FSSyncDB.h"
#include "tests/support/SilentDns.h"

using namespace RunnerTest;

TEST(HeadlessDns, SigtermEndsAClientWhoseServerNameGetsNoAnswer) {
    TestSupport::SilentDns dns;
    const std::string why = dns.enter();
    if (!why.empty())
        GTEST_SKIP() << "no name server that never answers can be set up here (" << why << ")";
    SKIP_WITHOUT_SECRET_SERVICE();
    TempDir home;
    const std::string data = home.file("QuilloSyncData/client");
    {
        HeadlessProcess setUp(home.path(), {"--summary"});
        ASSERT_TRUE(setUp.endsWithin(std::chrono::seconds(30)));
        ASSERT_EQ(0, setUp.exitCode()) << setUp.output();
    }
    // The account as --set-account stores it, for a server only a name server could find.
    Quillo::Sync::FSSyncDB db;
    ASSERT_TRUE(db.openDB(data + "/syncclient.db", ""));
    db.setConfig("config", "url", "http://quillo-silent.test:8080");
    db.setConfig("config", "profile", "alice");
    db.setConfig("config", "os", "QUILLO_LINUX");
    db.closeDB();
    Quillo::Sync::CredentialStore secrets(data);
    ASSERT_TRUE(secrets.store("sha1password", Quillo::Util::getSHA1Hash("pw-77"))) << secrets.lastError();
    ASSERT_TRUE(secrets.store("password", "pw-77"));

    HeadlessProcess client(home.path(), {});
    // The first login's first request is on its way: the name is being looked up.
    ASSERT_TRUE(waitUntil([&] { return contains(readFile(data + "/syncclient.log"), "detectLan"); }, 30000))
        << client.output();
    client.signal(SIGTERM);
    EXPECT_TRUE(client.endsWithin(std::chrono::seconds(3))) << client.output();
    EXPECT_EQ(0, client.exitCode()) << client.output();
    EXPECT_TRUE(contains(client.output(), "Stopping (SIGTERM)")) << client.output();
}
