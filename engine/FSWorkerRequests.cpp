#include "engine/FSWorker.h"

#include "basekit/MessageReader.h"
#include "connector/GuardedSession.h"
#include "connector/QuilloConnector.h"
#include "connector/QuilloXmlHandler.h"
#include "connector/RequestGuard.h"
#include "engine/ExceptionLog.h"
#include "store/FSSyncDB.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <istream>
#include <memory>
#include <sstream>

namespace Quillo {
namespace Sync {

namespace {

const int kRequestTimeoutSeconds = 300;
const std::streamsize kMaxReplyBytes = 104857600;
const std::streamsize kReadBlockBytes = 8192;
const char* const kProtocolVersion = "2";
const char* const kBodyType = "application/x-www-form-urlencoded";

Poco::Logger& syncLog() {
    return Poco::Logger::get("Sync");
}

// The first record's value of `key`, or "" when there is no record or no such key.
std::string firstValue(const KeyValueList& records, const std::string& key) {
    if (records.empty() || !records.front())
        return std::string();
    auto it = records.front()->find(key);
    return it == records.front()->end() ? std::string() : it->second;
}

// A read returns only once its block is full, so progress is seen in blocks no larger than what
// the exchange must move in each window.
std::streamsize progressBlock(Poco::Int64 windowBytes) {
    return windowBytes > 0 && windowBytes < kReadBlockBytes ? static_cast<std::streamsize>(windowBytes)
                                                            : kReadBlockBytes;
}

// Reads the whole body into `body`, at most kMaxReplyBytes; false when the server sends more.
// A declared length is checked before this; the bound also holds a reply that declares none.
// Every block read counts as progress of the exchange.
bool readBoundedBody(std::istream& stream, std::string& body, RequestGuard& guard, Poco::Int64 windowBytes) {
    char block[kReadBlockBytes];
    const std::streamsize want = progressBlock(windowBytes);
    while (stream) {
        stream.read(block, want);
        std::streamsize got = stream.gcount();
        if (got <= 0)
            break;
        guard.moved(got);
        if (static_cast<std::streamsize>(body.size()) + got > kMaxReplyBytes)
            return false;
        body.append(block, static_cast<std::size_t>(got));
    }
    return true;
}

// Result of the frame's steps that can fail without an exception.
enum class FrameOutcome { Done, NotPrepared, Failed, Threw };

} // namespace

std::string FSWorker::encodeQueryValue(const std::string& value) {
    return Quillo::encodeQueryValue(value);
}

std::string FSWorker::toServerPath(const std::string& path) const {
    std::string os;
    if (!accounts.empty() && accounts.front()) {
        auto it = accounts.front()->find("os");
        if (it != accounts.front()->end())
            os = it->second;
    }
    if (!os.empty() && os != "QUILLO_WIN32")
        return toUnixPath(path);
    return toWindowsPath(path);
}

namespace {

// Frame steps 8 and 9: the status and the declared length. The body's stream, or null after a
// failure (logged, `connected` cleared).
std::istream* receiveReply(FSWorker& worker, const FSWorker::SyncRequest& request,
                           Poco::Net::HTTPClientSession& session, Poco::Net::HTTPResponse& response) {
    Poco::Logger& log = syncLog();
    std::istream& in = session.receiveResponse(response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        log.error(request.call + " Bad HTTP Status, Timeout? ");
        worker.connected = false;
        return nullptr;
    }
    if (response.hasContentLength() && response.getContentLength64() > kMaxReplyBytes) {
        log.error(request.call + " Bad response Get Content Length ");
        worker.connected = false;
        return nullptr;
    }
    return &in;
}

// Frame step 10 up to the parsing: the body read whole.
bool receiveBody(FSWorker& worker, const FSWorker::SyncRequest& request,
                 Poco::Net::HTTPClientSession& session, RequestGuard& guard, std::string& body) {
    Poco::Net::HTTPResponse response;
    std::istream* in = receiveReply(worker, request, session, response);
    if (!in)
        return false;
    if (response.hasContentLength() && response.getContentLength64() > 0)
        body.reserve(static_cast<std::size_t>(response.getContentLength64()));
    if (!readBoundedBody(*in, body, guard, worker.timing().network.syncWindowBytes)) {
        syncLog().error(request.call + " Bad response Get Content Length ");
        worker.connected = false;
        return false;
    }
    return true;
}

// A message reply read as it arrives, under the bound and with the progress of a body read whole.
class StreamedReply {
public:
    StreamedReply(std::istream& stream, RequestGuard& guard, Poco::Int64 windowBytes)
        : m_stream(stream), m_guard(guard), m_want(progressBlock(windowBytes)) {}

    // Reads the head, hands it on, then the payload's fields; exceptions pass to the caller.
    void read(const FSWorker::SyncRequest& request) {
        MessageReader reader([this](std::uint8_t* into, std::size_t room) { return next(into, room); });
        if (!reader.readHead(m_head))
            return;
        request.takeHead(m_head);
        m_outcome = reader.readPayload(request.takePayloadField);
    }
    bool overBound() const { return m_overBound; }
    MessageReader::Outcome outcome() const { return m_outcome; }
    const Message& head() const { return m_head; }

private:
    std::size_t next(std::uint8_t* into, std::size_t room) {
        if (m_overBound || !m_stream)
            return 0;
        m_stream.read(reinterpret_cast<char*>(into), std::min(static_cast<std::streamsize>(room), m_want));
        const std::streamsize got = m_stream.gcount();
        if (got <= 0)
            return 0;
        m_guard.moved(got);
        if (m_total + got > kMaxReplyBytes) {
            m_overBound = true;
            return 0;
        }
        m_total += got;
        return static_cast<std::size_t>(got);
    }

    std::istream& m_stream;
    RequestGuard& m_guard;
    const std::streamsize m_want;
    std::streamsize m_total = 0;
    bool m_overBound = false;
    Message m_head{"", ""};
    MessageReader::Outcome m_outcome = MessageReader::Malformed;
};

// Frame step 10 for a reply read as it arrives; exceptions pass to the caller.
FrameOutcome receiveStreamed(FSWorker& worker, const FSWorker::SyncRequest& request,
                             Poco::Net::HTTPClientSession& session, RequestGuard& guard,
                             FSWorker::SyncReply& reply) {
    Poco::Logger& log = syncLog();
    Poco::Net::HTTPResponse response;
    std::istream* in = receiveReply(worker, request, session, response);
    if (!in)
        return FrameOutcome::Failed;
    StreamedReply streamed(*in, guard, worker.timing().network.syncWindowBytes);
    streamed.read(request);
    guard.check();
    if (streamed.overBound()) {
        log.error(request.call + " Bad response Get Content Length ");
        worker.connected = false;
        return FrameOutcome::Failed;
    }
    if (streamed.outcome() == MessageReader::Malformed) {
        log.error(request.call + " Bad message in reply");
        worker.connected = false;
        return FrameOutcome::Failed;
    }
    reply.message.reset(new Message(streamed.head()));
    reply.payloadIsRow = streamed.outcome() == MessageReader::Whole;
    return FrameOutcome::Done;
}

// Steps 2 to 10 of a sync request; exceptions pass to the caller.
FrameOutcome sendSyncRequest(FSWorker& worker, const FSWorker::SyncRequest& request,
                             FSWorker::SyncReply& reply) {
    Poco::Logger& log = syncLog();
    Poco::Net::HTTPRequest httpRequest;
    if (!worker.connector || !worker.connector->setAuthCookies(httpRequest)) {
        log.error(request.call + " ERROR Preparing HTTP");
        return FrameOutcome::NotPrepared;
    }
    std::unique_ptr<Poco::Net::HTTPClientSession> session =
        openGuardedSession(worker.connector->getBaseUrl());
    session->setTimeout(Poco::Timespan(kRequestTimeoutSeconds, 0));

    std::string target = request.path + "?friendly=" + FSWorker::encodeQueryValue(worker.friendlyName);
    for (const auto& param : request.params)
        target += "&" + param.first + "=" + FSWorker::encodeQueryValue(param.second);
    httpRequest.setURI(target);

    // The guard starts before the connection is opened, so that its deadline and a stop cover
    // connect and handshake too. The server may think long before it answers (a checksum of a part
    // of several GB, a large delta), so the exchange is judged by its progress: it fails when a
    // window passes without enough bytes moving; the size bound ends a reply that never stops.
    const ConnectorLimits& limits = worker.timing().network;
    RequestGuard guard(worker.connector->requestCanceller(), *session, limits.syncReplyMs,
                       limits.syncWindowBytes);
    std::string body;
    try {
        if (request.body) {
            RawDataPtr bytes = request.body->flatten();
            httpRequest.setMethod(Poco::Net::HTTPRequest::HTTP_POST);
            httpRequest.setContentLength64(bytes ? static_cast<Poco::Int64>(bytes->getSize()) : 0);
            httpRequest.setChunkedTransferEncoding(false);
            httpRequest.setContentType(kBodyType);
            std::ostream& out = session->sendRequest(httpRequest);
            const char* data = bytes ? reinterpret_cast<const char*>(bytes->getData()) : nullptr;
            std::streamsize left = bytes ? static_cast<std::streamsize>(bytes->getSize()) : 0;
            const std::streamsize step = progressBlock(limits.syncWindowBytes);
            while (left > 0 && out) {
                const std::streamsize n = left < step ? left : step;
                out.write(data, n);
                guard.moved(n);
                data += n;
                left -= n;
            }
        } else {
            httpRequest.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
            session->sendRequest(httpRequest);
        }
        if (request.takeHead)
            return receiveStreamed(worker, request, *session, guard, reply);
        if (!receiveBody(worker, request, *session, guard, body))
            return FrameOutcome::Failed;
    } catch (const Poco::Exception&) {
        guard.check();
        throw;
    }
    guard.check();

    if (!request.recordElement.empty()) {
        std::istringstream stream(body);
        try {
            reply.records = QuilloXmlHandler::parseRecords(request.recordElement, stream);
        } catch (Poco::Exception& e) {
            log.error(e.displayText());
            reply.records.clear();
        }
        return FrameOutcome::Done;
    }
    reply.message.reset(new Message(body.data(), body.size()));
    if (!reply.message->isValid()) {
        // Bytes that are no message are treated as a failed transfer: nothing of them is used.
        log.error(request.call + " Bad message in reply");
        reply.message.reset();
        worker.connected = false;
        return FrameOutcome::Failed;
    }
    return FrameOutcome::Done;
}

FrameOutcome runSyncRequest(FSWorker& worker, const FSWorker::SyncRequest& request,
                            FSWorker::SyncReply& reply) {
    FrameOutcome outcome = FrameOutcome::Failed;
    if (runLoggingExceptions(syncLog(), request.call + " ",
                             [&] { outcome = sendSyncRequest(worker, request, reply); })) {
        worker.connected = false;
        return FrameOutcome::Threw;
    }
    return outcome;
}

} // namespace

bool FSWorker::performSyncRequest(const SyncRequest& request, SyncReply& reply) {
    return runSyncRequest(*this, request, reply) == FrameOutcome::Done;
}

bool FSWorker::doLock() {
    Poco::Logger& log = syncLog();
    log.trace("doLock");

    Poco::Net::HTTPRequest probe;
    if (!connected || !connector || !connector->setAuthCookies(probe)) {
        // A lost login is restored first; the lock is asked for in the next cycle.
        if (connector && !connector->isLoginRejected())
            connector->Authenticate();
        if (connector && connector->isAuthenticated()) {
            connected = true;
            interval = 120;
            return false;
        }
        connected = false;
        interval = 480;
        if (connector && connector->isLoginRejected())
            notify("Failed to Login!");
        return false;
    }

    SyncRequest request;
    request.call = "doLock";
    request.path = "/app/sync/lock";
    request.params.emplace_back("name", clientId);
    request.recordElement = "lock";
    SyncReply reply;
    if (!performSyncRequest(request, reply))
        return false;
    if (reply.records.empty()) {
        connected = false;
        return false;
    }
    connected = true;
    if (firstValue(reply.records, "success") != "true") {
        log.trace("LOCK failed. Server says: " + firstValue(reply.records, "reason"));
        return false;
    }
    uploadPath = firstValue(reply.records, "uploadpath");
    std::string version = firstValue(reply.records, "syncversion");
    if (version == kProtocolVersion) {
        interval = 120;
        return true;
    }
    log.error("Bad Sync Protocol Version from Server: " + version);
    notify("Failure: Incompatible Versions");
    interval = 480;
    return false;
}

bool FSWorker::doUnlock() {
    Poco::Logger& log = syncLog();
    log.trace("doUnlock");

    SyncRequest request;
    request.call = "doUnlock";
    request.path = "/app/sync/unlock";
    request.params.emplace_back("name", clientId);
    request.recordElement = "unlock";
    SyncReply reply;
    switch (runSyncRequest(*this, request, reply)) {
    case FrameOutcome::NotPrepared:
    case FrameOutcome::Failed:
        return false;
    case FrameOutcome::Threw:
        return true;
    case FrameOutcome::Done:
        break;
    }
    if (!reply.records.empty() && firstValue(reply.records, "success") != "true")
        log.error("UNLOCKED Server FAILED, ignoring");
    return true;
}

} // namespace Sync
} // namespace Quillo
