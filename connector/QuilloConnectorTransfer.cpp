#include "connector/QuilloConnector.h"

#include "connector/BoundedReplyStream.h"
#include "connector/ChunkedBodyStream.h"
#include "connector/OffsetFilePartSource.h"
#include "connector/RequestGuard.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/NumberFormatter.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quillo {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("root");
}

const Poco::Int64 kMaxSeekStep = 2147483647;
const std::size_t kCopyBlock = 8192;
// Large enough that the kernel sees big writes while the reply is copied in small blocks.
const std::size_t kFileBuffer = 1 << 20;

template <typename Stream, typename Seek>
bool seekLarge(const char* name, Stream& stream, Poco::Int64 offset, Seek seek) {
    try {
        stream.clear();
        seek(stream, 0, std::ios::beg);
        Poco::Int64 remaining = offset;
        while (remaining != 0) {
            const Poco::Int64 step = remaining <= kMaxSeekStep ? remaining : kMaxSeekStep;
            seek(stream, static_cast<std::streamoff>(step), std::ios::cur);
            if (stream.bad() || stream.fail())
                return false;
            remaining -= step;
        }
        return !stream.fail();
    } catch (Poco::Exception& e) {
        log().error(std::string(name) + " Exception " + e.displayText());
    } catch (...) {
        log().error(std::string(name) + " std::exception ");
    }
    return false;
}

// What is left of a refused download, read so that the refusal is complete; the session is reset
// after it, so an endless body is not read to its end.
void drain(std::istream& in) {
    Poco::NullOutputStream sink;
    BoundedReplyStream bounded(in, 1 << 20);
    Poco::StreamCopier::copyStream(bounded, sink, kCopyBlock);
}

// A file being downloaded is the user's alone until its caller puts it in place: it is made with
// mode 0600 before the stream opens it, and made owner-only when an older run left it otherwise.
// A link at the name is left to the stream's open.
void makeOwnerOnlyTarget(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
        ::fchmod(fd, st.st_mode & 07700) != 0) {
        // Not ours to change: the download goes on as it would have.
    }
    ::close(fd);
}

// Opens the download target: from its start (old content cut off) without a start offset,
// otherwise kept as it is and positioned at the offset.
bool openTarget(std::ofstream& file, const std::string& path, Poco::Int64 startOffset) {
    makeOwnerOnlyTarget(path);
    if (startOffset == -1) {
        file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        return file.good();
    }
    file.open(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) {
        file.clear();
        file.open(path, std::ios::out | std::ios::binary); // missing: nothing to keep
    }
    if (!file.is_open())
        return false;
    return largeFileSeekgOut(file, startOffset) && file.good();
}

} // namespace

bool largeFileSeekg(std::istream& stream, Poco::Int64 offset) {
    return seekLarge("largeFileSeekg", stream, offset,
                     [](std::istream& s, std::streamoff off, std::ios::seekdir dir) { s.seekg(off, dir); });
}

bool largeFileSeekgOut(std::ostream& stream, Poco::Int64 offset) {
    return seekLarge("largeFileSeekgOut", stream, offset,
                     [](std::ostream& s, std::streamoff off, std::ios::seekdir dir) { s.seekp(off, dir); });
}

// The body goes out past the session, and the session's own request stream, which writes the end
// of the body once the reply is asked for, is still waiting when the body broke off. Left alone it
// would write that end at the head of the next request, on whatever connection that request opens,
// and the server would take the request for garbage. The connection is closed first, so that the
// stream ends into nothing when the reply is asked for here, and the next request starts clean.
void QuilloConnector::dropUnfinishedUpload() {
    m_session->reset();
    try {
        Poco::Net::HTTPResponse none;
        m_session->receiveResponse(none);
    } catch (const Poco::Exception&) {
        // Nothing to read on a closed connection: asking was only to let the stream go.
    }
    m_session->reset();
}

bool QuilloConnector::uploadFile(const std::string& remotePath, const std::string& localPath,
                                 const std::string& appName, Poco::Int64 offset, Poco::Int64 upTo) {
    if (!m_authenticated) {
        log().error("uploadFile : Not authenticated. Cannot upload file");
        return false;
    }
    try {
        const std::string uri =
            "/upload?appname=" + appName + "&path=" + encodeQueryValue(remotePath) + "&expandzip=0";
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        preparePostRequest(request, uri);
        request.set("Offset", offset != -1 ? Poco::NumberFormatter::format(offset) : std::string("0"));

        const Poco::Int64 start = offset != -1 ? offset : 0;
        const Poco::Int64 limit = upTo >= 0 ? std::max<Poco::Int64>(upTo - start, 0) : -1;
        Poco::Net::HTMLForm form;
        form.setEncoding(Poco::Net::HTMLForm::ENCODING_MULTIPART);
        std::unique_ptr<OffsetFilePartSource> part(new OffsetFilePartSource(localPath, limit));
        if (!part->file().good() || (offset != -1 && !largeFileSeekg(part->file(), offset)))
            throw LocalFileException(localPath);
        if (upTo >= 0 && static_cast<Poco::Int64>(Poco::File(localPath).getSize()) < upTo) {
            // What is meant to go is no longer there: sending less would store a cut file.
            log().error("uploadFile : File " + localPath + " is shorter than the part to send");
            return false;
        }
        const OffsetFilePartSource* source = part.get();
        form.addPart("attachment", part.release());
        form.prepareSubmit(request);
        RequestGuard guard(m_canceller, *m_session, m_limits.transferWindowMs, m_limits.transferWindowBytes);
        bool uploaded = false;
        runGuarded(guard, [&] {
            // The request head goes out through the session; the body bypasses the session's
            // small-chunk stream, and that stream closes the body when the reply is received.
            m_session->sendRequest(request);
            ChunkedBodyStream body(m_session->socket(), &guard);
            form.write(body);
            body.flush();

            Poco::Net::HTTPResponse response;
            std::istream& in = m_session->receiveResponse(response);
            const int status = static_cast<int>(response.getStatus());
            std::string note;
            if (status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED)
                note = "uploadFile : Invalid Credentials : 401 : ";
            else if (status != Poco::Net::HTTPResponse::HTTP_OK)
                note = "uploadFile : Bad HTTP Status : " + Poco::NumberFormatter::format(status) + " : ";

            const std::string reply = readBoundedReply(in, kMaxReplyBytes);
            if (limit >= 0 && source->delivered() < limit) {
                log().error("uploadFile : File " + localPath + " shrank while it was sent");
                return;
            }
            if (reply.find("Succeeded") != std::string::npos || reply.find("OK") != std::string::npos) {
                log().debug(note + "uploadFile : File " + localPath + " upload successfully ");
                uploaded = true;
                return;
            }
            std::string message = reply;
            const std::string marker = "<!-- MESSAGE:";
            const std::string::size_type begin = reply.find(marker);
            if (begin != std::string::npos) {
                const std::string::size_type end = reply.find("-->", begin);
                if (end != std::string::npos)
                    message = reply.substr(begin + marker.size(), end - begin - marker.size());
            }
            log().error(note + "uploadFile : " + message);
        });
        return uploaded;
    } catch (Poco::Exception& e) {
        dropUnfinishedUpload();
        log().error("uploadFile : [" + e.displayText() + "] with message [" + e.message() + "]");
        return false;
    }
}

namespace {

// What a dropped download wrote is taken back: the file removed, or cut back to where it resumed.
void takeBackDownload(const std::string& path, Poco::Int64 startOffset) {
    try {
        Poco::File file(path);
        if (startOffset <= 0)
            file.remove();
        else if (static_cast<Poco::Int64>(file.getSize()) > startOffset)
            file.setSize(static_cast<Poco::File::FileSize>(startOffset));
    } catch (Poco::Exception& e) {
        log().error("downloadFile : Cannot take back " + path + ": " + e.displayText());
    }
}

} // namespace

bool QuilloConnector::receiveDownload(RequestGuard& guard, const std::string& localPath,
                                      Poco::Int64 startOffset, Poco::Int64 maxBytes) {
    Poco::Net::HTTPResponse response;
    std::istream& in = m_session->receiveResponse(response);
    // A broken connection or a stall must fail the download, not look like the end of the file.
    in.exceptions(std::ios::badbit);
    const int status = static_cast<int>(response.getStatus());

    if (status != Poco::Net::HTTPResponse::HTTP_OK &&
        status != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT) {
        log().error(status == Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED
                        ? "downloadFile : Invalid Credentials"
                        : "downloadFile : Bad HTTP Status");
        drain(in);
        m_session->reset();
        return false;
    }

    std::vector<char> fileBuffer(kFileBuffer);
    std::ofstream file;
    file.rdbuf()->pubsetbuf(fileBuffer.data(), static_cast<std::streamsize>(fileBuffer.size()));
    if (!openTarget(file, localPath, startOffset)) {
        log().error("downloadFile: Unable to create file for writing:  " + localPath);
        return false;
    }
    // The reply is read in small blocks, but the file only sees whole buffers: the standard file
    // buffer hands any write of a kilobyte or more straight to the kernel.
    std::vector<char> pending(kFileBuffer);
    std::size_t filled = 0;
    Poco::Int64 total = 0;
    bool tooLong = false;
    // A read returns only once its block is full, so progress is seen in blocks no larger than
    // what the transfer must move in each window.
    std::size_t block = kCopyBlock;
    if (m_limits.transferWindowBytes > 0 && static_cast<Poco::UInt64>(m_limits.transferWindowBytes) < block)
        block = static_cast<std::size_t>(m_limits.transferWindowBytes);
    while (file) {
        in.read(pending.data() + filled,
                static_cast<std::streamsize>(std::min(block, pending.size() - filled)));
        std::size_t got = static_cast<std::size_t>(in.gcount());
        guard.moved(static_cast<Poco::Int64>(got));
        if (maxBytes >= 0 && total + static_cast<Poco::Int64>(got) > maxBytes) {
            // Never more than the file may hold, whatever the server keeps sending.
            got = static_cast<std::size_t>(maxBytes - total);
            tooLong = true;
        }
        total += static_cast<Poco::Int64>(got);
        filled += got;
        if (filled == pending.size() || ((got == 0 || tooLong) && filled > 0)) {
            file.write(pending.data(), static_cast<std::streamsize>(filled));
            filled = 0;
        }
        if (got == 0 || tooLong)
            break;
    }
    file.close();
    if (!file) {
        log().error("downloadFile : Unable to write file:  " + localPath);
        return false;
    }
    if (tooLong) {
        // Never more than the file may hold, and nothing of a reply that is not the file.
        takeBackDownload(localPath, startOffset);
        m_session->reset();
        log().error("downloadFile : Reply longer than the file, download dropped:  " + localPath);
        return false;
    }
    return true;
}

bool QuilloConnector::downloadFile(const std::string& remotePath, const std::string& remoteName,
                                   const std::string& localPath, const std::string& appName,
                                   Poco::Int64 startOffset, Poco::Int64 endOffset, Poco::Int64 maxBytes) {
    if (!m_authenticated) {
        log().error("downloadFile : Not authenticated. Cannot get download file");
        return false;
    }
    log().trace("downloadFile : Downloading file [" + remoteName + "] in path [" + remotePath + "] to [" +
                localPath + "]");
    try {
        std::string uri = "/core/downloadfile?filepath=" + encodeQueryValue(remotePath) +
                          "&filename=" + encodeQueryValue(remoteName);
        if (!appName.empty())
            uri += "&app=" + appName;
        log().trace("downloadFile : " + uri);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPMessage::HTTP_1_1);
        prepareGetRequest(request, uri);
        if (startOffset != -1 || endOffset != -1) {
            request.set(
                "Range",
                "bytes=" + (startOffset != -1 ? Poco::NumberFormatter::format(startOffset) : std::string()) +
                    "-" + (endOffset != -1 ? Poco::NumberFormatter::format(endOffset) : std::string()));
        }
        m_session->setTimeout(Poco::Timespan(8, 0));
        RequestGuard guard(m_canceller, *m_session, m_limits.transferWindowMs, m_limits.transferWindowBytes);
        bool written = false;
        runGuarded(guard, [&] {
            m_session->sendRequest(request);
            written = receiveDownload(guard, localPath, startOffset, maxBytes);
        });
        return written;
    } catch (Poco::Exception& e) {
        log().error("downloadFile : [" + e.displayText() + "] with message [" + e.message() + "]");
        return false;
    }
}

} // namespace Quillo
