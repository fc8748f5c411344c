#pragma once

#include <stdexcept>
#include <string>

namespace Quillo {
namespace Sync {

// The credential store refused an operation that the account depends on; what() names the cause
// (CredentialStore::lastError) and never a secret.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The protected store of the account's secrets (the password, its digest and the remote answer):
// the desktop's Secret Service through libsecret. Each runner keeps its secrets under its own
// scope (its data folder), so that two clients of one user do not share them. Values are never
// logged; when no Secret Service can be reached every operation fails with one error line and
// nothing is kept anywhere else.
class CredentialStore {
public:
    explicit CredentialStore(const std::string& scope);

    // Stores the value under the name, replacing an earlier one; an empty value removes it.
    bool store(const std::string& name, const std::string& value);
    // The stored value, or the empty text when none is stored. False when the store cannot be
    // reached (the value is then empty).
    bool lookup(const std::string& name, std::string& value);
    bool remove(const std::string& name);

    const std::string& lastError() const { return m_lastError; }

private:
    bool fail(const char* operation, const std::string& name, const std::string& message);

    std::string m_scope;
    std::string m_lastError;
};

} // namespace Sync
} // namespace Quillo
