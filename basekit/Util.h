#pragma once

#include <Poco/DateTime.h>
#include <Poco/UUID.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Quillo {

// Small services shared by the client and the devserver.
class Util {
public:
    // Checksum text of bytes [start, start + length) of a file: CRC-32 (the zlib polynomial) as
    // 8 lower-case hex digits. The server's getchecksum gives the same text for the same bytes.
    // False when the file cannot be read, is shorter than the range, or *stop became true.
    static bool getFileCRC(const std::string& path, std::string& crc, std::int64_t start, std::int64_t length,
                           const volatile bool* stop = nullptr);
    // Text made safe for XML element content and attribute values: & < > " ' as entities, tab,
    // line feed and carriage return as decimal references (so they survive the parser's
    // normalisation) and every other byte below 0x20 as a hexadecimal reference (&#x01;).
    static std::string xmlEscape(const std::string& text);
    // SHA-1 of the text as 40 lower-case hex digits.
    static std::string getSHA1Hash(const std::string& text);
    // Name-based UUID: the same text always gives the same UUID.
    static Poco::UUID createUUIDFromString(const std::string& text);
    // Dotted versions compared number by number; true when `second` is newer than `first`.
    // With orEqual, an equal version also counts as newer. Non-numeric parts compare as 0.
    static bool compareVersions(const std::string& first, const std::string& second, bool orEqual = false);
    // "0 bytes", "512 bytes", "2.00 KB", "1.50 MB", "3.25 GB" (1024-based), with `decimals` places.
    static std::string readableFileSize(std::int64_t bytes, int decimals = 2);
    // "5 seconds", "1 minute", "3 hours", "2 days": the largest whole unit.
    static std::string readableTimeSpan(std::int64_t seconds);
    // A UTC date and time as local time text "YYYY-MM-DD HH:MM:SS".
    static std::string localTimeStrFromUTCTime(const Poco::DateTime& utc);
    // Opens a folder or an http(s) URL with xdg-open, without a shell. False when it cannot start.
    static bool launchDefaultBrowser(const std::string& pathOrUrl);
    // The same; once an opener that started has ended, `finished` is called on a thread of its own
    // with whether it succeeded (exit status 0). The opener may take as long as it likes.
    static bool launchDefaultBrowser(const std::string& pathOrUrl, const std::function<void(bool)>& finished);
    // Splits "a/b/c" into last "c" and parent "a/b" (a trailing "/" is ignored; "c" gives parent "").
    static void splitFolder(const std::string& path, std::string& last, std::string& parent);
    // The path with one "/" at its end.
    static std::string addEndingSeparator(const std::string& path);
    static char getPathSeparator() { return '/'; }
    // $HOME, else the password database's home folder; with a trailing "/".
    static std::string getUserHomePath();
    // Makes the folder of the running executable the working directory.
    static bool setWorkingDirectoryToExePath();
    // As above; `exeFolder` receives the folder (without a trailing "/"), empty on failure.
    static bool setWorkingDirectoryToExePath(std::string& exeFolder);
    // The folder of the running executable, without a trailing "/"; empty when unknown.
    static std::string getExeFolder();
    // Makes a file or folder the sync client placed usable by its owner: read and write for the
    // owner (and execute for a folder), other bits kept; with `ownerOnly`, group and others lose
    // write. False when the path is missing or chmod fails.
    static bool setCustomPermissions(const std::string& path, bool ownerOnly);
    // Whether a file name may be synced: not empty, no "/" or NUL, not "." or "..", and not one of
    // the desktop's scratch names (".DS_Store", "Thumbs.db", "desktop.ini", names ending in "~",
    // ".swp" or ".part", or beginning with ".~lock.").
    static bool isAllowedFile(const std::string& name);

    // The value of one hexadecimal digit (either case), -1 for any other character.
    static int hexValue(char c);

    // Hands memory freed by the process back to the system where the allocator keeps it (glibc
    // keeps freed pages of each thread's arena); a no-op elsewhere.
    static void returnFreedMemory();
    // Lets the threads started from now on share two allocator arenas (glibc) instead of taking
    // one each: a thread that ends leaves its arena to the next, whose few lasting blocks then
    // keep the pages of everything the first one freed resident, out of returnFreedMemory's
    // reach. A no-op elsewhere.
    static void shareAllocatorArenas();
};

} // namespace Quillo
