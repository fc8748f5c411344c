#pragma once

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

namespace Quillo {

// Answers the TLS library's request for the client key's passphrase from the environment
// variable QUILLO_CLIENT_KEY_PASSPHRASE (empty when unset), so that no passphrase is ever part
// of the program itself.
class QuilloConnectorClientPrivateKeyResponseHandler : public Poco::Net::PrivateKeyPassphraseHandler {
public:
    QuilloConnectorClientPrivateKeyResponseHandler();
    ~QuilloConnectorClientPrivateKeyResponseHandler() override;

    void onPrivateKeyRequested(const void* pSender, std::string& privateKey) override;
};

} // namespace Quillo
