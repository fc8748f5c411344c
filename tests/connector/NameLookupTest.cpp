// A host name whose look-up never gets an answer ends the exchange at its deadline, like a connect
// that is never answered, whatever patience the system's resolver is set to. The test process
// runs against a name server that never answers, in namespaces of its own, so it has a binary of
// its own.
#include "connector/QuilloConnector.h"

#include "TestSupport.h"
#include "tests/support/SilentDns.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace QuilloTest;
using Quillo::QuilloConnector;

TEST(NameLookup, ALookUpThatNeverAnswersFailsAtTheDeadlineWithTheHostNamed) {
    TestSupport::SilentDns dns;
    const std::string why = dns.enter();
    if (!why.empty())
        GTEST_SKIP() << "no name server that never answers can be set up here (" << why << ")";
    Quillo::ConnectorLimits limits;
    limits.smallReplyMs = 1500;
    LogCapture log;
    QuilloConnector connector(
        account({{"url", "http://quillo-silent.test:8080"}, {"profile", "alice"}, {"password", "pw"}}),
        limits);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connector.Authenticate());
    // The resolver itself would wait 30 seconds for each of five tries.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(log.contains("no answer to the name look-up of quillo-silent.test"));
    EXPECT_FALSE(connector.isLoginRejected());
}
