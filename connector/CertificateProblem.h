#pragma once

#include <string>

namespace Quillo {

// Why the TLS library last refused a server's certificate on the calling thread ("certificate
// has expired", "certificate is not yet valid", ...); empty when it has not since the last
// clearCertificateProblem(). The handshake runs on the thread that opens the connection, so a
// caller can tell a certificate failure from any other failure of the exchange it just made.
std::string lastCertificateProblem();
void clearCertificateProblem();

// Called by the TLS set-up's verification hook.
void noteCertificateProblem(const std::string& why);

} // namespace Quillo
