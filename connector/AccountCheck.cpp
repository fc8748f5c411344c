#include "connector/AccountCheck.h"

#include "connector/QuilloConnector.h"

namespace Quillo {

std::string AccountCheck::message() const {
    const std::string prefix = std::string("Failed to connect to ") + "Quillo" + " Server. ";
    switch (outcome) {
    case Passed:
        return std::string();
    case LoginRejected:
        return prefix + "Verify that the login information is correct.";
    case NoSyncApp:
        return prefix + "Verify that the sync app is installed on the server";
    case NoAnswer:
    default:
        return prefix + "Verify that the software is running.";
    }
}

std::string serverOperatingSystem(QuilloConnector& connector) {
    KeyValueList records;
    if (!connector.getServerStatus(records) || records.empty() || !records.front())
        return std::string();
    auto it = records.front()->find("OS");
    return it == records.front()->end() ? std::string() : it->second;
}

bool serverHasSyncApp(QuilloConnector& connector) {
    KeyValueList records;
    if (!connector.getInstalledPluginList(records))
        return false;
    for (const KeyValueMap& record : records) {
        if (!record)
            continue;
        auto it = record->find("name");
        if (it != record->end() && it->second == "sync")
            return true;
    }
    return false;
}

AccountCheck checkAccount(const KeyValueList& accounts) {
    AccountCheck check;
    QuilloConnector connector(accounts);
    if (!connector.Authenticate()) {
        check.outcome = connector.isLoginRejected() ? AccountCheck::LoginRejected : AccountCheck::NoAnswer;
        return check;
    }
    check.serverOS = serverOperatingSystem(connector);
    check.outcome = serverHasSyncApp(connector) ? AccountCheck::Passed : AccountCheck::NoSyncApp;
    return check;
}

} // namespace Quillo
