/*
 * Implements the Util services on POSIX: chunked CRC-32 of a file range, SHA-1 and name-based
 * UUIDs through OpenSSL and Poco, version, size and time text, path helpers, an xdg-open launcher
 * with a detached reaper thread, and glibc allocator tuning. The only state lasting between calls
 * is the cached namespace bytes, the fetched SHA-1 algorithm and each thread's digest context.
 */
#include "basekit/Util.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <Poco/Checksum.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DigestEngine.h>
#include <Poco/LocalDateTime.h>
#include <Poco/SHA1Engine.h>
#include <Poco/UUIDGenerator.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Quillo {

namespace {

// Namespace of the object ids: a fixed value, so every client and the server derive the same id
// from the same path.
const char* const UUID_NAMESPACE = "6f3c1a52-8e0b-4d7a-9c41-2b5e7d9a0f13";

// Large reads keep the checksum near the speed of the disk cache.
const std::size_t CRC_BUFFER_SIZE = 1024 * 1024;

// One dotted part as a number: empty, longer than 18 digits, or holding any non-digit gives 0; 18
// digits stay below the int64 limit, so the loop cannot overflow. "12" gives 12 and "3a" gives 0.
std::int64_t versionPart(const std::string& part) {
    if (part.empty() || part.size() > 18)
        return 0;
    std::int64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Splits at every dot and keeps empty parts: "1..2" gives {1, 0, 2}, "1." gives {1, 0}.
std::vector<std::int64_t> versionParts(const std::string& version) {
    std::vector<std::int64_t> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = version.find('.', begin);
        parts.push_back(
            versionPart(version.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin)));
        if (dot == std::string::npos)
            break;
        begin = dot + 1;
    }
    return parts;
}

// A view, so that a literal suffix makes no string (isAllowedFile asks it of every scanned name).
bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isWebAddress(const std::string& text) {
    std::string scheme;
    const std::size_t colon = text.find("://");
    if (colon == std::string::npos)
        return false;
    for (std::size_t i = 0; i < colon; ++i)
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return (scheme == "http" || scheme == "https") && text.size() > colon + 3;
}

} // namespace

// Negative ranges are refused before the file is opened; a zero length reads nothing and gives the
// checksum of no bytes.
bool Util::getFileCRC(const std::string& path, std::string& crc, std::int64_t start, std::int64_t length,
                      const volatile bool* stop) {
    if (start < 0 || length < 0)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Comparing st_size - start with length, after st_size < start is ruled out, avoids adding
    // start and length, so a huge length cannot overflow.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < start || st.st_size - start < length) {
        ::close(fd);
        return false;
    }
    ::posix_fadvise(fd, start, length, POSIX_FADV_SEQUENTIAL);
    Poco::Checksum checksum(Poco::Checksum::TYPE_CRC32);
    // The buffer is no larger than the range: a 10-byte range allocates 10 bytes, not a megabyte.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, CRC_BUFFER_SIZE)));
    std::int64_t offset = start;
    std::int64_t left = length;
    bool ok = true;
    while (left > 0) {
        // The flag is checked before each chunk, so a stop takes effect within one read of at most
        // CRC_BUFFER_SIZE bytes.
        if (stop && *stop) {
            ok = false;
            break;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) { // an error, or the file shrank under us
            ok = false;
            break;
        }
        checksum.update(buffer.data(), static_cast<unsigned>(n));
        offset += n;
        left -= n;
    }
    ::close(fd);
    if (!ok)
        return false;
    // Nine bytes hold eight hex digits and the terminating NUL; %08x pads, so a checksum of 0x1a2b
    // gives "00001a2b".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(checksum.checksum()));
    crc = text;
    return true;
}

std::string Util::getSHA1Hash(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

namespace {

// The SHA-1 digest for the object ids. The one-shot SHA1() looks the algorithm up at every call,
// under a lock that threads making ids side by side (the folder scan's, a hundred thousand ids
// in a large tree) wait on in turn: the algorithm is fetched once, and each thread keeps its
// own context. False when either cannot be had.
bool sha1Digest(const char* input, std::size_t length, unsigned char* digest) {
    // Fetched once at first use; if the fetch fails the pointer stays null, every call returns
    // false and the caller falls back to the one-shot SHA1.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    struct Context {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(context); }
    };
    // Each thread makes its context on first use, and Context's destructor frees it when that
    // thread ends.
    thread_local Context own;
    unsigned int size = 0;
    // The context is initialised again for each digest, so an earlier failed call leaves nothing
    // behind; the size check demands a full 20-byte digest.
    return algorithm && own.context && EVP_DigestInit_ex2(own.context, algorithm, nullptr) == 1 &&
           EVP_DigestUpdate(own.context, input, length) == 1 &&
           EVP_DigestFinal_ex(own.context, digest, &size) == 1 && size == SHA_DIGEST_LENGTH;
}

} // namespace

// A name-based version-5 id: SHA-1 of the namespace's 16 bytes and the text, its first 16 bytes
// with the version and variant bits set. Done here in one digest call because a scan makes one per
// file; it gives exactly what Poco's generator gives for the same namespace and text.
Poco::UUID Util::createUUIDFromString(const std::string& text) {
    // Parsed once: the namespace text becomes its 16 raw bytes, which prefix every hashed input.
    static const std::string ns = []() {
        char bytes[16];
        Poco::UUID(UUID_NAMESPACE).copyTo(bytes);
        return std::string(bytes, sizeof bytes);
    }();
    unsigned char digest[SHA_DIGEST_LENGTH];
    char small[256];
    std::string large;
    const std::size_t length = ns.size() + text.size();
    char* input = small;
    if (length > sizeof small) {
        large.resize(length);
        input = &large[0];
    }
    std::memcpy(input, ns.data(), ns.size());
    std::memcpy(input + ns.size(), text.data(), text.size());
    if (!sha1Digest(input, length, digest))
        ::SHA1(reinterpret_cast<const unsigned char*>(input), length, digest);
    // Byte 6's high nibble becomes the version (name-based SHA-1) and byte 8's top two bits become
    // binary 10, the RFC 4122 variant; copyFrom then takes the first 16 of the 20 digest bytes.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | (Poco::UUID::UUID_NAME_BASED_SHA1 << 4));
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    Poco::UUID id;
    id.copyFrom(reinterpret_cast<const char*>(digest));
    return id;
}

// Both lists are padded with zeros to one length, so "1.2" equals "1.2.0"; the first differing
// part decides, so ("1.9", "1.10") gives true because 10 > 9.
bool Util::compareVersions(const std::string& first, const std::string& second, bool orEqual) {
    std::vector<std::int64_t> a = versionParts(first);
    std::vector<std::int64_t> b = versionParts(second);
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return b[i] > a[i];
    }
    return orEqual;
}

// Below 1024, negative counts included, the text is in bytes; above, the value is divided by 1024
// until it is under 1024 or reaches PB: 1536 gives "1.50 KB" and 3 * 1024^3 gives "3.00 GB".
// Decimals are clamped to 0..9.
std::string Util::readableFileSize(std::int64_t bytes, int decimals) {
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    if (decimals < 0)
        decimals = 0;
    if (decimals > 9)
        decimals = 9;
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, units[unit]);
    return text;
}

std::string Util::readableTimeSpan(std::int64_t seconds) {
    struct Unit {
        std::int64_t seconds;
        const char* name;
    };
    // Units run from largest to smallest; the first that fits wins and the count is truncated, so
    // 7199 gives "1 hour" and 90 gives "1 minute".
    static const Unit units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    if (seconds < 0)
        seconds = 0;
    for (const Unit& unit : units) {
        // The seconds unit matches whatever is left, so 0 gives "0 seconds", plural included.
        if (seconds >= unit.seconds || unit.seconds == 1) {
            const std::int64_t count = seconds / unit.seconds;
            return std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s");
        }
    }
    return "0 seconds";
}

std::string Util::localTimeStrFromUTCTime(const Poco::DateTime& utc) {
    const Poco::LocalDateTime local(utc);
    return Poco::DateTimeFormatter::format(local, "%Y-%m-%d %H:%M:%S");
}

bool Util::launchDefaultBrowser(const std::string& pathOrUrl) {
    return launchDefaultBrowser(pathOrUrl, std::function<void(bool)>());
}

bool Util::launchDefaultBrowser(const std::string& pathOrUrl, const std::function<void(bool)>& finished) {
    // Text with an embedded NUL is refused because the argument handed to the opener would end at
    // the NUL.
    if (pathOrUrl.empty() || pathOrUrl.find('\0') != std::string::npos)
        return false;
    std::string target = pathOrUrl;
    if (!isWebAddress(target)) {
        struct stat st;
        if (::stat(target.c_str(), &st) != 0)
            return false;
        if (target[0] == '-') // never let a name read as an option of the opener
            target = "./" + target;
    }
    std::vector<char> arg0(std::begin("xdg-open"), std::end("xdg-open"));
    std::vector<char> arg1(target.begin(), target.end());
    arg1.push_back('\0');
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp looks xdg-open up on PATH and runs it without a shell, so spaces or quotes in
    // the target arrive as one argument.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    // The opener may run as long as it likes; a detached waiter reaps it so no zombie stays, and
    // says how it ended: "started" is not "opened" (xdg-open ends with 3 when the desktop has no
    // handler for the target).
    std::thread([pid, finished]() {
        int status = 0;
        pid_t waited = 0;
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (finished)
            finished(waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }).detach();
    return true;
}

// Trailing slashes are dropped first, keeping a lone "/": "/a/b/" gives last "b" and parent "/a",
// "/a" gives "a" and "/", and "/" gives last "" and parent "/".
void Util::splitFolder(const std::string& path, std::string& last, std::string& parent) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        last = p;
        parent.clear();
    } else if (slash == 0) {
        last = p.substr(1);
        parent = "/";
    } else {
        last = p.substr(slash + 1);
        parent = p.substr(0, slash);
    }
}

// Any number of trailing slashes collapse to one: "a//" gives "a/", and both "" and "/" give "/".
std::string Util::addEndingSeparator(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    return p + "/";
}

std::string Util::getUserHomePath() {
    const char* home = std::getenv("HOME");
    if (home && *home)
        return addEndingSeparator(home);
    // A fixed 16384-byte buffer for the entry's strings; a failed lookup, a missing entry or an
    // empty home gives "/".
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && *result->pw_dir)
        return addEndingSeparator(result->pw_dir);
    return "/";
}

// readlink adds no NUL and silently truncates, so a result that fills the buffer may be cut: the
// buffer doubles and the read repeats until the link fits with room to spare.
std::string Util::getExeFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::string();
        if (static_cast<std::size_t>(n) < buffer.size()) {
            std::string exe(buffer.data(), static_cast<std::size_t>(n));
            const std::size_t slash = exe.rfind('/');
            if (slash == std::string::npos)
                return std::string();
            return slash == 0 ? std::string("/") : exe.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool Util::setWorkingDirectoryToExePath(std::string& exeFolder) {
    exeFolder = getExeFolder();
    if (exeFolder.empty() || ::chdir(exeFolder.c_str()) != 0) {
        exeFolder.clear();
        return false;
    }
    return true;
}

bool Util::setWorkingDirectoryToExePath() {
    std::string folder;
    return setWorkingDirectoryToExePath(folder);
}

bool Util::setCustomPermissions(const std::string& path, bool ownerOnly) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    mode |= S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode))
        mode |= S_IXUSR;
    if (ownerOnly)
        mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    // chmod is skipped when nothing would change, so a file already 0644 with ownerOnly true
    // returns true without a system call.
    if (mode == (st.st_mode & 07777))
        return true;
    return ::chmod(path.c_str(), mode) == 0;
}

bool Util::isAllowedFile(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    if (name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini")
        return false;
    if (endsWith(name, "~") || endsWith(name, ".swp") || endsWith(name, ".part"))
        return false;
    // On a name shorter than seven characters the compare covers the whole name and does not
    // match, with no out-of-range access.
    if (name.compare(0, 7, ".~lock.") == 0)
        return false;
    return true;
}

std::string Util::xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\r':
            out += "&#13;";
            break;
        default:
            // Other control bytes become two-digit hex references: byte 0x1B gives "&#x1B;".
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char digits[] = "0123456789ABCDEF";
                out += "&#x";
                out += digits[(c >> 4) & 0x0F];
                out += digits[c & 0x0F];
                out += ';';
            } else {
                out += c;
            }
        }
    }
    return out;
}

int Util::hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void Util::returnFreedMemory() {
#ifdef __GLIBC__
    // A pad of 0 keeps no spare memory at the top of the heap.
    malloc_trim(0);
#endif
}

void Util::shareAllocatorArenas() {
#ifdef __GLIBC__
    // Two: the folder scan's two look-ahead threads allocate side by side.
    mallopt(M_ARENA_MAX, 2);
#endif
}

} // namespace Quillo
