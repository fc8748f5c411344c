#include "connector/CertificateProblem.h"
#include "connector/QuilloConnector.h"
#include "connector/QuilloConnectorCertificateHandler.h"
#include "connector/QuilloConnectorClientPrivateKeyResponseHandler.h"

#include <Poco/Delegate.h>
#include <Poco/Environment.h>
#include <Poco/Logger.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Net/X509Certificate.h>

#include <mutex>

namespace Quillo {

QuilloConnectorCertificateHandler::QuilloConnectorCertificateHandler()
    : Poco::Net::InvalidCertificateHandler(true) {}

QuilloConnectorCertificateHandler::~QuilloConnectorCertificateHandler() = default;

void QuilloConnectorCertificateHandler::onInvalidCertificate(const void*,
                                                             Poco::Net::VerificationErrorArgs& errorCert) {
    errorCert.setIgnoreError(false);
}

QuilloConnectorClientPrivateKeyResponseHandler::QuilloConnectorClientPrivateKeyResponseHandler()
    : Poco::Net::PrivateKeyPassphraseHandler(true) {}

QuilloConnectorClientPrivateKeyResponseHandler::~QuilloConnectorClientPrivateKeyResponseHandler() = default;

void QuilloConnectorClientPrivateKeyResponseHandler::onPrivateKeyRequested(const void*,
                                                                           std::string& privateKey) {
    privateKey = Poco::Environment::get("QUILLO_CLIENT_KEY_PASSPHRASE", "");
}

namespace {

// The library's client-side verification event: the error stays in force (nothing here sets it
// to be ignored), but its reason is logged and kept, since the exception that ends the handshake
// only says that verification failed.
void onClientVerificationError(const void*, Poco::Net::VerificationErrorArgs& error) {
    const std::string why = describeCertificateProblem(error.errorNumber(), error.errorMessage());
    Poco::Logger::get("root").error("Server certificate not accepted: " + why + " [" +
                                    error.certificate().subjectName() + "]");
    noteCertificateProblem(why);
}

void setUpClientContext() {
    Poco::Net::initializeSSL();
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler(
        new QuilloConnectorClientPrivateKeyResponseHandler());
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler(
        new QuilloConnectorCertificateHandler());
    // Strict rather than relaxed: for a client the two differ only in that the relaxed mode skips
    // the host-name check when the server's address is a loopback one, and every server's
    // certificate must name the host the client asked for.
    Poco::Net::Context::Ptr context(new Poco::Net::Context(
        Poco::Net::Context::CLIENT_USE, "", "clientcert.pem", "clientca.pem",
        Poco::Net::Context::VERIFY_STRICT, 9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH"));
    Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, context);
    Poco::Net::SSLManager::instance().ClientVerificationError += Poco::delegate(&onClientVerificationError);
}

} // namespace

void QuilloConnector::initSSLClient() {
    // A call that threw (a missing file) leaves the flag unset, so a later call tries again.
    static std::once_flag done;
    std::call_once(done, setUpClientContext);
}

} // namespace Quillo
