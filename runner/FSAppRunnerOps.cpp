// The runner's operations after construction: syncing on and off, the account settings and where
// they are kept, reset of the sync data, and moving the sync folder.
#include "runner/FSAppRunner.h"

#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "engine/FSWorker.h"
#include "runner/ClientConfig.h"
#include "runner/CredentialStore.h"
#include "store/FSSyncDB.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <stack>

namespace Quillo {
namespace Sync {

namespace {

// Account settings that live in the protected store, never in the settings table.
const char* const kSecretKeys[] = {"password", "sha1password", "remoteans"};
const char* const kAccountKeys[] = {"url", "profile", "password", "sha1password", "remoteans", "hostname", "friendlyname", "os"};

bool isSecretKey(const std::string& key) {
    for (const char* secret : kSecretKeys)
        if (key == secret)
            return true;
    return false;
}

struct CopyItem {
    std::string name;
    std::string sourceFolder;
    std::string parent;
};

} // namespace

bool FSAppRunner::start() {
    stop();
    worker.reset(new FSWorker(syncFolder, dataFolder, db, m_timing));
    if (!db->getConfig("config", "url", "").empty() && !db->getConfig("config", "profile", "").empty())
        worker->start(getAccounts());
    return true;
}

bool FSAppRunner::stop() {
    if (worker) {
        worker->stop();
        worker.reset();
    }
    return true;
}

bool FSAppRunner::isRunning() { return worker && worker->isRunning(); }

void FSAppRunner::checkForChanges() {
    if (worker)
        worker->checkForChanges();
}

std::string FSAppRunner::getSyncStatus() { return worker ? worker->getSyncStatus() : std::string("Idle"); }

bool FSAppRunner::getNextNotification(std::string& title, std::string& message, std::string& extra) {
    return worker && worker->notifications.getNextItem(title, message, extra);
}

std::string FSAppRunner::getSyncFolder() { return syncFolder; }

std::string FSAppRunner::readSecret(const std::string& key) {
    CredentialStore secrets(dataFolder);
    std::string value;
    // A value left in the settings table by an older client moves into the protected store.
    std::string legacy = db->getConfig("config", key, "");
    if (!legacy.empty()) {
        if (secrets.store(key, legacy))
            db->setConfig("config", key, "");
        return legacy;
    }
    secrets.lookup(key, value);
    return value;
}

void FSAppRunner::writeSecret(const std::string& key, const std::string& value) {
    CredentialStore secrets(dataFolder);
    secrets.store(key, value);
}

Quillo::KeyValueList FSAppRunner::getAccounts() {
    Quillo::KeyValueMap map(new std::map<std::string, std::string>());
    for (const char* key : kAccountKeys)
        (*map)[key] = isSecretKey(key) ? readSecret(key) : db->getConfig("config", key, "");
    return Quillo::KeyValueList(1, map);
}

std::string FSAppRunner::getServerURL() {
    Quillo::KeyValueList accounts = getAccounts();
    return accounts.empty() ? std::string() : (*accounts.front())["url"];
}

void FSAppRunner::applyAccountSettings(Quillo::KeyValueList accounts) {
    stop();
    if (accounts.empty())
        accounts.push_back(Quillo::KeyValueMap(new std::map<std::string, std::string>()));
    std::map<std::string, std::string>& map = *accounts.front();
    std::string clientId = db->getConfig("config", "hostname", "");
    if (clientId.empty() || db->getConfig("config", "friendlyname", "").empty()) {
        ensureClientIdentity();
        clientId = db->getConfig("config", "hostname", "");
    }
    std::string storedProfile = db->getConfig("config", "profile", "");
    if (!storedProfile.empty() && storedProfile != map["profile"]) {
        Quillo::DataSyncStore store;
        db->loadDataStore(clientId, store);
        db->clearDataStore(store);
        db->clearActivities();
    }
    if (!map["friendlyname"].empty())
        db->setConfig("config", "friendlyname", map["friendlyname"]);
    db->setConfig("config", "url", map["url"]);
    db->setConfig("config", "profile", map["profile"]);
    if (!map["password"].empty()) {
        writeSecret("sha1password", Util::getSHA1Hash(map["password"]));
        writeSecret("password", map["password"]);
    } else {
        writeSecret("sha1password", map["sha1password"]);
    }
    writeSecret("remoteans", map["remoteans"]);
    db->setConfig("config", "os", map["os"]);
    start();
}

bool FSAppRunner::isInsideSyncFolder(const std::string& folder) const {
    Poco::Path current(syncFolder);
    current.makeAbsolute();
    Poco::Path candidate(folder);
    candidate.makeAbsolute();
    std::string base = current.toString(Poco::Path::PATH_UNIX);
    std::string target = candidate.toString(Poco::Path::PATH_UNIX);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    return target == base || target.compare(0, base.size() + 1, base + "/") == 0;
}

bool FSAppRunner::changeSyncFolder(const std::string& newFolder) {
    try {
        stop();
        std::string old = syncFolder;
        // Copying a folder into itself would never end and could overwrite what it copies.
        if (isInsideSyncFolder(newFolder)) {
            Poco::Logger::get("Sync").error("changeSyncFolder: the new place " + newFolder +
                                            " lies inside the current sync folder " + old + "; nothing copied");
            start();
            return false;
        }
        if (!ensureDirectory(newFolder) || !Poco::File(newFolder).exists() || !Poco::File(old).exists()) {
            start();
            return false;
        }
        std::string last, parent;
        Util::splitFolder(newFolder, last, parent);
        if (!copyFolder(old, parent)) {
            start();
            return false;
        }
        Quillo::VariantRow row;
        std::string path = clientConfigPath();
        if (!readClientConfig(path, row))
            Poco::Logger::get("Sync").trace("Unable to read syncclientconfig.xml, creating one");
        row["syncfolderlocation"] = Quillo::VariantField(newFolder);
        row.write(path);
        syncFolder = newFolder;
        start();
        return true;
    } catch (...) {
        start();
        return false;
    }
}

void FSAppRunner::resetSyncData() {
    if (worker)
        return;
    try {
        db->clearAll();
        CredentialStore secrets(dataFolder);
        for (const char* key : kSecretKeys)
            secrets.remove(key);
        Poco::File cache(dataFolder + "/" + ".quillocache");
        if (cache.exists())
            cache.remove(true);
    } catch (...) {
    }
}

bool copyFolder(const std::string& source, const std::string& destinationParent) {
    try {
        Poco::File src(source);
        if (!src.exists())
            return false;
        if (src.isFile()) {
            src.copyTo(destinationParent);
            return true;
        }
        std::string last, parent;
        Util::splitFolder(source, last, parent);
        std::stack<CopyItem> work;
        work.push(CopyItem{last, source, destinationParent});
        while (!work.empty()) {
            CopyItem item = work.top();
            work.pop();
            std::string target = Util::addEndingSeparator(item.parent) + item.name;
            Poco::File targetFolder(target);
            if (!targetFolder.exists())
                targetFolder.createDirectory();
            if (!targetFolder.exists())
                return false;
            for (Poco::DirectoryIterator it(item.sourceFolder), end; it != end; ++it) {
                std::string path = item.sourceFolder + "/" + it.name();
                Poco::File entry(path);
                if (entry.isDirectory()) {
                    work.push(CopyItem{it.name(), path, target});
                } else if (it.name() != "desktop.ini" && it.name() != "sync.ico") {
                    entry.copyTo(target);
                    Poco::File(target + "/" + it.name()).setLastModified(entry.getLastModified());
                }
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Sync
} // namespace Quillo
