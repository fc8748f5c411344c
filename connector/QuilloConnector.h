#pragma once

#include "connector/ConnectorLimits.h"
#include "connector/KeyValue.h"

#include <Poco/Net/HTTPCookie.h>
#include <Poco/Types.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Poco {
namespace Net {
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
} // namespace Net
} // namespace Poco

namespace Quillo {

class RequestCanceller;
class RequestGuard;

// Thrown by QuilloConnector::uploadFile when the local file cannot be opened for reading or
// positioned at the resume offset. It is deliberately not one of the network library's
// exceptions: the upload does not report it as a failed transfer but hands it to its caller,
// whose catch-all ends the send loop. what() is the local path.
class LocalFileException : public std::runtime_error {
public:
    explicit LocalFileException(const std::string& path) : std::runtime_error(path), m_path(path) {}
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Client of the personal file server's web interface: one HTTP(S) session to the server, LAN
// detection, login (profile, guest or secret question), the login cookies, and file upload and
// ranged download. Other parts of the client build their own requests from getBaseUrl() and
// setAuthCookies(). One connector is used by one thread only.
//
// HTTPS sessions use the process-wide client context that initSSLClient() sets up. That context
// takes the private-key passphrase of "clientcert.pem" from the environment variable
// QUILLO_CLIENT_KEY_PASSPHRASE (empty when unset); no passphrase is built into the program.
//
// Every exchange is bounded in time (ConnectorLimits), from before its connection is opened: a
// reply read whole within its deadline, a transfer for as long as it keeps moving.
// cancelRequests() ends the exchange in progress from another thread, in connect and handshake too.
class QuilloConnector {
public:
    // With a canceller, another thread that holds it can end this connector's exchanges (a login
    // in progress included) at any time, also before the connector exists; without one the
    // connector makes its own, reached through cancelRequests().
    explicit QuilloConnector(const KeyValueList& accounts, const ConnectorLimits& limits = ConnectorLimits(),
                             const std::shared_ptr<RequestCanceller>& canceller = nullptr);
    ~QuilloConnector();

    QuilloConnector(const QuilloConnector&) = delete;
    QuilloConnector& operator=(const QuilloConnector&) = delete;

    // The full login; true when this attempt succeeded.
    bool Authenticate();
    bool isAuthenticated() const;
    // True when the server refused the last login or answered it with a reply of the wrong shape.
    bool isLoginRejected() const;

    // The LAN address when LAN detection found one, otherwise the configured "url".
    std::string getBaseUrl() const;
    // Puts the login cookies on the request when logged in; false (request untouched) otherwise.
    bool setAuthCookies(Poco::Net::HTTPRequest& request) const;

    // offset -1: the whole file. upTo (-1: the end of the file) ends what is sent: the bytes from
    // the offset up to it, however far the file has grown meanwhile; false, with nothing sent, when
    // the file is shorter, and false when it shrank below it while it was sent. Throws
    // LocalFileException when the local file cannot be positioned at the offset.
    bool uploadFile(const std::string& remotePath, const std::string& localPath, const std::string& appName,
                    Poco::Int64 offset, Poco::Int64 upTo = -1);
    // start or end -1: not given. With a start the local file keeps its first start bytes.
    // maxBytes (-1: no limit) bounds the body: a longer one fails the download, and what it wrote
    // is taken away again (the file removed, or cut back to the start).
    bool downloadFile(const std::string& remotePath, const std::string& remoteName,
                      const std::string& localPath, const std::string& appName, Poco::Int64 startOffset,
                      Poco::Int64 endOffset, Poco::Int64 maxBytes = -1);

    bool createRemoteFolder(const std::string& name, const std::string& parentPath);
    bool copyRemoteFile(const std::string& path, const std::string& name, const std::string& target);
    bool renameOrMoveRemoteFile(const std::string& from, const std::string& to);
    bool deleteRemoteFile(const std::string& path, const std::string& name);
    bool getFileList(const std::string& path, KeyValueList& records);
    bool getServerStatus(KeyValueList& records);
    bool getInstalledPluginList(KeyValueList& records);

    // Back to the fresh state, with no account.
    void reset();

    // Ends the exchange in progress (from any thread); requests after it get only a short grace.
    // Sync requests made with this connector's cookies share it through requestCanceller().
    void cancelRequests();
    const std::shared_ptr<RequestCanceller>& requestCanceller() const { return m_canceller; }
    const ConnectorLimits& limits() const { return m_limits; }

    // Sets up the process-wide TLS client context and handlers; call at start-up, from the folder
    // that holds "clientcert.pem" and "clientca.pem", before anything connects. Later calls do
    // nothing once a call has succeeded. Throws the TLS library's exception when a file cannot be
    // read. The server's certificate must verify against "clientca.pem" and name the host the
    // client asked for, loopback addresses included.
    static void initSSLClient();

    // Longest reply body the connector reads into memory; one byte more fails the request.
    static const Poco::Int64 kMaxReplyBytes = 104857600;
    // Secret-question replies a single login follows before it gives up as refused.
    static const int kMaxSecretQuestionRounds = 3;

private:
    void detectLan();
    // Runs one exchange under its guard; when the guard cut it short, closes the session and
    // throws the reason instead of whatever the cut connection produced.
    void runGuarded(RequestGuard& guard, const std::function<void()>& exchange);
    // The reply of a download request, written into the local file.
    bool receiveDownload(RequestGuard& guard, const std::string& localPath, Poco::Int64 startOffset,
                         Poco::Int64 maxBytes);
    bool getAuthenticationInfo(bool& guest);
    bool loginGuest();
    bool parseLoginResponse(std::unique_ptr<RequestGuard> exchange);
    bool doRemoteLogin(const std::string& question);

    static std::string sha1Hex(const std::string& text);

    void ensureSession(const std::string& url, bool withProxy);
    void preparePostRequest(Poco::Net::HTTPRequest& request, const std::string& uri);
    void prepareGetRequest(Poco::Net::HTTPRequest& request, const std::string& uri);
    void addCookies(Poco::Net::HTTPRequest& request) const;

    std::string account(const std::string& key) const;
    bool hasAccountKey(const std::string& key) const;
    std::string passwordDigest() const;

    // Sends a form body with the login steps' convention: content length, no content type.
    void sendBody(Poco::Net::HTTPRequest& request, const std::string& body);
    // After an upload that broke off: its connection is closed, and nothing of it reaches the next.
    void dropUnfinishedUpload();
    // The guard of one exchange on the session, made before the request is sent so that its
    // deadline covers connect and handshake as well as the reply.
    std::unique_ptr<RequestGuard> guardExchange();
    // Receives the reply and reads its body as records of the given element, bounded in size.
    KeyValueList receiveRecords(RequestGuard& guard, Poco::Net::HTTPResponse& response,
                                const std::string& recordName);
    bool runCommand(const char* name, const std::string& what, const std::string& uri,
                    const std::string& body);
    bool runList(const char* name, const std::string& what, bool post, const std::string& uri,
                 const std::string& body, const std::string& recordName, KeyValueList& records);

    bool m_authenticated;
    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    KeyValueList m_accounts;
    std::vector<Poco::Net::HTTPCookie> m_cookies;
    bool m_lanDetected;
    std::string m_lanUrl;
    bool m_loginRejected;
    int m_secretQuestionRounds;
    ConnectorLimits m_limits;
    std::shared_ptr<RequestCanceller> m_canceller;

    static bool m_registered;
};

// Position a stream at a 64-bit absolute offset by one seek to 0 and relative seeks of at most
// 2147483647 bytes, so that offsets beyond 2 GiB work wherever a stream's offset type is narrow.
bool largeFileSeekg(std::istream& stream, Poco::Int64 offset);
bool largeFileSeekgOut(std::ostream& stream, Poco::Int64 offset);

// Percent-encoding of every value the client puts into a request query or a form body: letters,
// digits, "-", "_", ".", "~", ",", "[" and "]" stay; the server's reserved set
// "#:?/\$@!^&*();'><=+", the characters a URI may not hold ("%<>{}|\"^" and the back quote), the
// blank and every byte outside printable ASCII become "%" and two upper-case hex digits.
std::string encodeQueryValue(const std::string& value);

// Whether a LAN redirect from `fromUrl` to `toUrl` may take the login: only to an address of the
// local network (loopback, private, link-local or unique-local, written as an address), only over
// http or https, and never from https down to http.
bool isAcceptableLanRedirect(const std::string& fromUrl, const std::string& toUrl);

} // namespace Quillo
