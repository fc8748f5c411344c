/*
 * Writes the write-ahead journal for the end of one transaction, and replays it backwards after a
 * crash. The file starts with a header line holding the journal's id. Each change follows as one
 * line: the kind letter, a space, the from and to texts, then the time and a newline. write
 * flushes each line before it returns, so a change is on disk in the journal before it is made.
 * recover reads the lines back and, unless the saved id matches, undoes them newest first.
 */
#include "devserver/SyncJournal.h"

#include "devserver/SyncAppCommon.h"

#include <Poco/UUIDGenerator.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QuilloDev {

using SyncDetail::exists;
using SyncDetail::logger;
using SyncDetail::setModified;

namespace {

const char* const JOURNAL_FILE = "transaction.journal";
const char* const HEADER = "quillo-devserver transaction ";

// The folder's entries (a new or removed file name) reach the disk too.
void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Keeps writing after a partial write and retries a write interrupted by a signal. An error, or a
// write of zero bytes, returns false.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A path may hold any byte but NUL, a line break too: each is written with its length.
void putText(std::string& line, const std::string& text) {
    // The path a/b is written as 3:a/b followed by a space, so takeText can read it back without
    // searching for a separator.
    line += std::to_string(text.size());
    line += ':';
    line += text;
    line += ' ';
}

// Reads the digits from at up to the first end character and moves at past that character. An
// empty number, more than 19 characters or any non-digit returns false. Given 42 and a newline at
// position 0, it returns 42 and leaves at on 3.
bool takeNumber(const std::string& data, std::size_t& at, char end, std::int64_t& value) {
    const std::size_t stop = data.find(end, at);
    if (stop == std::string::npos || stop == at || stop - at > 19)
        return false;
    value = 0;
    for (std::size_t i = at; i < stop; ++i) {
        if (data[i] < '0' || data[i] > '9')
            return false;
        value = value * 10 + (data[i] - '0');
    }
    at = stop + 1;
    return true;
}

bool takeText(const std::string& data, std::size_t& at, std::string& text) {
    std::int64_t length = 0;
    // The length must leave room inside data for the text and its closing space. From 3:a/b and a
    // space, the text is a/b.
    if (!takeNumber(data, at, ':', length) || at + static_cast<std::size_t>(length) + 1 > data.size() ||
        data[at + static_cast<std::size_t>(length)] != ' ')
        return false;
    text = data.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length) + 1;
    return true;
}

// The id and every whole entry; an entry cut off by a crash while it was written was never acted on.
bool readJournal(const std::string& path, std::string& id, std::vector<SyncJournalEntry>& entries) {
    // Returns false only when the file cannot be opened or its first line is not the header. A
    // broken entry ends the loop, and the entries before it are kept.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream all;
    all << file.rdbuf();
    const std::string data = all.str();
    const std::size_t headerEnd = data.find('\n');
    if (data.compare(0, std::char_traits<char>::length(HEADER), HEADER) != 0 ||
        headerEnd == std::string::npos)
        return false;
    id = data.substr(std::char_traits<char>::length(HEADER),
                     headerEnd - std::char_traits<char>::length(HEADER));
    for (std::size_t at = headerEnd + 1; at + 2 <= data.size();) {
        SyncJournalEntry entry;
        const char kind = data[at];
        if ((kind != SyncJournalEntry::ASIDE && kind != SyncJournalEntry::PLACE &&
             kind != SyncJournalEntry::FOLDER && kind != SyncJournalEntry::TIME) ||
            data[at + 1] != ' ')
            break;
        entry.kind = static_cast<SyncJournalEntry::Kind>(kind);
        at += 2;
        if (!takeText(data, at, entry.from) || !takeText(data, at, entry.to) ||
            !takeNumber(data, at, '\n', entry.time))
            break;
        entries.push_back(entry);
    }
    return true;
}

} // namespace

void SyncJournalEntry::undo() const {
    std::error_code ec;
    switch (kind) {
    case ASIDE:
        // Acts only while the moved copy is still aside, so a repeat after it is back does
        // nothing.
        if (exists(to)) {
            fs::rename(to, from, ec);
            if (ec)
                logger().error("cannot put " + from + " back: " + ec.message());
        }
        break;
    case PLACE:
        // The upload goes back only while its synced path holds it and its staging path is free.
        // Any missing staging folders are made first, and the old time is restored after the move.
        if (exists(to) && !exists(from)) {
            fs::create_directories(fs::path(from).parent_path(), ec);
            fs::rename(to, from, ec);
            if (ec)
                logger().error("cannot put the upload " + from + " back: " + ec.message());
            else
                setModified(from, time);
        }
        break;
    case FOLDER:
        // Only while empty: anything in it came back from aside or belongs to another change.
        if (fs::is_directory(fs::symlink_status(from, ec)) && fs::is_empty(from, ec) && !ec)
            fs::remove(from, ec);
        break;
    case TIME:
        if (exists(from))
            setModified(from, time);
        break;
    }
}

SyncJournal::SyncJournal(const std::string& accountRoot)
    : m_path(pathIn(accountRoot)), m_id(Poco::UUIDGenerator::defaultGenerator().createRandom().toString()) {}

SyncJournal::~SyncJournal() {
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string SyncJournal::pathIn(const std::string& accountRoot) {
    return accountRoot + "/" + JOURNAL_FILE;
}

bool SyncJournal::write(const SyncJournalEntry& entry) {
    if (m_fd < 0) {
        // The file is made only with the first entry, and O_TRUNC drops anything left in it. Its
        // header is flushed and its folder synced so the file is found after a crash.
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (m_fd < 0 || !writeAll(m_fd, HEADER + m_id + "\n") || ::fdatasync(m_fd) != 0) {
            logger().error("cannot write the transaction journal " + m_path);
            return false;
        }
        syncFolder(fs::path(m_path).parent_path().string());
    }
    std::string line(1, static_cast<char>(entry.kind));
    line += ' ';
    putText(line, entry.from);
    putText(line, entry.to);
    // A negative time is written as 0, because takeNumber reads only digits.
    line += std::to_string(entry.time < 0 ? 0 : entry.time) + "\n";
    if (!writeAll(m_fd, line) || ::fdatasync(m_fd) != 0) {
        logger().error("cannot write the transaction journal " + m_path);
        return false;
    }
    // undoAll walks m_entries, which holds only entries that reached the disk.
    m_entries.push_back(entry);
    return true;
}

void SyncJournal::remove() {
    // With no entry written the file was never made, so there is nothing to remove.
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
    syncFolder(fs::path(m_path).parent_path().string());
    m_entries.clear();
}

void SyncJournal::recover(const std::string& accountRoot, const std::string& asideRoot,
                          const std::string& savedId) {
    const std::string path = pathIn(accountRoot);
    std::string id;
    std::vector<SyncJournalEntry> entries;
    std::error_code ec;
    // A matching id means the saved store took the transaction, so its changes stay. Any other id
    // means every written change is undone, newest first.
    if (exists(path)) {
        if (!readJournal(path, id, entries))
            logger().error("unreadable transaction journal " + path + ": nothing of it is undone");
        else if (id == savedId)
            logger().information("finishing the transaction the store had taken before the server stopped");
        else {
            logger().information("undoing the transaction the server stopped in");
            for (auto it = entries.rbegin(); it != entries.rend(); ++it)
                it->undo();
        }
    }
    // What was moved aside is either back in place now or belongs to a transaction that was taken.
    fs::remove_all(asideRoot, ec);
    // The folder is synced before and after the journal goes, so the removals are on disk before
    // the journal naming them disappears.
    syncFolder(accountRoot);
    ::unlink(path.c_str());
    syncFolder(accountRoot);
}

} // namespace QuilloDev
