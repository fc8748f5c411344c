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

#include "basekit/Util.h"
#include "connector/QuilloConnector.h"
#include "engine/FSWorker.h"
#include "runner/ClientConfig.h"
#include "runner/DataFolderLock.h"
#include "runner/FSAppRunner.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <condition_variable>
#include <csignal>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>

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

// Takes the stop signals on a thread of its own, so that one is seen also while the main thread
// still waits in FSAppRunner::start for the server (the first login): the watcher cuts the
// runner's requests short at once, and the main thread, back from start, stops the runner.
class StopSignalWatcher {
public:
    StopSignalWatcher(Quillo::Sync::FSAppRunner& runner, const sigset_t& stopSignals)
        : m_runner(runner), m_signals(stopSignals), m_thread([this] { run(); }) {}

    ~StopSignalWatcher() {
        // Left without a stop signal (an exception): the thread still waits for one.
        if (!seen())
            pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }

    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

    bool seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signal != 0;
    }

    // The stop signal once one came, or 0 when wake() was called first.
    int waitForStopOrWake() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_seen.wait(lock, [this] { return m_signal != 0 || m_woken; });
        m_woken = false;
        return m_signal;
    }
    // Ends the current (or the next) waitForStopOrWake without a signal.
    void wake() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
        m_seen.notify_all();
    }

private:
    void run() {
        int signal = 0;
        while (sigwait(&m_signals, &signal) != 0) {
        }
        m_runner.cancelRequests();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signal = signal;
        m_seen.notify_all();
    }

    Quillo::Sync::FSAppRunner& m_runner;
    const sigset_t m_signals;
    std::mutex m_mutex;
    std::condition_variable m_seen;
    int m_signal = 0;
    bool m_woken = false;
    std::thread m_thread; // last: it starts once the members above are ready
};

int runUntilSignal(Quillo::Sync::FSAppRunner& runner, const sigset_t& stopSignals) {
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
    if (!runner.credentialError().empty()) {
        std::cerr << runner.credentialError()
                  << ". The stored account's password cannot be read, so nothing is synced." << std::endl;
        return 1;
    }
    StopSignalWatcher watcher(runner, stopSignals);
    runner.start();
    if (!watcher.seen())
        std::cout << "Syncing " << runner.syncFolder << " with "
                  << runner.db->getConfig(AccountKey::CONFIG, AccountKey::URL, "")
                  << " until SIGINT or SIGTERM" << std::endl;
    // Until a stop signal, the one line on standard error that tells a user without a desktop why
    // nothing is synced and how to go on; once each time the sync folder is found missing. The
    // worker wakes this thread when the line changes: an idle client's threads all sleep.
    boost::shared_ptr<FSWorker> worker = runner.worker;
    if (worker)
        worker->setFolderMissingListener([&watcher] { watcher.wake(); });
    int signal = 0;
    std::string told;
    do {
        const std::string line = worker ? worker->folderMissingLine() : std::string();
        if (!line.empty() && line != told)
            std::cerr << line << std::endl;
        told = line;
    } while ((signal = watcher.waitForStopOrWake()) == 0);
    if (worker)
        worker->setFolderMissingListener(nullptr);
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

    int rc = 0;
    switch (options.mode) {
    case Mode::Summary:
        printSummary(*runner);
        break;
    case Mode::SetAccount:
        rc = Headless::setAccount(*runner, options, std::cin, std::cout, std::cerr);
        break;
    case Mode::Run:
        printSummary(*runner);
        rc = runUntilSignal(*runner, stopSignals);
        break;
    case Mode::Help: // answered before anything was set up
        break;
    }

    runner.reset();
    Poco::Logger::shutdown();
    return rc;
}
