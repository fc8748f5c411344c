/*
 * Helpers shared by the sync routes. They build XML replies from flat element/value fields,
 * escaping values so that the reply always parses, and build binary message replies. They check
 * name and path components so that client names and record paths stay inside their folders. They
 * probe the file system without following symbolic links. They pack record lists into a VariantRow
 * keyed "0".."n-1" and read them back.
 */
#include "devserver/SyncAppCommon.h"

#include "basekit/Util.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace QuilloDev {

namespace SyncDetail {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    // Lead bytes 0x80-0xC1 and 0xF5-0xFF never start a valid sequence and give 0; 0xC3 gives 2,
    // 0xE2 gives 3.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    // A sequence cut off by the end of the text is not well formed.
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 0;
    // These second-byte limits reject overlong three- and four-byte forms, surrogates (0xED
    // followed by 0xA0 or above) and code points above U+10FFFF (0xF4 followed by 0x90 or above).
    // The index guard only matters for one-byte characters, whose lead bytes none of these tests
    // match.
    const unsigned char second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

// Splits at either separator; false for an empty, "." or ".." component or a NUL.
bool splitComponents(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            // A separator always closes a part, so "a//b", a trailing "/" and the empty path each
            // yield an empty part and are refused.
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    for (const auto& part : parts)
        if (!isSafeComponent(part))
            return false;
    return true;
}

} // namespace

Poco::Logger& logger() {
    return Poco::Logger::get("DevSync");
}

typedef std::vector<std::pair<std::string, std::string>> XmlFields;

// Values that XML 1.0 cannot carry (control characters, bytes that are not UTF-8, such as a file
// name from a file system in another encoding) become "?", so the reply always parses.
std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // An invalid byte consumes only itself, so "\xC3(" becomes "?(" rather than swallowing the
        // "(".
        const std::size_t length = utf8Length(text, i);
        if (length == 0 ||
            (length == 1 && static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            out += '?';
            i += 1;
            continue;
        }
        // The five markup characters as the library escapes them; all else passes as it is.
        if (length == 1 && std::string("&<>\"'").find(c) != std::string::npos)
            out += Quillo::Util::xmlEscape(std::string(1, c));
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string xmlRecord(const std::string& element, const XmlFields& fields) {
    // Only the values are escaped: element and field names must already be plain XML names.
    std::string out = "<" + element + ">";
    for (const auto& field : fields)
        out += "<" + field.first + ">" + xmlEscape(field.second) + "</" + field.first + ">";
    return out + "</" + element + ">";
}

DevReply xmlReply(const std::string& document, int status) {
    DevReply reply;
    reply.status = status;
    reply.contentType = "text/xml";
    reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + document + "\n";
    return reply;
}

DevReply commandReply(bool ok, const std::string& message, int status) {
    // For example, commandReply(false, "badrequest", 404) yields
    // <command><result>0</result><message>badrequest</message></command> with status 404.
    return xmlReply(xmlRecord("command", {{"result", ok ? "1" : "0"}, {"message", message}}), status);
}

DevReply messageReply(const Message& message) {
    DevReply reply;
    reply.contentType = "application/octet-stream";
    RawDataPtr flat = message.flatten();
    // A message that does not flatten gives an empty body with the default status.
    if (flat)
        reply.body.assign(reinterpret_cast<const char*>(flat->getData()), flat->getSize());
    return reply;
}

std::string param(const DevRequest& request, const std::string& key) {
    auto it = request.query.find(key);
    // A missing key and an empty value both come back as "".
    return it == request.query.end() ? std::string() : it->second;
}

bool isSafeComponent(const std::string& name) {
    // The explicit length 3 puts the NUL into the set; a plain literal would end before it. The
    // 255 limit counts bytes.
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A record's full path: relative, "/" between components, nothing that could climb out.
bool isSafeRecordPath(const std::string& path) {
    // A backslash is refused here because splitComponents would otherwise accept it as a
    // separator.
    if (path.find('\\') != std::string::npos)
        return false;
    std::vector<std::string> parts;
    return splitComponents(path, parts);
}

bool isRegularFile(const std::string& path, std::int64_t& size) {
    std::error_code ec;
    // symlink_status makes a link neither a regular file nor a folder; file_size is reached only
    // for a real regular file.
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status))
        return false;
    auto bytes = fs::file_size(path, ec);
    if (ec)
        return false;
    size = static_cast<std::int64_t>(bytes);
    return true;
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    // On an error the status reads as not found, so the answer is false.
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void setModified(const std::string& path, std::int64_t modified) {
    // Times of zero or below are never written, and a failure to set one is only logged.
    if (modified <= 0)
        return;
    try {
        // Uses the same UTC time value that modifiedOf returns, so a time read there can be
        // written back here.
        Poco::File(path).setLastModified(Poco::Timestamp::fromUtcTime(modified));
    } catch (Poco::Exception& e) {
        logger().warning("cannot set the time of " + path + ": " + e.displayText());
    }
}

std::int64_t modifiedOf(const std::string& path) {
    try {
        return Poco::File(path).getLastModified().utcTime();
    } catch (Poco::Exception&) {
        // An unreadable time gives 0, which setModified then ignores.
        return 0;
    }
}

RawDataPtr payloadOf(const DataSyncRecordList& records) {
    VariantRow row;
    for (std::size_t i = 0; i < records.size(); ++i)
        row[std::to_string(i)] = VariantField(records[i]->toRawData());
    RawDataPtr data(new RawData(row.getSize()));
    row.write(*data);
    return data;
}

// The records of a message's payload row "0".."n-1"; false when the row cannot be read or its
// field names are not exactly those.
bool readPayload(const Message& message, std::vector<SyncStoreRecordPtr>& records) {
    records.clear();
    RawDataPtr payload = message.getRawData();
    VariantRow row;
    // An absent or empty payload reads as zero records and succeeds.
    if (payload && payload->getSize() > 0 && !row.read(*payload))
        return false;
    for (std::size_t i = 0; i < row.getNumFields(); ++i) {
        const std::string key = std::to_string(i);
        // With n fields, the keys must be exactly "0" to "n-1": fields "0" and "2" fail when the
        // loop looks for "1".
        if (!row.hasField(key))
            return false;
        RawDataPtr bytes = row.getField(key).getRawData();
        SyncStoreRecordPtr record(new SyncStoreRecord);
        record->fromRawData(bytes);
        records.push_back(record);
    }
    return true;
}

void putVersion(VariantRow& row, const DevFault* fault) {
    std::string version = SyncApp::PROTOCOL_VERSION;
    if (fault && !fault->protocolVersion.empty())
        version = fault->protocolVersion;
    // "-" leaves the version field out, as the lock route does.
    if (version != "-")
        row["QUILLO_SYNC_PROTOCOL_VERSION"] = VariantField(version);
}

SyncStoreRecordPtr asServerRecord(const DataSyncRecordPtr& record) {
    // Gives a null pointer when the record is not a SyncStoreRecord.
    return boost::dynamic_pointer_cast<SyncStoreRecord>(record);
}

bool isBelow(const std::string& path, const std::string& folder) {
    // isBelow("/a/b/c", "/a/b") is true, but "/a/bc" and "/a/b" itself are not below "/a/b".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

} // namespace SyncDetail

} // namespace QuilloDev
