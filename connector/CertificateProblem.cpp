#include "connector/CertificateProblem.h"

#include <openssl/x509_vfy.h>

namespace Quillo {

namespace {

thread_local std::string tCertificateProblem;

// The refusals a user is told about in the client's own words, by the TLS library's verification
// error. A chain whose root the server sent along is still signed by a CA the client does not
// trust; a certificate that is its own issuer is self-signed.
const struct {
    int error;
    const char* words;
} kRefusals[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, "expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "not yet valid"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "signed by a CA the client does not trust"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "signed by a CA the client does not trust"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "signed by a CA the client does not trust"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "signed by a CA the client does not trust"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "made out for another host"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "made out for another host"},
};

} // namespace

std::string describeCertificateProblem(int verificationError, const std::string& libraryText) {
    for (const auto& refusal : kRefusals)
        if (refusal.error == verificationError)
            return std::string("it is ") + refusal.words +
                   (libraryText.empty() ? "" : " (" + libraryText + ")");
    return libraryText;
}

std::string describeOtherHostCertificate(const std::string& host) {
    return describeCertificateProblem(X509_V_ERR_HOSTNAME_MISMATCH, std::string()) + ", not for " + host;
}

std::string lastCertificateProblem() {
    return tCertificateProblem;
}

void clearCertificateProblem() {
    tCertificateProblem.clear();
}

void noteCertificateProblem(const std::string& why) {
    // The first error is the one that ended the handshake.
    if (tCertificateProblem.empty())
        tCertificateProblem = why;
}

} // namespace Quillo
