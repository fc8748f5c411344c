// The client without a desktop: start-up from the configuration in the home folder, then syncing
// until SIGINT or SIGTERM.
//
//   quillo-headless                      sync until a stop signal
//   quillo-headless --summary            print the folders and files start-up made, and exit
//   quillo-headless --set-account URL PROFILE [--os TAG] [--friendly NAME]
//                                        store the account (password: one line on standard input)

#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "engine/FSWorker.h"
#include "runner/ClientConfig.h"
#include "runner/FSAppRunner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace {

const char* const kUsage =
    "usage: quillo-headless [--summary]\n"
    "       quillo-headless --set-account URL PROFILE [--os TAG] [--friendly NAME]\n"
    "  (no option)     sync the sync folder until SIGINT or SIGTERM\n"
    "  --summary       print the folders and files of the start-up, then exit\n"
    "  --set-account   store the account; the password is read as one line from standard input\n"
    "  --os TAG        the server's operating system tag (default QUILLO_LINUX)\n"
    "  --friendly NAME the name this client shows on the server\n";

enum class Mode { Run, Summary, SetAccount };

struct Options {
    Mode mode = Mode::Run;
    std::string url;
    std::string profile;
    std::string os = "QUILLO_LINUX";
    std::string friendly;
};

bool parseOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size())
                return false;
            into = args[++i];
            return true;
        };
        if (arg == "--summary") {
            options.mode = Mode::Summary;
        } else if (arg == "--set-account") {
            options.mode = Mode::SetAccount;
            if (!value(options.url) || !value(options.profile))
                return false;
        } else if (arg == "--os") {
            if (!value(options.os))
                return false;
        } else if (arg == "--friendly") {
            if (!value(options.friendly))
                return false;
        } else {
            return false;
        }
    }
    if (options.mode == Mode::SetAccount && (options.url.empty() || options.profile.empty()))
        return false;
    return true;
}

void printPath(const char* label, const std::string& path) {
    bool exists = false;
    try {
        exists = Poco::File(path).exists();
    } catch (...) {
    }
    std::cout << label << path << (exists ? "" : "  (missing)") << "\n";
}

void printSummary(Quillo::Sync::FSAppRunner& runner) {
    using namespace Quillo::Sync;
    std::cout << "Quillo Sync client set up\n";
    printPath("Configuration file: ", clientConfigPath());
    printPath("Sync folder:        ", runner.syncFolder);
    printPath("Data folder:        ", runner.dataFolder);
    printPath("Database:           ", runner.dataFolder + "/syncclient.db");
    printPath("Log:                ", runner.dataFolder + "/syncclient.log");
    std::cout << "Friendly name:      "
              << runner.db->getConfig(AccountKey::CONFIG, AccountKey::FRIENDLYNAME, "") << "\n"
              << "Client id:          " << runner.db->getConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, "")
              << std::endl;
}

int setAccount(Quillo::Sync::FSAppRunner& runner, const Options& options) {
    using namespace Quillo::Sync;
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        std::cerr << "No password on standard input: give it as one line." << std::endl;
        return 2;
    }

    Quillo::KeyValueMap account(new std::map<std::string, std::string>());
    (*account)[AccountKey::URL] = options.url;
    (*account)[AccountKey::PROFILE] = options.profile;
    (*account)[AccountKey::PASSWORD] = password;
    (*account)[AccountKey::SHA1PASSWORD] = "";
    (*account)[AccountKey::REMOTEANS] = "";
    (*account)[AccountKey::HOSTNAME] = runner.db->getConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, "");
    (*account)[AccountKey::FRIENDLYNAME] = options.friendly;
    (*account)[AccountKey::OS] = options.os;
    runner.applyAccountSettings(Quillo::KeyValueList{account});
    runner.stop();

    // The runner stores the password in the desktop's credential store; without one it is gone.
    Quillo::KeyValueList stored = runner.getAccounts();
    if (stored.empty() || (*stored.front())[AccountKey::PASSWORD] != password) {
        std::cerr << "The password could not be stored in the desktop's credential store (Secret Service)."
                  << std::endl;
        return 1;
    }
    std::cout << "Account " << options.profile << " at " << options.url << " stored." << std::endl;
    return 0;
}

int runUntilSignal(Quillo::Sync::FSAppRunner& runner, const sigset_t& stopSignals) {
    using namespace Quillo::Sync;
    if (runner.db->getConfig(AccountKey::CONFIG, AccountKey::URL, "").empty() ||
        runner.db->getConfig(AccountKey::CONFIG, AccountKey::PROFILE, "").empty()) {
        std::cerr << "No account is stored, so there is nothing to sync: store one with"
                     " quillo-headless --set-account URL PROFILE (password on standard input)."
                  << std::endl;
        return 0;
    }
    runner.start();
    std::cout << "Syncing " << runner.syncFolder << " with "
              << runner.db->getConfig(AccountKey::CONFIG, AccountKey::URL, "") << " until SIGINT or SIGTERM"
              << std::endl;
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    std::cout << "Stopping (" << (signal == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
    runner.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace Quillo::Sync;

    // Every thread started from here on inherits the blocked stop signals, so that only the main
    // thread takes them (in sigwait) and the runner is stopped from one place.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << kUsage;
        return 2;
    }

    // Relative folders in the configuration resolve against the executable's folder.
    std::string exeFolder;
    Quillo::Util::setWorkingDirectoryToExePath(exeFolder);

    // Before anything connects: every HTTPS session checks the server against "clientca.pem".
    try {
        Quillo::QuilloConnector::initSSLClient();
    } catch (const Poco::Exception& e) {
        std::cerr
            << "The TLS client files clientcert.pem and clientca.pem beside the program cannot be used: "
            << e.displayText() << ". Exiting Application." << std::endl;
        return 1;
    }

    const std::string dataFolder = resolveDataFolder();
    if (!createDataFolder(dataFolder)) {
        std::cerr << "Failed to create required data directories. Exiting Application." << std::endl;
        return 1;
    }

    std::unique_ptr<FSAppRunner> runner;
    try {
        runner.reset(new FSAppRunner(exeFolder, dataFolder));
    } catch (int) {
        std::cerr << "The sync folder cannot be created. Exiting Application." << std::endl;
        return 1;
    }

    int rc = 0;
    switch (options.mode) {
    case Mode::Summary:
        printSummary(*runner);
        break;
    case Mode::SetAccount:
        rc = setAccount(*runner, options);
        break;
    case Mode::Run:
        printSummary(*runner);
        rc = runUntilSignal(*runner, stopSignals);
        break;
    }

    runner.reset();
    Poco::Logger::shutdown();
    return rc;
}
