// The client without a desktop: start-up from the configuration in the home folder, then syncing
// until SIGINT or SIGTERM.
//
//   quillo-headless                      sync until a stop signal
//   quillo-headless --summary            print the folders and files start-up made, and exit
//   quillo-headless --set-account URL PROFILE [--os TAG] [--friendly NAME]
//                                        test and store the account (password: one line on
//                                        standard input)
//   quillo-headless --help

#include "HeadlessOptions.h"
#include "SetAccount.h"
#include "StopSignals.h"

#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "engine/FSWorker.h"
#include "runner/ClientConfig.h"
#include "runner/DataFolderLock.h"
#include "runner/FSAppRunner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Headless::Mode;
using Headless::Options;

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

int runUntilSignal(Quillo::Sync::FSAppRunner& runner, Headless::StopSignals& stop) {
    using namespace Quillo::Sync;
    if (runner.db->getConfig(AccountKey::CONFIG, AccountKey::URL, "").empty() ||
        runner.db->getConfig(AccountKey::CONFIG, AccountKey::PROFILE, "").empty()) {
        std::cerr << "No account is stored, so there is nothing to sync: store one with"
                     " quillo-headless --set-account URL PROFILE (password on standard input)."
                  << std::endl;
        return 0;
    }
    // Without its password the worker would log in with an empty one and fail every cycle.
    runner.getAccounts();
    if (!stop.stopped() && !runner.credentialError().empty()) {
        std::cerr << runner.credentialError()
                  << ". The stored account's password cannot be read, so nothing is synced." << std::endl;
        return 1;
    }
    if (!stop.stopped()) {
        runner.start();
        if (!stop.stopped())
            std::cout << "Syncing " << runner.syncFolder << " with "
                      << runner.db->getConfig(AccountKey::CONFIG, AccountKey::URL, "")
                      << " until SIGINT or SIGTERM" << std::endl;
    }
    // Until a stop signal, the one line on standard error that tells a user without a desktop why
    // nothing is synced and how to go on; once each time the sync folder is found missing. The
    // worker wakes this thread when the line changes: an idle client's threads all sleep.
    boost::shared_ptr<FSWorker> worker = runner.worker;
    if (worker)
        worker->setFolderMissingListener([&stop] { stop.wake(); });
    std::string told;
    do {
        const std::string line = worker ? worker->folderMissingLine() : std::string();
        if (!line.empty() && line != told)
            std::cerr << line << std::endl;
        told = line;
    } while (stop.waitForStopOrWake() == 0);
    if (worker)
        worker->setFolderMissingListener(nullptr);
    std::cout << "Stopping (" << stop.signalName() << ")" << std::endl;
    runner.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace Quillo::Sync;

    // First: a stop is taken from here on, whatever follows waits on.
    Headless::StopSignals stop;

    Options options;
    std::string error;
    if (!Headless::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "quillo-headless: " << error << "\n" << Headless::kUsage;
        return 2;
    }
    if (options.mode == Mode::Help) {
        std::cout << Headless::kUsage;
        return 0;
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
    } catch (const DataFolderInUse& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (int) {
        std::cerr << "The sync folder cannot be created. Exiting Application." << std::endl;
        return 1;
    }

    stop.attach(runner.get());
    int rc = 0;
    switch (options.mode) {
    case Mode::Summary:
        printSummary(*runner);
        break;
    case Mode::SetAccount:
        rc = Headless::setAccount(*runner, options, stop, std::cout, std::cerr);
        break;
    case Mode::Run:
        printSummary(*runner);
        rc = runUntilSignal(*runner, stop);
        break;
    case Mode::Help: // answered before anything was set up
        break;
    }

    stop.attach(nullptr);
    runner.reset();
    Poco::Logger::shutdown();
    return rc;
}
