#pragma once

#include "devserver/DevServer.h"

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace QuilloDev {

// A request that cannot be served as sent (bad escapes, a body over the limit, a broken form).
class DevBadRequest : public std::runtime_error {
public:
    DevBadRequest(int status, const std::string& what) : std::runtime_error(what), status(status) {}
    int status;
};

// One reply held in memory; the file routes stream theirs instead.
struct DevHttpReply {
    int status = 200;
    std::string contentType = "text/xml";
    std::string body;
    std::vector<Poco::Net::HTTPCookie> cookies;
    std::map<std::string, std::string> headers;
};

// Wire helpers shared by the routes: decoding of what arrives, XML and reply writing.
class DevHttp {
public:
    // Percent-decoding as in form values and query strings ('+' is a blank). Throws DevBadRequest on
    // a broken escape.
    static std::string decode(const std::string& text);
    // "a=1&b=2" into a map (decoded, last one wins, empty pairs skipped).
    static std::map<std::string, std::string> parseForm(const std::string& text);
    // The request body, read whole; more than `limit` bytes is refused with 413.
    static std::string readBody(Poco::Net::HTTPServerRequest& request, std::size_t limit);
    // Reads and drops what is left of a refused request's body, up to `limit` bytes, so that closing
    // the connection does not reset it before the client has read the refusal.
    static void discardBody(Poco::Net::HTTPServerRequest& request, std::size_t limit = 4 << 20);

    // Whole decimal numbers of up to 18 digits only: a range, size or offset that was not sent in
    // digits is refused rather than read as 0.
    static bool parseDigits(const std::string& text, std::int64_t& value);

    static std::string xmlEscape(const std::string& text);
    // "<tag>escaped value</tag>"
    static std::string element(const std::string& tag, const std::string& value);
    // A document with one root element around the given inner XML.
    static std::string document(const std::string& root, const std::string& inner);
    // The reply shape of commands: one "command" record with "result" and "message".
    static std::string command(const std::string& result, const std::string& message);

    // Status, content type, headers and cookies of the reply, not yet sent.
    static void prepareHead(Poco::Net::HTTPServerResponse& response, const DevHttpReply& reply);
    // Writes the reply; with a truncation in `fault` it declares the whole length, sends fewer bytes
    // and ends the connection.
    static void send(Poco::Net::HTTPServerResponse& response, const DevHttpReply& reply,
                     const DevFault* fault);
    // Ends the connection without any reply.
    static void abortConnection(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response);
    // Writes raw bytes straight to the connection's socket (after the head has been flushed).
    static void sendRaw(Poco::Net::HTTPServerRequest& request, const char* data, std::size_t length);
};

} // namespace QuilloDev
