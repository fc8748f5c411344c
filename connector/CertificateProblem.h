#pragma once

#include <string>

namespace Quillo {

// Why the TLS library last refused a server's certificate on the calling thread, in the words
// the user is shown ("it is expired (certificate has expired)"); empty when it has not since the
// last clearCertificateProblem(). The handshake runs on the thread that opens the connection, so
// a caller can tell a certificate failure from any other failure of the exchange it just made.
std::string lastCertificateProblem();
void clearCertificateProblem();

// The user's words for a certificate that failed the chain's verification with the TLS library's
// error number and text: what is wrong with it, the library's own text in brackets after them
// ("it is self-signed (self-signed certificate)"); the library's text alone for an error without
// words of ours.
std::string describeCertificateProblem(int verificationError, const std::string& libraryText);
// The user's words for a certificate that verified but does not name the host asked for.
std::string describeOtherHostCertificate(const std::string& host);

// Called by the TLS set-up's verification hook and the login's host-name check, with the text of
// one of the two describe functions.
void noteCertificateProblem(const std::string& why);

} // namespace Quillo
