#include "runner/FSAppRunner.h"

#include "basekit/Util.h"
#include "basekit/VariantField.h"
#include "basekit/VariantRow.h"
#include "engine/OwnerOnly.h"
#include "engine/SyncFolderMarker.h"
#include "runner/ClientConfig.h"
#include "runner/DataFolderLock.h"
#include "runner/OwnerOnlyFileChannel.h"

#include <Poco/AutoPtr.h>
#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FileStream.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Random.h>
#include <Poco/UUIDGenerator.h>

#include <cctype>

namespace Quillo {
namespace Sync {

namespace {

const char* const SYSTEM_VERSION = "2.50.0.17950";
const char* const BUILD_DATE = "Mar 19 2012";
const char* const SYNC_PROTOCOL_VERSION = "2";
// The log's rotation size, "2 M" in the logging library's terms.
const Poco::UInt64 kLogRotateBytes = 2 * 1024 * 1024;

// An existing log file must take writes; opening it without truncation proves that.
bool logFileWritable(const std::string& path) {
    try {
        Poco::File file(path);
        if (!file.exists())
            return true;
        if (!file.canWrite())
            return false;
        Poco::FileOutputStream probe(path, std::ios::out | std::ios::app);
        probe.close();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

const char* const gMyHostNames[16] = {"andromeda", "antlia", "aquila", "ara",        "auriga",    "bootes",
                                      "caelum",    "canis",  "carina", "cassiopeia", "centaurus", "draco",
                                      "lyra",      "orion",  "pavo",   "pegasus"};

void setupLogging(const std::string& dataFolder) {
    Poco::AutoPtr<Poco::PatternFormatter> formatter(
        new Poco::PatternFormatter("%H:%M:%S:%i [%I] [%T]:%q: %t"));
    formatter->setProperty(Poco::PatternFormatter::PROP_TIMES, "local");
    Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));
    Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
    file->setProperty(Poco::FileChannel::PROP_ROTATION, "2 M"); // kLogRotateBytes
    // With this logging library the purge property set last decides; both are set as designed.
    file->setProperty(Poco::FileChannel::PROP_PURGEAGE, "2 days");
    file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "1");

    const std::string path = dataFolder + "/" + "syncclient.log";
    if (!logFileWritable(path))
        return;
    try {
        file->setProperty(Poco::FileChannel::PROP_PATH, path);
        // Every log file the owner's alone, also when an older run left it otherwise.
        restrictToOwner(path + ".0");
        formatting->setChannel(new OwnerOnlyFileChannel(file, kLogRotateBytes));
        formatting->open();
        Poco::Logger::create("", formatting, Poco::Message::PRIO_TRACE);
        Poco::Logger::root().trace("***********QUILLO SYNC CLIENT LOG STARTUP **********");
    } catch (...) {
        // Without a log file the client still runs; there is nowhere to report this.
    }
}

bool ensureDirectory(const std::string& path) {
    try {
        Poco::File folder(path);
        if (folder.exists())
            return true;
        folder.createDirectories();
        if (!folder.exists())
            return false;
        Quillo::Util::setCustomPermissions(path, true);
        return true;
    } catch (...) {
        return false;
    }
}

std::string friendlyNameFromNodeName(const std::string& nodeName) {
    std::string friendly;
    for (char c : nodeName) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && std::isalnum(byte))
            friendly += c;
    }
    if (!friendly.empty())
        return friendly;

    Poco::Random random(256);
    random.seed();
    friendly = gMyHostNames[random.next() & 0xF];
    for (int i = 0; i < 3; ++i)
        friendly += std::to_string(random.next());
    return friendly;
}

FSAppRunner::FSAppRunner(const std::string& appFolder_, const std::string& dataFolder_,
                         const EngineTiming& timing)
    : dataFolder(dataFolder_), appFolder(appFolder_), m_folderLock(new DataFolderLock(dataFolder_)),
      m_timing(timing) {
    // The data folder and what it holds are the user's alone, also when an older run made them,
    // and where the folder really is when the name the user gave is a link.
    restrictFolderToOwner(dataFolder);
    setupLogging(dataFolder);
    logBanner();

    syncFolder = defaultSyncFolder();
    readSyncFolderSetting();
    openSyncFolderAndDatabase();
    ensureClientIdentity();

    Poco::Logger& log = Poco::Logger::root();
    log.information("SyncPath: " + syncFolder);
    log.information("SyncDataPath: " + dataFolder);
}

// A sync folder that vanished while the database remembers what was in it (a file system not
// mounted, a folder moved away) is not made again: an empty folder in its place would make every
// file look deleted. The worker then syncs nothing until the folder is back or the sync data is
// reset. Without a database file the folder is made before the database, so that a folder that
// cannot be made leaves no database behind.
void FSAppRunner::openSyncFolderAndDatabase() {
    const std::string dbPath = dataFolder + "/" + "syncclient.db";
    const bool haveDatabase = Poco::File(dbPath).exists();
    if (haveDatabase) {
        db.reset(new FSSyncDB);
        db->openDB(dbPath, "");
    }
    if (haveDatabase && !Poco::File(syncFolder).exists() && SyncFolderMarker::holdsSyncedState(*db)) {
        Poco::Logger::get("Sync").error("Sync folder missing, not made again: " + syncFolder);
    } else if (!ensureDirectory(syncFolder)) {
        throw 42;
    }
    if (!haveDatabase) {
        db.reset(new FSSyncDB);
        db->openDB(dbPath, "");
    }
    // SQLite makes its journal with the database's mode.
    restrictToOwner(dbPath);
    restrictToOwner(dbPath + "-journal");
}

FSAppRunner::~FSAppRunner() {
    stop();
    if (db)
        db->closeDB();
    db.reset();
}

void FSAppRunner::logBanner() {
    Poco::Logger& log = Poco::Logger::root();
    log.information("Running on OS : " + Poco::Environment::osName());
    log.information("Running on OS Version : " + Poco::Environment::osVersion());
    log.information("Running on OS Arch : " + Poco::Environment::osArchitecture());
    log.information(std::string("Running System Version : ") + SYSTEM_VERSION);
    log.information(std::string("Built on : ") + BUILD_DATE);
    log.information("Host Name : " + Poco::Environment::nodeName());
    log.information(std::string("Running Sync Protocol Version: ") + SYNC_PROTOCOL_VERSION);
}

void FSAppRunner::readSyncFolderSetting() {
    const std::string configPath = clientConfigPath();
    Quillo::VariantRow row;
    if (!readClientConfig(configPath, row)) {
        Poco::Logger::get("Sync").trace("Unable to read syncclientconfig.xml, creating one");
        row[CONFIG_SYNC_LOCATION] = Quillo::VariantField(CONFIG_DEFAULT_LOCATION);
        row.write(configPath);
    }
    if (!row.hasField(CONFIG_SYNC_LOCATION)) {
        row[CONFIG_SYNC_LOCATION] = Quillo::VariantField(CONFIG_DEFAULT_LOCATION);
        row.write(configPath);
    }
    syncFolder = folderFromConfigValue(row[CONFIG_SYNC_LOCATION].getString(), syncFolder);
}

void FSAppRunner::ensureClientIdentity() {
    std::string friendly = db->getConfig(AccountKey::CONFIG, AccountKey::FRIENDLYNAME, "");
    if (friendly.empty()) {
        friendly = friendlyNameFromNodeName(Poco::Environment::nodeName());
        db->setConfig(AccountKey::CONFIG, AccountKey::FRIENDLYNAME, friendly);
    }
    std::string id = db->getConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, "");
    if (id.empty()) {
        id = Poco::UUIDGenerator::defaultGenerator().createOne().toString();
        db->setConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, id);
    }
    Poco::Logger& log = Poco::Logger::root();
    log.information("Friendly Name: " + db->getConfig(AccountKey::CONFIG, AccountKey::FRIENDLYNAME, ""));
    log.information("Client ID: " + db->getConfig(AccountKey::CONFIG, AccountKey::HOSTNAME, ""));
}

} // namespace Sync
} // namespace Quillo
