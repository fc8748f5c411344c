#include "devserver/DevMultipartReader.h"
#include "devserver/DevServerCore.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Net/MediaType.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/String.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace QuilloDev {

namespace {

const std::size_t TRANSFER_BLOCK = 1 << 20;
// Room for the multipart framing around the file: the part headers may take up to 64 KiB.
const std::int64_t FRAMING_ALLOWANCE = 64 * 1024 + 1024;

// Closes a file descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// A resumed upload into a client's staging folder where nothing is staged yet continues the file the
// account holds at the same path: the sync application lists those files for a resume, and the
// client has compared their first bytes with its own. The first `length` bytes are copied in.
bool seedFromHeld(const std::string& accountRoot, std::string virtualPath, const std::string& staged,
                  std::int64_t length) {
    for (char& c : virtualPath)
        if (c == '\\')
            c = '/';
    const std::string prefix = "/uploads/";
    const std::size_t client = virtualPath.compare(0, prefix.size(), prefix) == 0
                                   ? virtualPath.find('/', prefix.size())
                                   : std::string::npos;
    std::string held;
    struct stat st {};
    if (client == std::string::npos ||
        !resolveVirtualPath(accountRoot, "/files" + virtualPath.substr(client), held) ||
        ::stat(held.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < length)
        return false;
    Poco::File(Poco::Path(staged).parent()).createDirectories();
    Fd from, to;
    from.fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    to.fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (from.fd < 0 || to.fd < 0)
        return false;
    std::unique_ptr<char[]> buffer(new char[TRANSFER_BLOCK]);
    for (std::int64_t copied = 0; copied < length;) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(length - copied, static_cast<std::int64_t>(TRANSFER_BLOCK)));
        const ssize_t got = ::read(from.fd, buffer.get(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || ::write(to.fd, buffer.get(), static_cast<std::size_t>(got)) != got) {
            ::unlink(staged.c_str());
            return false;
        }
        copied += got;
    }
    return true;
}

std::string stripTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path) {
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

bool validFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The multipart writer of the client's HTTP library puts the file name between quotes without
// escaping it, so a name that holds a quote is taken up to the last quote of the header.
std::string partFileName(const std::string& disposition, const Poco::Net::NameValueCollection& params) {
    const std::string marker = "filename=\"";
    const std::size_t at = disposition.find(marker);
    const std::size_t close = disposition.rfind('"');
    if (at != std::string::npos && close != std::string::npos && close >= at + marker.size() &&
        Poco::trim(disposition.substr(close + 1)).empty())
        return disposition.substr(at + marker.size(), close - at - marker.size());
    return params.get("filename", "");
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };

// One byte range of a Range header against a file of `size` bytes. Forms the server does not serve
// (several ranges, other units, broken syntax) are ignored and the whole file is sent.
RangeKind parseRange(const std::string& header, std::int64_t size, std::int64_t& first, std::int64_t& last) {
    std::string value = Poco::trim(header);
    if (Poco::icompare(value.substr(0, 6), "bytes=") != 0)
        return RangeKind::None;
    value = Poco::trim(value.substr(6));
    if (value.find(',') != std::string::npos)
        return RangeKind::None;
    const std::size_t dash = value.find('-');
    if (dash == std::string::npos)
        return RangeKind::None;
    const std::string a = Poco::trim(value.substr(0, dash));
    const std::string b = Poco::trim(value.substr(dash + 1));
    std::int64_t from = 0, to = 0;
    if (a.empty()) {
        if (!DevHttp::parseDigits(b, to))
            return RangeKind::None;
        if (to == 0 || size == 0)
            return RangeKind::Unsatisfiable;
        first = size - std::min(to, size);
        last = size - 1;
        return RangeKind::Satisfiable;
    }
    if (!DevHttp::parseDigits(a, from))
        return RangeKind::None;
    if (!b.empty() && (!DevHttp::parseDigits(b, to) || to < from))
        return RangeKind::None;
    if (from >= size)
        return RangeKind::Unsatisfiable;
    first = from;
    last = b.empty() ? size - 1 : std::min(to, size - 1);
    return RangeKind::Satisfiable;
}

} // namespace

bool DevServerCore::resolveDownloadTarget(const std::string& root, const std::string& filePath,
                                          const std::string& fileName, std::string& local) const {
    if (!fileName.empty() && !validFileName(fileName))
        return false;
    const std::string folder = stripTrailingSeparators(filePath);
    std::string direct;
    if (!resolveVirtualPath(root, folder, direct))
        return false;
    struct stat st {};
    const bool isFolder = ::stat(direct.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // The sync client names the file by its whole path and repeats the name; others name the folder.
    if (fileName.empty() || (!isFolder && lastComponent(folder) == fileName)) {
        local = direct;
        return true;
    }
    if (fileName.empty())
        return false;
    return resolveVirtualPath(root, folder + "/" + fileName, local);
}

namespace {

// Bytes past the end of a download, until the count is reached or the client hangs up.
void sendFiller(Poco::Net::HTTPServerRequest& request, std::int64_t count) {
    const std::string block(TRANSFER_BLOCK, 'x');
    try {
        for (; count > 0; count -= static_cast<std::int64_t>(block.size())) {
            const std::int64_t size = std::min<std::int64_t>(count, static_cast<std::int64_t>(block.size()));
            DevHttp::sendRaw(request, block.data(), static_cast<std::size_t>(size));
        }
    } catch (const Poco::Exception&) {
        // The client stopped reading: that is what the filler is for.
    }
}

} // namespace

void DevServerCore::routeDownload(Exchange& ex) {
    if (!methodIs(ex, "GET", "HEAD"))
        return refuse(ex, 405, "use GET");
    std::string profile;
    if (!requireSession(ex, profile))
        return;
    std::string local;
    if (!resolveDownloadTarget(accountRoot(profile), ex.query["filepath"], ex.query["filename"], local))
        return refuse(ex, 400, "invalid path");

    Fd file;
    file.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(ex, 404, "no such file");
    const std::int64_t size = st.st_size;

    std::int64_t first = 0, last = size - 1;
    auto& response = ex.response;
    response.set("Accept-Ranges", "bytes");
    RangeKind range = RangeKind::None;
    if (ex.request.has("Range"))
        range = parseRange(ex.request.get("Range"), size, first, last);
    if (range == RangeKind::Unsatisfiable) {
        DevHttpReply refused;
        refused.status = 416;
        refused.headers["Content-Range"] = "bytes */" + std::to_string(size);
        refused.body = DevHttp::command("0", "range not satisfiable");
        return reply(ex, refused);
    }
    if (range == RangeKind::Satisfiable) {
        response.setStatus(Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);
        response.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size));
    } else {
        first = 0;
        last = size - 1;
        response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    }
    const std::int64_t length = last - first + 1;
    std::int64_t toSend = length;
    if (ex.fault && ex.fault->truncateAt >= 0 && ex.fault->truncateAt < length) {
        toSend = ex.fault->truncateAt;
        response.setKeepAlive(false);
    }
    const std::int64_t extra = ex.fault ? ex.fault->extraBytes : 0;
    const bool endless = ex.fault && ex.fault->endless;
    response.setContentType("application/octet-stream");
    if (extra > 0 || endless)
        response.setKeepAlive(false); // the body ends with the connection
    else
        response.setContentLength64(length);
    std::ostream& head = response.send();
    head.flush();
    if (ex.request.getMethod() == "HEAD")
        return;

    std::unique_ptr<char[]> buffer(new char[TRANSFER_BLOCK]);
    std::int64_t offset = first;
    while (toSend > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(toSend, TRANSFER_BLOCK));
        const ssize_t got = ::pread(file.fd, buffer.get(), want, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The file shrank under us: the declared length cannot be met, so end the connection.
            DevHttp::abortConnection(ex.request, response);
            return;
        }
        sendPaced(ex, buffer.get(), static_cast<std::size_t>(got));
        offset += got;
        toSend -= got;
    }
    if (extra > 0)
        sendFiller(ex.request, extra);
    if (endless)
        sendEndless(ex);
}

void DevServerCore::uploadReply(Exchange& ex, bool ok, const std::string& message) {
    DevHttpReply answer;
    if (ok) {
        answer.body = DevHttp::command("1", "Succeeded");
    } else {
        // The client takes any reply that holds "OK" for success, so failure texts must never hold it.
        answer.status = 400;
        answer.body = "<!-- MESSAGE: " + message + " -->\n" + DevHttp::command("0", message);
        ex.response.setKeepAlive(false);
        DevHttp::discardBody(ex.request);
    }
    try {
        reply(ex, answer);
    } catch (const Poco::Exception&) {
        // A client that broke off the upload does not hear the answer.
    }
}

// The file keeps what was written of it, for a resume once there is room again.
void DevServerCore::uploadOutOfSpace(Exchange& ex, const std::string& staged) {
    m_disk->setFull(staged, true);
    uploadReply(ex, false, "cannot write the file: no space left on the disk");
}

void DevServerCore::routeUpload(Exchange& ex) {
    if (!methodIs(ex, "POST"))
        return refuse(ex, 405, "use POST");
    std::string profile;
    if (!requireSession(ex, profile))
        return;

    // A body that cannot fit is refused from its declared length alone, before a byte of it is
    // read: the client learns at once rather than after sending it all.
    if (ex.request.hasContentLength() &&
        m_disk->cannotFit(ex.request.getContentLength64() - FRAMING_ALLOWANCE)) {
        const std::string tooLarge = "upload larger than the room on the disk";
        DevHttpReply refused;
        refused.status = 413;
        refused.body = "<!-- MESSAGE: " + tooLarge + " -->\n" + DevHttp::command("0", tooLarge);
        ex.response.setKeepAlive(false);
        reply(ex, refused);
        DevHttp::discardBody(ex.request);
        return;
    }

    std::int64_t offset = -1;
    if (ex.request.has("Offset")) {
        Poco::Int64 parsed = 0;
        if (!Poco::NumberParser::tryParse64(Poco::trim(ex.request.get("Offset")), parsed) || parsed < -1)
            return uploadReply(ex, false, "bad offset");
        offset = parsed;
    }
    const std::string folder = stripTrailingSeparators(ex.query["path"]);
    std::string boundary;
    try {
        Poco::Net::MediaType type(ex.request.getContentType());
        if (!type.matches("multipart", "form-data"))
            return uploadReply(ex, false, "not a multipart form");
        boundary = type.getParameter("boundary");
    } catch (const Poco::Exception&) {
        return uploadReply(ex, false, "not a multipart form");
    }

    try {
        DevMultipartReader reader(ex.request.stream(), boundary);
        Poco::Net::MessageHeader part;
        bool stored = false;
        while (reader.nextPart(part)) {
            if (stored)
                continue;
            std::string disposition, name, fileName;
            Poco::Net::NameValueCollection params;
            Poco::Net::MessageHeader::splitParameters(part.get("Content-Disposition", ""), disposition,
                                                      params);
            if (params.get("name", "") != "attachment")
                continue;
            fileName = partFileName(part.get("Content-Disposition", ""), params);
            std::string local;
            if (!validFileName(fileName) ||
                !resolveVirtualPath(accountRoot(profile), folder + "/" + fileName, local))
                return uploadReply(ex, false, "invalid path");

            const std::int64_t start = offset < 0 ? 0 : offset;
            // A new attempt at the file: only its own outcome says whether the disk was full.
            m_disk->setFull(local, false);
            std::int64_t room = m_disk->room();
            struct stat st {};
            bool exists = ::stat(local.c_str(), &st) == 0;
            if (!exists && start > 0) {
                if (room >= 0 && room < start)
                    return uploadOutOfSpace(ex, local);
                if (seedFromHeld(accountRoot(profile), folder + "/" + fileName, local, start)) {
                    exists = ::stat(local.c_str(), &st) == 0;
                    if (room >= 0)
                        room -= start;
                }
            }
            if (exists && !S_ISREG(st.st_mode))
                return uploadReply(ex, false, "cannot write the file");
            // Writing past the stored part would leave a hole of zeros inside the file.
            if (start > (exists ? st.st_size : 0))
                return uploadReply(ex, false, "offset beyond the stored part");

            Poco::File(Poco::Path(local).parent()).createDirectories();
            Fd file;
            file.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (file.fd < 0 || ::ftruncate(file.fd, start) != 0)
                return DevDiskSpace::isLackOfSpace(errno) ? uploadOutOfSpace(ex, local)
                                                          : uploadReply(ex, false, "cannot write the file");
            // What the file held past the offset is given back by the cut.
            if (room >= 0 && exists)
                room += st.st_size - start;

            std::unique_ptr<char[]> buffer(new char[TRANSFER_BLOCK]);
            std::int64_t position = start;
            while (std::size_t got = reader.read(buffer.get(), TRANSFER_BLOCK)) {
                std::size_t fits = got;
                if (room >= 0) {
                    fits = static_cast<std::size_t>(
                        std::min<std::int64_t>(room, static_cast<std::int64_t>(got)));
                    room -= static_cast<std::int64_t>(fits);
                }
                std::size_t done = 0;
                while (done < fits) {
                    const ssize_t written = ::pwrite(file.fd, buffer.get() + done, fits - done, position);
                    if (written < 0 && errno == EINTR)
                        continue;
                    if (written < 0 && DevDiskSpace::isLackOfSpace(errno))
                        return uploadOutOfSpace(ex, local);
                    if (written <= 0)
                        return uploadReply(ex, false, "cannot write the file");
                    done += static_cast<std::size_t>(written);
                    position += written;
                }
                if (fits < got)
                    return uploadOutOfSpace(ex, local);
            }
            stored = true;
        }
        if (!stored)
            return uploadReply(ex, false, "no attachment");
    } catch (const DevMultipartError& e) {
        return uploadReply(ex, false, e.what());
    } catch (const Poco::Exception&) {
        return uploadReply(ex, false, "upload broken off");
    }
    // Anything after the closing delimiter belongs to this request; leave none for the next one.
    std::istream& rest = ex.request.stream();
    char sink[4096];
    std::size_t drained = 0;
    while (rest && drained <= 65536) {
        rest.read(sink, sizeof sink);
        if (rest.gcount() == 0)
            break;
        drained += static_cast<std::size_t>(rest.gcount());
    }
    if (drained > 65536)
        ex.response.setKeepAlive(false);
    uploadReply(ex, true, "");
}

void DevServerCore::routeFileList(Exchange& ex) {
    std::string profile;
    if (!requireSession(ex, profile))
        return;
    auto form = readForm(ex);
    std::string local;
    if (!resolveVirtualPath(accountRoot(profile), stripTrailingSeparators(form["path"]), local))
        return refuse(ex, 400, "invalid path");
    Poco::File folder(local);
    if (!folder.exists() || !folder.isDirectory())
        return refuse(ex, 404, "no such folder");
    std::string entries;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        const bool isFolder = S_ISDIR(st.st_mode);
        entries += "<entry>" + DevHttp::element("name", it.name()) +
                   DevHttp::element("type", isFolder ? "folder" : "file") +
                   DevHttp::element("size", std::to_string(isFolder ? 0 : st.st_size)) +
                   DevHttp::element("modified", std::to_string(st.st_mtime)) + "</entry>";
    }
    DevHttpReply list;
    list.body = DevHttp::document("entries", entries);
    reply(ex, list);
}

} // namespace QuilloDev
