// The client without a desktop: start-up from the configuration in the home folder.

#include "basekit/Util.h"
#include "runner/ClientConfig.h"
#include "runner/FSAppRunner.h"

#include <Poco/File.h>
#include <Poco/Logger.h>

#include <iostream>
#include <memory>
#include <string>

namespace {

void printPath(const char* label, const std::string& path) {
    bool exists = false;
    try {
        exists = Poco::File(path).exists();
    } catch (...) {
    }
    std::cout << label << path << (exists ? "" : "  (missing)") << "\n";
}

} // namespace

int main() {
    using namespace Quillo::Sync;

    // Relative folders in the configuration resolve against the executable's folder.
    std::string exeFolder;
    Quillo::Util::setWorkingDirectoryToExePath(exeFolder);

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

    std::cout << "Quillo Sync client set up\n";
    printPath("Configuration file: ", clientConfigPath());
    printPath("Sync folder:        ", runner->syncFolder);
    printPath("Data folder:        ", runner->dataFolder);
    printPath("Database:           ", runner->dataFolder + "/syncclient.db");
    printPath("Log:                ", runner->dataFolder + "/syncclient.log");
    std::cout << "Friendly name:      "
              << runner->db->getConfig(AccountKey::CONFIG, AccountKey::FRIENDLYNAME, "") << "\n"
              << "Client id:          " << runner->db->getConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, "")
              << std::endl;

    runner.reset();
    Poco::Logger::shutdown();
    return 0;
}
