#pragma once

#include <Poco/Net/InvalidCertificateHandler.h>

namespace Quillo {

// Keeps every certificate verification error in force, so that a server whose certificate does
// not verify against "clientca.pem" never completes a handshake.
class QuilloConnectorCertificateHandler : public Poco::Net::InvalidCertificateHandler {
public:
    QuilloConnectorCertificateHandler();
    ~QuilloConnectorCertificateHandler() override;

    void onInvalidCertificate(const void* pSender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

} // namespace Quillo
