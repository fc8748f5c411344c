#include "devserver/DevDiskSpace.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/statvfs.h>

namespace fs = std::filesystem;

namespace QuilloDev {

namespace {

std::int64_t bytesBelow(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError) && !it->is_symlink(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError)
                total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

} // namespace

DevDiskSpace::DevDiskSpace(std::string storage, std::int64_t limitBytes)
    : m_storage(std::move(storage)), m_limit(limitBytes) {}

// Counted afresh at every question: the budget is a test control, and the files it counts change
// through many routes.
std::int64_t DevDiskSpace::bytesOf(const char* folder) const {
    std::int64_t used = 0;
    std::error_code ec;
    for (fs::directory_iterator it(m_storage, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind))
            used += bytesBelow(it->path() / folder);
    }
    return used;
}

std::int64_t DevDiskSpace::room() const {
    if (m_limit < 0)
        return -1;
    const std::int64_t used = bytesOf("files") + bytesOf("uploads");
    return used >= m_limit ? 0 : m_limit - used;
}

bool DevDiskSpace::cannotFit(std::int64_t bytes) const {
    std::int64_t free = -1;
    struct statvfs disk {};
    if (!m_storage.empty() && ::statvfs(m_storage.c_str(), &disk) == 0)
        free = static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    const std::int64_t room = this->room();
    if ((room < 0 || bytes <= room) && (free < 0 || bytes <= free))
        return false;
    // Seldom here: only then is the staging counted, since an upload may replace what is staged
    // at its path, and the path is not known before the body is read.
    const std::int64_t staged = bytesOf("uploads");
    return (room >= 0 && bytes > room + staged) || (free >= 0 && bytes > free + staged);
}

bool DevDiskSpace::isLackOfSpace(int error) {
    return error == ENOSPC || error == EDQUOT;
}

void DevDiskSpace::setFull(const std::string& stagedPath, bool full) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (full)
        m_full.insert(stagedPath);
    else
        m_full.erase(stagedPath);
}

bool DevDiskSpace::wasFull(const std::string& stagedPath) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_full.count(stagedPath) > 0;
}

} // namespace QuilloDev
