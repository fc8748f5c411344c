/*
 * Helpers for the devserver's HTTP exchanges: form-encoded text is decoded into fields, a request
 * body is read or dropped within a byte limit, XML reply bodies are built, and replies or raw
 * bytes are written to the client. decode throws DevBadRequest on a bad escape, and parseForm
 * passes that on to its caller. element, document and command nest to give the <response><command>
 * body that replies carry. sendRaw and abortConnection reach past the response stream to the
 * socket of an HTTPServerRequestImpl.
 */
#include "devserver/DevHttp.h"

#include "basekit/Util.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <istream>
#include <ostream>

namespace QuilloDev {

std::string DevHttp::decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // An escape needs two characters after the '%': in "a%4" the '%' is at 1, and 3 >= 3
            // throws.
            if (i + 2 >= text.size())
                throw DevBadRequest(400, "truncated escape");
            const int hi = Quillo::Util::hexValue(text[i + 1]);
            const int lo = Quillo::Util::hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                throw DevBadRequest(400, "bad escape");
            // "%41" gives 4 * 16 + 1 = 65.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> DevHttp::parseForm(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    // pos moves one past each '&', so the loop ends only once pos passes the end; empty pairs from
    // "a&&b" or a trailing '&' are skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(pos, end - pos);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            // A name without '=' gets an empty value; a repeated name keeps its last value.
            if (eq == std::string::npos)
                fields[decode(pair)] = "";
            else
                fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
        }
        pos = end + 1;
    }
    return fields;
}

std::string DevHttp::readBody(Poco::Net::HTTPServerRequest& request, std::size_t limit) {
    std::string body;
    const bool chunked = request.getChunkedTransferEncoding();
    if (!chunked && !request.hasContentLength())
        return body; // no body was announced
    if (!chunked) {
        const std::int64_t declared = request.getContentLength64();
        // A declared length is checked before any byte is read, so reserve never asks for more
        // than the limit.
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limit)
            throw DevBadRequest(413, "body too large");
        body.reserve(static_cast<std::size_t>(declared));
    }
    std::istream& in = request.stream();
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        // Chunked bodies declare no length, so the limit is checked as bytes arrive.
        if (body.size() + got > limit)
            throw DevBadRequest(413, "body too large");
        body.append(buffer, got);
    }
    return body;
}

void DevHttp::discardBody(Poco::Net::HTTPServerRequest& request, std::size_t limit) {
    // A body that is neither chunked nor of positive declared length has nothing to drain.
    if (!request.getChunkedTransferEncoding() &&
        (!request.hasContentLength() || request.getContentLength64() <= 0))
        return;
    try {
        std::istream& in = request.stream();
        char buffer[65536];
        std::size_t dropped = 0;
        // Draining stops once the limit is reached, so at most one buffer past it is read and the
        // rest stays on the connection.
        while (in && dropped < limit) {
            in.read(buffer, sizeof buffer);
            if (in.gcount() == 0)
                break;
            dropped += static_cast<std::size_t>(in.gcount());
        }
    } catch (...) {
        // A broken connection has nothing left to drain.
    }
}

bool DevHttp::parseDigits(const std::string& text, std::int64_t& value) {
    // At most 18 digits keeps value below 10^18, so value * 10 cannot overflow an int64; signs and
    // spaces are refused.
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string DevHttp::xmlEscape(const std::string& text) {
    return Quillo::Util::xmlEscape(text);
}

std::string DevHttp::element(const std::string& tag, const std::string& value) {
    return "<" + tag + ">" + xmlEscape(value) + "</" + tag + ">";
}

std::string DevHttp::document(const std::string& root, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">" + inner + "</" + root + ">\n";
}

std::string DevHttp::command(const std::string& result, const std::string& message) {
    return document("response",
                    "<command>" + element("result", result) + element("message", message) + "</command>");
}

void DevHttp::prepareHead(Poco::Net::HTTPServerResponse& response, const DevHttpReply& reply) {
    response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
    response.setContentType(reply.contentType);
    for (const auto& header : reply.headers)
        response.set(header.first, header.second);
    for (const auto& cookie : reply.cookies)
        response.addCookie(cookie);
}

void DevHttp::send(Poco::Net::HTTPServerResponse& response, const DevHttpReply& reply,
                   const DevFault* fault) {
    prepareHead(response, reply);
    std::size_t sendLength = reply.body.size();
    // A truncateAt at or beyond the body's size leaves the body whole.
    if (fault && fault->truncateAt >= 0 &&
        static_cast<std::uint64_t>(fault->truncateAt) < reply.body.size()) {
        sendLength = static_cast<std::size_t>(fault->truncateAt);
        response.setKeepAlive(false);
    }
    // The header still declares the whole body while only sendLength bytes go out; with keep-alive
    // off, the client sees the connection end short of the declared length.
    response.setContentLength64(static_cast<Poco::Int64>(reply.body.size()));
    std::ostream& out = response.send();
    out.write(reply.body.data(), static_cast<std::streamsize>(sendLength));
    out.flush();
}

void DevHttp::abortConnection(Poco::Net::HTTPServerRequest& request,
                              Poco::Net::HTTPServerResponse& response) {
    response.setKeepAlive(false);
    // Only the concrete request class exposes its socket; for any other request the connection is
    // just marked not to be kept alive.
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl)
        return;
    try {
        impl->socket().shutdown();
    } catch (...) {
        // The peer may already be gone; the connection ends either way.
    }
}

void DevHttp::sendRaw(Poco::Net::HTTPServerRequest& request, const char* data, std::size_t length) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl)
        throw Poco::IllegalStateException("no socket behind the request");
    Poco::Net::StreamSocket& socket = impl->socket();
    while (length > 0) {
        // Each call is capped at 2^30 bytes so the count fits the int that sendBytes takes; a
        // partial send moves on by what was sent.
        const int chunk = static_cast<int>(std::min<std::size_t>(length, 1 << 30));
        const int sent = socket.sendBytes(data, chunk);
        // A send of zero or fewer bytes ends the loop with an exception, so the caller never loops
        // on a closed socket.
        if (sent <= 0)
            throw Poco::IOException("connection closed while sending");
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

} // namespace QuilloDev
