#include "desktop/UpdateCheck.h"

#include "basekit/Util.h"
#include "basekit/VariantRow.h"
#include "connector/QuilloConnector.h"
#include "connector/QuilloXmlHandler.h"
#include "desktop/DesktopConstants.h"
#include "desktop/ModalSeam.h"
#include "runner/ClientConfig.h"

#include <Poco/URI.h>
#include <Poco/URIStreamOpener.h>

#include <wx/msgdlg.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <sstream>

#ifndef QUILLO_UPDATE_SERVICE
#define QUILLO_UPDATE_SERVICE ""
#endif

namespace {

using namespace Quillo::Sync;

bool hasScheme(const std::string& text, const std::string& scheme) {
    if (text.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i])
            return false;
    return true;
}

// The download page comes from the network: only a web address goes to the desktop's opener,
// never a local file or another scheme's handler.
bool isWebPage(const std::string& url) {
    return hasScheme(url, "http://") || hasScheme(url, "https://");
}

// The version file, read whole but never more than a server reply may be.
std::string readBounded(std::istream& in) {
    std::string body;
    char chunk[8192];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        body.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (static_cast<Poco::Int64>(body.size()) > Quillo::QuilloConnector::kMaxReplyBytes)
            throw std::runtime_error("update file too large");
    }
    return body;
}

} // namespace

std::string updateServiceAddress() {
    Quillo::VariantRow row;
    if (readClientConfig(clientConfigPath(), row) && row.hasField(Desktop::CONFIG_UPDATE_SERVICE))
        return row[Desktop::CONFIG_UPDATE_SERVICE].getString();
    return QUILLO_UPDATE_SERVICE;
}

bool checkForUpdate() {
    std::string address = updateServiceAddress();
    if (!hasScheme(address, "http://"))
        return false;
    while (!address.empty() && address.back() == '/')
        address.pop_back();

    // The first connector of the process registers the stream factories the opener needs.
    Quillo::QuilloConnector connector{Quillo::KeyValueList()};
    bool found = false;
    try {
        std::unique_ptr<std::istream> stream(
            Poco::URIStreamOpener::defaultOpener().open(Poco::URI(address + Desktop::UPDATE_FILE_PATH)));
        std::istringstream body(readBounded(*stream));
        const Quillo::KeyValueList records =
            Quillo::QuilloXmlHandler::parseRecords(Desktop::UPDATE_RECORD, body);
        if (records.empty() || !records.front())
            return false;
        const std::map<std::string, std::string>& info = *records.front();
        auto field = [&info](const char* name) {
            auto it = info.find(name);
            return it == info.end() ? std::string() : it->second;
        };
        // An equal version is not an update: the library counts it as newer only when asked to.
        if (!Quillo::Util::compareVersions(Desktop::VERSION, field(Desktop::UPDATE_VERSION_FIELD), false))
            return false;
        found = true;
        const std::string page = field(Desktop::UPDATE_URL_FIELD);
        const int answer = modalSeam().messageBox(wxString::FromUTF8(Desktop::UPDATE_QUESTION),
                                                  wxString::FromUTF8(Desktop::UPDATE_QUESTION_CAPTION),
                                                  wxYES_NO | wxICON_QUESTION, nullptr);
        if (answer == wxYES && isWebPage(page))
            modalSeam().launch(page);
    } catch (...) {
        // An unreachable service, a failed request or a body that is not XML: nothing newer found.
    }
    return found;
}
