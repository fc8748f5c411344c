#include "desktop/UpdateCheck.h"

#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "connector/BoundedReplyStream.h"
#include "connector/GuardedSession.h"
#include "connector/QuilloConnector.h"
#include "connector/QuilloXmlHandler.h"
#include "connector/RequestGuard.h"
#include "desktop/DesktopConstants.h"
#include "desktop/DesktopRequests.h"
#include "desktop/ModalSeam.h"
#include "desktop/ToolkitThread.h"
#include "runner/ClientConfig.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <wx/msgdlg.h>

#include <cctype>
#include <chrono>
#include <istream>
#include <memory>
#include <sstream>
#include <thread>

#ifndef QUILLO_UPDATE_SERVICE
#define QUILLO_UPDATE_SERVICE ""
#endif

namespace {

using namespace Quillo::Sync;

// Enough for a service that moved once or twice; a loop ends here.
const int kMaxRedirects = 5;

// Why the check failed; carried to the menu's box.
class UpdateCheckFailure : public std::runtime_error {
public:
    explicit UpdateCheckFailure(const std::string& why) : std::runtime_error(why) {}
};

bool hasScheme(const std::string& text, const std::string& scheme) {
    if (text.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i])
            return false;
    return true;
}

// The download page and every address the version file is fetched from come from outside: only
// web addresses, never a local file or another scheme's handler.
bool isWebPage(const std::string& url) {
    return hasScheme(url, "http://") || hasScheme(url, "https://");
}

bool isRedirect(Poco::Net::HTTPResponse::HTTPStatus status) {
    switch (status) {
    case Poco::Net::HTTPResponse::HTTP_MOVED_PERMANENTLY:
    case Poco::Net::HTTPResponse::HTTP_FOUND:
    case Poco::Net::HTTPResponse::HTTP_SEE_OTHER:
    case Poco::Net::HTTPResponse::HTTP_TEMPORARY_REDIRECT:
    case Poco::Net::HTTPResponse::HTTP_PERMANENT_REDIRECT:
        return true;
    default:
        return false;
    }
}

typedef std::chrono::steady_clock Clock;

// What is left of the whole check's time; none left ends it as a slow reply does.
Poco::Int64 remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        throw Poco::TimeoutException("reply took too long");
    return left;
}

// One GET of `url` before `deadline`. A redirect's target goes to `location` (the body is not
// read); any other reply must be 200 and its body, bounded, is the result.
std::string getOnce(const Poco::URI& url, std::string& location, Clock::time_point deadline) {
    if (desktopRequestCanceller()->cancelled())
        throw Poco::Net::NetException("request cancelled");
    std::unique_ptr<Poco::Net::HTTPClientSession> session = Quillo::openGuardedSession(url.toString());
    const std::string target = url.getPathAndQuery().empty() ? "/" : url.getPathAndQuery();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    // From before the connection is opened: connect and handshake fall under the deadline too.
    Quillo::RequestGuard guard(desktopRequestCanceller(), *session, remainingMs(deadline));
    std::string body;
    try {
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        if (isRedirect(response.getStatus()) && response.has("Location")) {
            location = response.get("Location");
            return std::string();
        }
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            throw UpdateCheckFailure("the update service answered " +
                                     std::to_string(static_cast<int>(response.getStatus())) + " " +
                                     response.getReason());
        body = Quillo::readBoundedReply(in, Quillo::QuilloConnector::kMaxReplyBytes);
    } catch (const Poco::Exception&) {
        guard.check();
        throw;
    }
    guard.check();
    return body;
}

// The version file, following redirects to web addresses only, all of it within one deadline: a
// service that sends the check from one slow address to the next gets no new time at each.
std::string fetchVersionFile(const std::string& address) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(desktopRequestLimits().smallReplyMs);
    Poco::URI url(address);
    for (int redirects = 0;; ++redirects) {
        std::string location;
        std::string body = getOnce(url, location, deadline);
        if (location.empty())
            return body;
        if (redirects == kMaxRedirects)
            throw UpdateCheckFailure("the update service redirected more than " +
                                     std::to_string(kMaxRedirects) + " times");
        const Poco::URI next(url, location);
        const std::string scheme = Poco::toLower(next.getScheme());
        if (scheme != "http" && scheme != "https")
            throw UpdateCheckFailure("the update service redirected to " + next.toString() +
                                     ", which is not an http or https address");
        url = next;
    }
}

// A version the comparison can be trusted with: dotted decimal numbers, as this one is.
bool isUsableVersion(const std::string& version) {
    if (version.empty() || version.front() == '.' || version.back() == '.' ||
        version.find("..") != std::string::npos)
        return false;
    for (char c : version)
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

UpdateCheckResult checkVersionFile(const std::string& address) {
    UpdateCheckResult result;
    std::istringstream body(fetchVersionFile(address + Desktop::UPDATE_FILE_PATH));
    Quillo::KeyValueList records;
    try {
        records = Quillo::QuilloXmlHandler::parseRecords(Desktop::UPDATE_RECORD, body);
    } catch (const Poco::Exception& e) {
        throw UpdateCheckFailure("the version file could not be read: " + e.displayText());
    }
    if (records.empty() || !records.front()) {
        result.reason = "the version file names no version";
        return result;
    }
    // Only a version that was read can say that this one is the latest.
    const std::string version = Poco::trim(Quillo::keyValue(records.front(), Desktop::UPDATE_VERSION_FIELD));
    if (version.empty()) {
        result.reason = "the version file's version is empty";
        return result;
    }
    if (!isUsableVersion(version)) {
        result.reason = "the version file's version \"" + version + "\" is not a version number";
        return result;
    }
    // An equal version is not an update: the library counts it as newer only when asked to.
    if (!Quillo::Util::compareVersions(Desktop::VERSION, version, false)) {
        result.outcome = UpdateCheckResult::NothingNewer;
        return result;
    }
    result.outcome = UpdateCheckResult::Newer;
    result.page = Quillo::keyValue(records.front(), Desktop::UPDATE_URL_FIELD);
    return result;
}

// The one check that may run on its own thread.
struct BackgroundCheck {
    std::thread thread;
    bool running = false; // on the toolkit's thread only
    // A check still under way when the process ends is left to end with it.
    ~BackgroundCheck() {
        if (thread.joinable())
            thread.detach();
    }
};

BackgroundCheck& backgroundCheck() {
    static BackgroundCheck check;
    return check;
}

} // namespace

std::string updateServiceAddress() {
    Quillo::VariantRow row;
    if (readClientConfig(clientConfigPath(), row) && row.hasField(Desktop::CONFIG_UPDATE_SERVICE))
        return row[Desktop::CONFIG_UPDATE_SERVICE].getString();
    return QUILLO_UPDATE_SERVICE;
}

UpdateCheckResult readPublishedVersion() {
    UpdateCheckResult result;
    std::string address = updateServiceAddress();
    if (address.empty()) {
        result.outcome = UpdateCheckResult::NoService;
        return result;
    }
    if (!isWebPage(address)) {
        result.reason = "the update service's address " + address + " is not an http or https address";
        return result;
    }
    while (!address.empty() && address.back() == '/')
        address.pop_back();

    // The first connector of the process registers the library's stream factories.
    Quillo::QuilloConnector connector{Quillo::KeyValueList()};
    try {
        return checkVersionFile(address);
    } catch (const UpdateCheckFailure& e) {
        result.reason = e.what();
    } catch (const Poco::Exception& e) {
        result.reason = e.displayText();
    } catch (const std::exception& e) {
        result.reason = e.what();
    } catch (...) {
        result.reason = "an unknown error";
    }
    return result;
}

void offerUpdate(const UpdateCheckResult& found) {
    const int answer = modalSeam().messageBox(wxString::FromUTF8(Desktop::UPDATE_QUESTION),
                                              wxString::FromUTF8(Desktop::UPDATE_QUESTION_CAPTION),
                                              wxYES_NO | wxICON_QUESTION, nullptr);
    if (answer == wxYES && isWebPage(found.page))
        modalSeam().launch(found.page);
}

UpdateCheckResult runUpdateCheck() {
    const UpdateCheckResult result = readPublishedVersion();
    if (result.outcome == UpdateCheckResult::Newer)
        offerUpdate(result);
    return result;
}

bool checkForUpdate() {
    return runUpdateCheck().outcome == UpdateCheckResult::Newer;
}

bool startUpdateCheck(std::function<void(const UpdateCheckResult&)> done) {
    BackgroundCheck& check = backgroundCheck();
    if (check.running)
        return false;
    // The thread of an earlier check has handed its result over already.
    if (check.thread.joinable())
        check.thread.join();
    check.running = true;
    check.thread = std::thread([done] {
        const UpdateCheckResult result = readPublishedVersion();
        callOnToolkitThread([done, result] {
            if (result.outcome == UpdateCheckResult::Newer)
                offerUpdate(result);
            if (done)
                done(result);
            backgroundCheck().running = false;
        });
    });
    return true;
}

bool updateCheckRunning() {
    return backgroundCheck().running;
}

void awaitUpdateCheck() {
    BackgroundCheck& check = backgroundCheck();
    if (!check.thread.joinable())
        return;
    desktopRequestCanceller()->cancel();
    check.thread.join();
}
