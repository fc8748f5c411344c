#include "connector/QuilloConnector.h"
#include "connector/QuilloConnectorCertificateHandler.h"
#include "connector/QuilloConnectorClientPrivateKeyResponseHandler.h"

#include <Poco/Environment.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>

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

void QuilloConnector::initSSLClient() {
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphraseHandler(
        new QuilloConnectorClientPrivateKeyResponseHandler());
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificateHandler(
        new QuilloConnectorCertificateHandler());
    Poco::Net::Context::Ptr context(new Poco::Net::Context(
        Poco::Net::Context::CLIENT_USE, "", "clientcert.pem", "clientca.pem",
        Poco::Net::Context::VERIFY_RELAXED, 9, false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH"));
    Poco::Net::SSLManager::instance().initializeClient(passphraseHandler, certificateHandler, context);
}

} // namespace Quillo
