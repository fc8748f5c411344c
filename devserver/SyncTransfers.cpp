/*
 * Answers two upload commands for a SyncApp account, and both refuse a client that does not hold
 * the account's lock. getCheckSum computes a CRC over a byte range of a synced file under /files/,
 * or of a file staged under /uploads/<clientId>/; when nothing is staged it falls back to the
 * stored file at the same path. skipUpload stages an upload without any data by copying the stored
 * file when its size matches. Both keep per-client path sets keyed by the path with backslashes
 * turned into slashes: a whole-file checksum of a stored file enters checkedHeld, and skipUpload
 * takes it out again or else adds the path to heldCopies.
 */
#include "devserver/DevHttp.h"
#include "devserver/SyncAppCommon.h"

#include "basekit/Util.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace QuilloDev {

using namespace SyncDetail;

DevReply SyncApp::getCheckSum(Call& call) {
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED);
    const std::string download = param(call.request, "download");
    const std::string fullPath = param(call.request, "fullpath");
    std::int64_t start = 0, length = 0;
    const std::string startText = param(call.request, "start");
    // start may be left out, in which case it stays 0, but length must always parse as digits.
    if ((!startText.empty() && !DevHttp::parseDigits(startText, start)) ||
        !DevHttp::parseDigits(param(call.request, "length"), length))
        return commandReply(false, BAD_RANGE);

    std::string virtualPath;
    if (download == "1") {
        // Downloads are named by the download base path: only the account's synced files.
        virtualPath = fullPath;
        // The prefix is accepted in either slash style, and any other path is refused before it is
        // resolved.
        if (virtualPath.compare(0, 7, "/files/") != 0 && virtualPath.compare(0, 7, "\\files\\") != 0)
            return commandReply(false, BAD_PATH);
    } else if (download == "0") {
        virtualPath = "/uploads/" + call.clientId + "/" + fullPath;
    } else {
        return commandReply(false, BAD_REQUEST);
    }
    std::string local;
    if (!resolveVirtualPath(call.account.root, virtualPath, local))
        return commandReply(false, BAD_PATH);
    std::int64_t size = 0;
    bool held = false;
    // The fallback applies only to uploads; a missing download target goes straight to NO_FILE.
    if (!isRegularFile(local, size) && download == "0") {
        // Nothing staged: an upload's checksum is that of the file the server holds at that path,
        // which is how a client tells whether a file of the same size is the same file.
        if (!resolveVirtualPath(call.account.root, "/files/" + fullPath, local))
            return commandReply(false, BAD_PATH);
        held = true;
    }
    if (!isRegularFile(local, size))
        return commandReply(false, NO_FILE);
    std::string crc;
    if (!Quillo::Util::getFileCRC(local, crc, start, length))
        return commandReply(false, BAD_RANGE);
    // Only a checksum over the whole held file is recorded, for example start 0 and length 1200 of
    // a 1200-byte file; a partial range leaves the sets alone.
    if (held && start == 0 && length == size) {
        std::string recordPath = fullPath;
        std::replace(recordPath.begin(), recordPath.end(), '\\', '/');
        call.account.checkedHeld[call.clientId].insert(recordPath);
    }
    return commandReply(true, crc);
}

DevReply SyncApp::skipUpload(Call& call) {
    if (!holdsLock(call.account, call.clientId))
        return commandReply(false, NOT_LOCKED);
    const std::string fullPath = param(call.request, "fullpath");
    std::int64_t size = 0;
    if (!DevHttp::parseDigits(param(call.request, "size"), size))
        return commandReply(false, BAD_REQUEST);
    std::string staged, stored;
    if (!resolveVirtualPath(call.account.root, "/uploads/" + call.clientId + "/" + fullPath, staged) ||
        !resolveVirtualPath(call.account.root, "/files/" + fullPath, stored))
        return commandReply(false, BAD_PATH);

    std::int64_t stagedSize = -1, storedSize = -1;
    // A staged file that already has the requested size counts as in place, and nothing is copied.
    if (isRegularFile(staged, stagedSize) && stagedSize == size)
        return commandReply(true, "");
    std::string recordPath = fullPath;
    std::replace(recordPath.begin(), recordPath.end(), '\\', '/');
    // The client must send the data when this path is marked whole-upload-only for it, or when the
    // stored file is missing or differs in size.
    if (call.account.wholeUploadOnly[call.clientId].count(recordPath) || !isRegularFile(stored, storedSize) ||
        storedSize != size)
        return commandReply(false, NO_FILE);
    // Staged by copy: the stored file stays as it is until the transaction ends.
    const std::int64_t room = m_disk->room();
    std::error_code ec;
    // A negative room skips the space check; a copy larger than the room fails as if the disk had
    // reported no space.
    if (room >= 0 && room < storedSize)
        ec = std::make_error_code(std::errc::no_space_on_device);
    else
        fs::create_directories(fs::path(staged).parent_path(), ec);
    if (!ec)
        fs::copy_file(stored, staged, fs::copy_options::overwrite_existing, ec);
    // On success this passes false, and likewise on an error that is not a lack of space.
    m_disk->setFull(staged, ec && DevDiskSpace::isLackOfSpace(ec.value()));
    if (ec)
        return commandReply(false, CANNOT_STORE);
    setModified(staged, modifiedOf(stored));
    // A path whose whole-file checksum was recorded leaves checkedHeld; any other copied path is
    // noted in heldCopies.
    if (!call.account.checkedHeld[call.clientId].erase(recordPath))
        call.account.heldCopies[call.clientId].insert(recordPath);
    return commandReply(true, "");
}

} // namespace QuilloDev
