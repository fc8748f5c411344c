#pragma once

#include "connector/ConnectorLimits.h"
#include "connector/KeyValue.h"

#include <memory>
#include <string>

namespace Quillo {

class QuilloConnector;
class RequestCanceller;

// The connection test an account passes before it is stored: the login on a connector of its
// own, then the server's operating system and a look for the sync application among the
// server's applications, each asked as an HTTP/1.0 request on a session of its own with the
// login's cookies. The set-up dialog and the headless client's account set-up both run this one
// test, so that neither stores an account that cannot sync.
struct AccountCheck {
    enum Outcome {
        Passed,
        LoginRejected,       // the server answered the login with a refusal
        NoAnswer,            // no usable answer to the login (wrong address, server down)
        CertificateRejected, // the server's TLS certificate did not verify
        NoSyncApp            // logged in, but the server does not offer the sync application
    };

    Outcome outcome = NoAnswer;
    std::string serverOS;           // what the server reports as its "OS"; empty when it did not say
    std::string certificateProblem; // why the certificate was refused ("it is expired (...)")

    bool passed() const { return outcome == Passed; }
    // The user's explanation of a failed test ("Failed to connect to Quillo Server. ..."); empty
    // when the test passed.
    std::string message() const;
};

// Logs in with a copy of the first map of `accounts` and checks the server. Every request is
// bounded by `limits` and ended by `canceller` (when given) from any thread.
AccountCheck checkAccount(const KeyValueList& accounts, const ConnectorLimits& limits = ConnectorLimits(),
                          const std::shared_ptr<RequestCanceller>& canceller = nullptr);

// Given a logged-in connector: "OS" of the server's status, or empty text on any failure.
std::string serverOperatingSystem(QuilloConnector& connector);
// Given a logged-in connector: true when the server lists an application named exactly "sync";
// false when it does not or the request failed.
bool serverHasSyncApp(QuilloConnector& connector);

} // namespace Quillo
