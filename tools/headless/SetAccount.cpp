/*
 * Stores an account only after testing it. setAccount checks the URL's form, reads the password
 * from standard input, makes sure the Secret Service answers, checks the account against the
 * server, and only then hands the full settings to the runner. After each step that can wait, it
 * checks for a stop signal, and a stop reports that nothing was stored and returns 0. Bad input
 * returns 2, a failure of the keyring, the check or the store returns 1, and success returns 0.
 */
#include "SetAccount.h"

#include "StopSignals.h"

#include "connector/AccountCheck.h"
#include "runner/CredentialStore.h"
#include "runner/FSAppRunner.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstdlib>
#include <map>
#include <ostream>

#include <unistd.h>

namespace Headless {

using namespace Quillo::Sync;

namespace {

// What the set-up dialog accepts, and a host behind it: anything else can never log in.
bool isServerUrl(const std::string& url) {
    if (url.compare(0, 7, "http://") != 0 && url.compare(0, 8, "https://") != 0)
        return false;
    if (url.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    try {
        // Text that Poco::URI cannot parse throws, and that counts as not a server URL.
        return !Poco::URI(url).getHost().empty();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Empty when the Secret Service answers; otherwise why the password could not be kept.
std::string secretServiceProblem(CredentialStore& secrets) {
    std::string value;
    // A lookup that succeeds counts as the Secret Service answering. When it fails, a missing or
    // empty bus address gets its own explanation.
    if (secrets.lookup(AccountKey::PASSWORD, value))
        return std::string();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set), so there is no Secret Service to "
               "keep the password in. Run this inside a desktop session, or under scripts/with-keyring.sh.";
    return secrets.lastError() + ". The password is kept only there; nothing was stored.";
}

} // namespace

// A stop signal before the account was stored.
int stoppedBeforeStoring(StopSignals& stop, std::ostream& out) {
    out << "Stopped (" << stop.signalName() << ") before the account was stored. Nothing was stored."
        << std::endl;
    return 0;
}

int setAccount(FSAppRunner& runner, const Options& options, StopSignals& stop, std::ostream& out,
               std::ostream& err) {
    if (!isServerUrl(options.url)) {
        err << "--set-account: \"" << options.url
            << "\" is not a server URL: give http://HOST[:PORT] or https://HOST[:PORT]. Nothing was stored."
            << std::endl;
        return 2;
    }
    std::string password;
    if (stop.readLine(STDIN_FILENO, password) == StopSignals::Read::Stopped)
        return stoppedBeforeStoring(stop, out);
    // A trailing carriage return is dropped, so a CRLF line "secret\r" becomes "secret".
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        err << "No password on standard input: give it as one line. Nothing was stored." << std::endl;
        return 2;
    }

    CredentialStore secrets(runner.dataFolder);
    const std::string problem = secretServiceProblem(secrets);
    if (stop.stopped())
        return stoppedBeforeStoring(stop, out);
    if (!problem.empty()) {
        err << problem << std::endl;
        return 1;
    }

    // The check gets only the login keys. The others are added to the same map once it passes.
    Quillo::KeyValueMap account(new std::map<std::string, std::string>());
    (*account)[AccountKey::URL] = options.url;
    (*account)[AccountKey::PROFILE] = options.profile;
    (*account)[AccountKey::PASSWORD] = password;
    (*account)[AccountKey::REMOTEANS] = "";
    const Quillo::AccountCheck check = Quillo::checkAccount(
        Quillo::KeyValueList{account}, Quillo::ConnectorLimits(), stop.requestCanceller());
    if (stop.stopped())
        return stoppedBeforeStoring(stop, out);
    if (!check.passed()) {
        err << check.message() << " (" << options.url << ", account " << options.profile
            << "). Nothing was stored." << std::endl;
        return 1;
    }

    std::string os = options.os;
    // With no --os, the server's reported tag is used, and QUILLO_LINUX when it reports none.
    if (os.empty())
        os = check.serverOS.empty() ? "QUILLO_LINUX" : check.serverOS;
    (*account)[AccountKey::SHA1PASSWORD] = "";
    (*account)[AccountKey::HOSTNAME] = runner.db->getConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, "");
    (*account)[AccountKey::FRIENDLYNAME] = options.friendly;
    (*account)[AccountKey::OS] = os;
    // The secrets and the settings are stored together or not at all.
    try {
        // A credential store failure arrives as CredentialStoreError, and a stop during it is
        // reported as a stop.
        runner.applyAccountSettings(Quillo::KeyValueList{account});
    } catch (const CredentialStoreError& e) {
        if (stop.stopped())
            return stoppedBeforeStoring(stop, out);
        err << e.what() << ". Nothing was stored." << std::endl;
        return 1;
    }
    runner.stop();
    out << "Account " << options.profile << " at " << options.url << " tested and stored." << std::endl;
    return 0;
}

} // namespace Headless
