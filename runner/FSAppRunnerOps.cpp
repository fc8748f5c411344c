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
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stack>
#include <vector>

namespace Quillo {
namespace Sync {

namespace {

// Account settings that live in the protected store, never in the settings table.
const char* const kSecretKeys[] = {"password", "sha1password", "remoteans"};
const char* const kAccountKeys[] = {"url",       "profile",  "password",     "sha1password",
                                    "remoteans", "hostname", "friendlyname", "os"};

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

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The absolute path with "." and ".." folded and every symbolic link of its existing part
// resolved, so that two spellings of one place compare equal; the missing tail is kept as given.
std::string resolvedPath(const std::string& path) {
    Poco::Path absolute(path);
    absolute.makeAbsolute();
    std::string existing = withoutTrailingSlashes(absolute.toString(Poco::Path::PATH_UNIX));
    std::string tail;
    while (!existing.empty()) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr), &std::free);
        if (real)
            return withoutTrailingSlashes(std::string(real.get()) + tail);
        const std::size_t slash = existing.rfind('/');
        if (slash == std::string::npos)
            break;
        tail = existing.substr(slash) + tail;
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    return withoutTrailingSlashes(existing + tail);
}

bool isSameOrInside(const std::string& candidate, const std::string& folder) {
    const std::string base = resolvedPath(folder);
    const std::string target = resolvedPath(candidate);
    if (base == "/")
        return true;
    return target == base || target.compare(0, base.size() + 1, base + "/") == 0;
}

enum class EntryKind { Link, Folder, File, Special };

// One lstat per entry: links are told apart before anything follows them, and a pipe, socket or
// device is known before an open could block on it.
EntryKind entryKind(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw Poco::FileException("cannot examine " + path);
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Folder;
    return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Special;
}

// A link is copied as the link itself: following a link to a folder could copy a tree into its
// own copy without end, and a link keeps pointing where the user meant it to.
void copyLink(const std::string& path, const std::string& targetFolder, const std::string& name) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size())
        throw Poco::FileException("cannot read the link " + path);
    const std::string linkTarget(buffer.data(), static_cast<std::size_t>(n));
    const std::string copy = targetFolder + "/" + name;
    struct stat st;
    if (::lstat(copy.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(copy.c_str());
    if (::symlink(linkTarget.c_str(), copy.c_str()) != 0)
        throw Poco::FileException("cannot create the link " + copy);
}

// copyFolder with a chosen name for the top folder of the copy.
bool copyTree(const std::string& source, const std::string& name, const std::string& destinationParent) {
    Poco::File src(source);
    if (!src.exists())
        return false;
    // A file copied onto itself would be emptied, and a folder copied into itself would take in
    // its own copy again and again.
    const std::string top = Util::addEndingSeparator(destinationParent) + name;
    if (isSameOrInside(top, source)) {
        Poco::Logger::get("Sync").error("copyFolder: " + destinationParent + " lies inside " + source +
                                        "; a folder is not copied into itself");
        return false;
    }
    if (src.isFile()) {
        src.copyTo(destinationParent);
        return true;
    }
    std::stack<CopyItem> work;
    work.push(CopyItem{name, source, destinationParent});
    while (!work.empty()) {
        CopyItem item = work.top();
        work.pop();
        std::string target = Util::addEndingSeparator(item.parent) + item.name;
        Poco::File targetFolder(target);
        if (!targetFolder.exists())
            targetFolder.createDirectory();
        if (!targetFolder.exists() || !targetFolder.isDirectory())
            return false;
        for (Poco::DirectoryIterator it(item.sourceFolder), end; it != end; ++it) {
            const std::string path = item.sourceFolder + "/" + it.name();
            switch (entryKind(path)) {
            case EntryKind::Link:
                copyLink(path, target, it.name());
                break;
            case EntryKind::Folder:
                work.push(CopyItem{it.name(), path, target});
                break;
            case EntryKind::Special:
                // Nothing to copy and nothing the sync would carry: the folder scan passes these
                // over too.
                Poco::Logger::get("Sync").trace("copyFolder: Ignoring invalid file: " + path);
                break;
            case EntryKind::File:
                if (it.name() != "desktop.ini" && it.name() != "sync.ico") {
                    Poco::File entry(path);
                    entry.copyTo(target);
                    Poco::File(target + "/" + it.name()).setLastModified(entry.getLastModified());
                }
                break;
            }
        }
    }
    return true;
}

} // namespace

bool FSAppRunner::start() {
    stop();
    boost::shared_ptr<FSWorker> created(new FSWorker(syncFolder, dataFolder, db, m_timing));
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        worker = created;
        if (m_cancelled)
            created->cancelRequests();
    }
    if (db->getConfig("config", "url", "").empty() || db->getConfig("config", "profile", "").empty())
        return true;
    Quillo::KeyValueList accounts = getAccounts();
    // Without its secrets the worker would log in with an empty password and fail every cycle.
    if (!m_credentialError.empty()) {
        Poco::Logger::get("Sync").error("Syncing not started: the account's password cannot be read. " +
                                        m_credentialError);
        return true;
    }
    created->start(accounts);
    return true;
}

bool FSAppRunner::stop() {
    if (worker) {
        worker->stop();
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        worker.reset();
    }
    return true;
}

void FSAppRunner::cancelRequests() {
    // The runner's own waits on the keyring end as well: a stopping program asks nothing of it.
    CredentialStore::cancelAll();
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    m_cancelled = true;
    if (worker)
        worker->cancelRequests();
}

bool FSAppRunner::isRunning() {
    return worker && worker->isRunning();
}

void FSAppRunner::checkForChanges() {
    if (worker)
        worker->checkForChanges();
}

std::string FSAppRunner::getSyncStatus() {
    return worker ? worker->getSyncStatus() : std::string("Idle");
}

bool FSAppRunner::getNextNotification(std::string& title, std::string& message, std::string& extra) {
    return worker && worker->notifications.getNextItem(title, message, extra);
}

std::string FSAppRunner::getSyncFolder() {
    return syncFolder;
}

std::string FSAppRunner::readSecret(const std::string& key) {
    CredentialStore secrets(dataFolder);
    std::string value;
    // A value left in the settings table by an older client moves into the protected store.
    // The row is emptied also when the store cannot take the value: a secret never stays in the
    // database, and the account is then entered again once the store can be reached.
    std::string legacy = db->getConfig("config", key, "");
    if (!legacy.empty()) {
        secrets.store(key, legacy);
        db->setConfig("config", key, "");
        return legacy;
    }
    // Once one lookup has failed, the others are not tried: the account is unreadable as a whole.
    if (m_credentialError.empty() && !secrets.lookup(key, value))
        m_credentialError = secrets.lastError();
    return value;
}

void FSAppRunner::writeSecrets(const std::map<std::string, std::string>& values) {
    CredentialStore secrets(dataFolder);
    std::map<std::string, std::string> earlier;
    for (const auto& value : values)
        if (!secrets.lookup(value.first, earlier[value.first]))
            throw CredentialStoreError(secrets.lastError());
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (secrets.store(it->first, it->second))
            continue;
        const std::string error = secrets.lastError();
        for (auto back = values.begin(); back != it; ++back)
            secrets.store(back->first, earlier[back->first]);
        throw CredentialStoreError(error);
    }
}

Quillo::KeyValueList FSAppRunner::getAccounts() {
    m_credentialError.clear();
    Quillo::KeyValueMap map(new std::map<std::string, std::string>());
    for (const char* key : kAccountKeys)
        (*map)[key] = isSecretKey(key) ? readSecret(key) : db->getConfig("config", key, "");
    // A keyring that answers but holds no password for the stored account (a new keyring after a
    // reinstall, its items cleared, another keyring unlocked) leaves the account as unusable as
    // one that cannot be reached: every login would go out without a password.
    std::map<std::string, std::string>& account = *map;
    if (m_credentialError.empty() && !account["url"].empty() && !account["profile"].empty() &&
        account["sha1password"].empty())
        m_credentialError =
            "The desktop's credential store (Secret Service) holds no password for the account";
    return Quillo::KeyValueList(1, map);
}

std::string FSAppRunner::getServerURL() {
    // The same value getAccounts() gives for "url", without asking the credential store.
    return db->getConfig("config", "url", "");
}

void FSAppRunner::applyAccountSettings(Quillo::KeyValueList accounts) {
    if (accounts.empty())
        accounts.push_back(Quillo::KeyValueMap(new std::map<std::string, std::string>()));
    std::map<std::string, std::string>& map = *accounts.front();
    // The secrets go first, while syncing goes on as it was: a store that refuses them leaves the
    // old account whole and starts nothing.
    std::map<std::string, std::string> secrets;
    if (!map["password"].empty()) {
        secrets["sha1password"] = Util::getSHA1Hash(map["password"]);
        secrets["password"] = map["password"];
    } else {
        secrets["sha1password"] = map["sha1password"];
    }
    secrets["remoteans"] = map["remoteans"];
    writeSecrets(secrets);
    stop();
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
    db->setConfig("config", "os", map["os"]);
    start();
}

bool FSAppRunner::isInsideSyncFolder(const std::string& folder) const {
    return isSameOrInside(folder, syncFolder);
}

bool FSAppRunner::changeSyncFolder(const std::string& newFolder) {
    try {
        stop();
        std::string old = syncFolder;
        // Copying a folder into itself would never end and could overwrite what it copies.
        if (isInsideSyncFolder(newFolder)) {
            Poco::Logger::get("Sync").error("changeSyncFolder: the new place " + newFolder +
                                            " lies inside the current sync folder " + old +
                                            "; nothing copied");
            start();
            return false;
        }
        // A new place around the current sync folder would take the old folder in with the copy:
        // every file would reach the server twice, and everything else in that place with them.
        if (isSameOrInside(old, newFolder)) {
            Poco::Logger::get("Sync").error("changeSyncFolder: the new place " + newFolder +
                                            " holds the current sync folder " + old + "; nothing copied");
            start();
            return false;
        }
        if (!ensureDirectory(newFolder) || !Poco::File(newFolder).exists() || !Poco::File(old).exists()) {
            start();
            return false;
        }
        // The copy takes the new folder's own name: were it made under the old folder's name
        // beside it, the new sync folder would be empty and the files would look deleted.
        std::string last, parent;
        Util::splitFolder(newFolder, last, parent);
        if (!copyTree(old, last, parent)) {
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
        std::string last, parent;
        Util::splitFolder(source, last, parent);
        return copyTree(source, last, destinationParent);
    } catch (...) {
        return false;
    }
}

} // namespace Sync
} // namespace Quillo
