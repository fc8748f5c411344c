#include "engine/KeptFolder.h"

#include "store/FSSyncDB.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace Quillo {
namespace Sync {

namespace {

const char* const kSettingKey = "KEPTFOLDER";

// Which folder the entry is, "" when it cannot be looked at. The birth time tells a folder made
// again from the one before it even where the file system hands out the freed inode again.
std::string identityOf(int parentFd, const std::string& name) {
    struct statx st;
    if (parentFd < 0 ||
        ::statx(parentFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) !=
            0 ||
        !S_ISDIR(st.stx_mode))
        return std::string();
    std::string identity = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) + ":" +
                           std::to_string(st.stx_ino);
    if (st.stx_mask & STATX_BTIME)
        identity += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    return identity;
}

} // namespace

void KeptFolder::remember(FSSyncDB& db, const std::string& fullPath, int parentFd, const std::string& name) {
    const std::string identity = identityOf(parentFd, name);
    if (!identity.empty())
        db.setConfig(kSettingKey, fullPath, identity);
}

bool KeptFolder::isKept(FSSyncDB& db, const std::string& fullPath, int parentFd, const std::string& name) {
    const std::string kept = db.getConfig(kSettingKey, fullPath, "");
    if (kept.empty())
        return false;
    const std::string identity = identityOf(parentFd, name);
    return identity.empty() || identity == kept;
}

} // namespace Sync
} // namespace Quillo
