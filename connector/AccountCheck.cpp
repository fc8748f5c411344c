/*
 * Runs the connection test for an account. checkAccount logs in on a connector built from a copy
 * of the first account map, after resetting the recorded certificate problem. It classifies a
 * failed login as a certificate refusal, a login refusal or no answer. After a successful login,
 * the connector is asked for the server's operating system and then for the sync application. Both
 * queries go through fetchRecords and turn any exception into an empty or false result.
 */
#include "connector/AccountCheck.h"

#include "connector/BoundedReplyStream.h"
#include "connector/CertificateProblem.h"
#include "connector/GuardedSession.h"
#include "connector/QuilloConnector.h"
#include "connector/QuilloXmlHandler.h"
#include "connector/RequestGuard.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <map>
#include <memory>

namespace Quillo {

namespace {

// One GET on a session of its own to the server the connector is logged in to, its XML reply read
// as records of `recordName`, bounded in size and, through the connector's canceller, in time.
// False when not logged in; throws on a failed request.
bool fetchRecords(QuilloConnector& connector, const std::string& path, const std::string& recordName,
                  KeyValueList& records) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_0);
    // No auth cookies means the connector is not logged in; the result is false rather than an
    // exception.
    if (!connector.setAuthCookies(request))
        return false;
    std::unique_ptr<Poco::Net::HTTPClientSession> session = openGuardedSession(connector.getBaseUrl());
    // From before the connection is opened: connect and handshake fall under the deadline too.
    RequestGuard guard(connector.requestCanceller(), *session, connector.limits().smallReplyMs);
    try {
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session->receiveResponse(response);
        BoundedReplyStream bounded(body, QuilloConnector::kMaxReplyBytes);
        records = QuilloXmlHandler::parseRecords(recordName, bounded);
        // A reply cut off at the byte limit may still parse, so the overflow is checked
        // separately.
        if (bounded.exceeded())
            throw Poco::DataException("reply body too long");
    } catch (const Poco::Exception&) {
        // The guard is checked on both paths, here before the rethrow and below before returning
        // true.
        guard.check();
        throw;
    }
    guard.check();
    return true;
}

} // namespace

std::string AccountCheck::message() const {
    // NoAnswer and any unlisted outcome share the default text; Passed gives the empty string.
    const std::string prefix = std::string("Failed to connect to ") + "Quillo" + " Server. ";
    switch (outcome) {
    case Passed:
        return std::string();
    case LoginRejected:
        return prefix + "Verify that the login information is correct.";
    case NoSyncApp:
        return prefix + "Verify that the sync app is installed on the server";
    case CertificateRejected:
        return prefix + "The server's certificate was not accepted" +
               (certificateProblem.empty() ? std::string() : ": " + certificateProblem) + ".";
    case NoAnswer:
    default:
        return prefix + "Verify that the software is running.";
    }
}

std::string serverOperatingSystem(QuilloConnector& connector) {
    try {
        KeyValueList records;
        // Only the first status record is used; an empty list gives empty text, just like a failed
        // request.
        if (!fetchRecords(connector, "/core/getsystemstatus", "status", records) || records.empty())
            return std::string();
        return keyValue(records.front(), "OS");
    } catch (...) {
        return std::string();
    }
}

bool serverHasSyncApp(QuilloConnector& connector) {
    try {
        KeyValueList records;
        if (!fetchRecords(connector, "/core/getpluginlaunchlist", "plugin", records))
            return false;
        for (const KeyValueMap& record : records)
            if (keyValue(record, "name") == "sync")
                return true;
        return false;
    } catch (...) {
        return false;
    }
}

AccountCheck checkAccount(const KeyValueList& accounts, const ConnectorLimits& limits,
                          const std::shared_ptr<RequestCanceller>& canceller) {
    AccountCheck check;
    KeyValueList copy;
    // A deep copy of the first map only; an empty list or a null first map gives the connector no
    // accounts.
    if (!accounts.empty() && accounts.front())
        copy.push_back(KeyValueMap(new std::map<std::string, std::string>(*accounts.front())));
    QuilloConnector connector(copy, limits, canceller);
    // Cleared first, so a problem recorded by an earlier attempt is not reported as this login's.
    clearCertificateProblem();
    if (!connector.Authenticate()) {
        check.certificateProblem = lastCertificateProblem();
        // A recorded certificate problem takes precedence over the login-rejected flag.
        if (!check.certificateProblem.empty())
            check.outcome = AccountCheck::CertificateRejected;
        else
            check.outcome =
                connector.isLoginRejected() ? AccountCheck::LoginRejected : AccountCheck::NoAnswer;
        return check;
    }
    // An unknown operating system leaves serverOS empty but does not fail the check; only the sync
    // application decides the outcome.
    check.serverOS = serverOperatingSystem(connector);
    check.outcome = serverHasSyncApp(connector) ? AccountCheck::Passed : AccountCheck::NoSyncApp;
    return check;
}

} // namespace Quillo
