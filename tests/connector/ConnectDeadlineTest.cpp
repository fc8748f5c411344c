// The exchange's deadline and a cancel from another thread also bound the connect and the TLS
// handshake, against peers that never finish either. HTTPS needs the process-wide TLS client
// set-up, so these run in a binary of their own from the folder that holds the test certificates.
#include "connector/QuilloConnector.h"
#include "connector/RequestGuard.h"

#include "TestSupport.h"
#include "TlsEnvironment.h"
#include "tests/support/TrickleServer.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace QuilloTest;
using Quillo::QuilloConnector;
using TestSupport::FullListener;
using TestSupport::TrickleServer;
using TestSupport::waitUntil;

namespace {

const ::testing::Environment* const gTlsEnvironment = ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

// One byte every 7 seconds keeps each single wait of the login (8 seconds) from running out.
const std::chrono::milliseconds kTricklePause(7000);

// The connector's login on a thread of its own, so that a test can wait for its end with a
// deadline. The caller ends the peer before the login is joined, so that a login the client
// failed to end still returns.
class BackgroundLogin {
public:
    explicit BackgroundLogin(QuilloConnector& connector)
        : m_thread([this, &connector] {
              m_ok = connector.Authenticate();
              m_done = true;
          }) {}
    ~BackgroundLogin() { m_thread.join(); }
    bool done() const { return m_done; }
    bool ok() const { return m_ok; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_ok{false};
    std::thread m_thread;
};

Quillo::KeyValueList accountAt(const std::string& url) {
    return account({{"url", url}, {"profile", "alice"}, {"password", "pw"}});
}

} // namespace

TEST(ConnectDeadline, ConnectAndHandshakeEndAtTheExchangeDeadline) {
    struct Case {
        const char* name;
        bool tls; // a handshake trickled in, or else a connect that is never answered
    };
    const Case cases[] = {{"TLS handshake one byte every 7 s", true},
                          {"connect to a port that never accepts", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TrickleServer> trickle;
        std::unique_ptr<FullListener> full;
        std::string url;
        if (c.tls) {
            trickle.reset(new TrickleServer(TestSupport::tlsRecordStart(), kTricklePause));
            url = "https://127.0.0.1:" + std::to_string(trickle->port());
        } else {
            full.reset(new FullListener);
            url = "http://127.0.0.1:" + std::to_string(full->port());
        }
        Quillo::ConnectorLimits limits;
        limits.smallReplyMs = 1000;
        QuilloConnector connector(accountAt(url), limits);
        LogCapture log;
        {
            BackgroundLogin login(connector);
            // Sooner than the trickle's next byte and the connect's own 8-second time-out: only
            // the deadline can have ended it.
            EXPECT_TRUE(waitUntil([&] { return login.done(); }, std::chrono::milliseconds(6000)));
            trickle.reset();
            full.reset();
        }
        EXPECT_FALSE(connector.isAuthenticated());
        EXPECT_TRUE(log.contains("Timeout")) << ::testing::PrintToString(log.lines());
        if (c.tls) {
            EXPECT_FALSE(log.contains("Certificate")) << "the handshake went further than the trickle allows";
        }
    }
}

TEST(ConnectDeadline, ACancelFromAnotherThreadEndsAHandshakeInProgress) {
    std::unique_ptr<TrickleServer> trickle(new TrickleServer(TestSupport::tlsRecordStart(), kTricklePause));
    // Whoever holds the canceller may end the connector's exchanges; the deadline is the default.
    auto canceller = std::make_shared<Quillo::RequestCanceller>(0);
    QuilloConnector connector(accountAt("https://127.0.0.1:" + std::to_string(trickle->port())),
                              Quillo::ConnectorLimits(), canceller);
    LogCapture log;
    {
        BackgroundLogin login(connector);
        EXPECT_TRUE(waitUntil([&] { return trickle->accepted() > 0; }, std::chrono::milliseconds(10000)));
        canceller->cancel();
        EXPECT_TRUE(waitUntil([&] { return login.done(); }, std::chrono::milliseconds(5000)));
        EXPECT_FALSE(login.ok());
        trickle.reset();
    }
    EXPECT_TRUE(log.contains("request cancelled")) << ::testing::PrintToString(log.lines());
}
