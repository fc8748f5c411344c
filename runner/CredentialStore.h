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
//
// Every call is bounded: a keyring that does not answer (a daemon that hangs, an unlock prompt
// that cannot be shown) fails the call at its deadline with "the keyring did not answer", and
// cancelAll() ends the calls of a program that is stopping.
class CredentialStore {
public:
    static constexpr int DEFAULT_DEADLINE_MS = 5000;
    // What a call started after cancelAll() still gets: enough to put back what a cut-short
    // change had written, when the keyring answers.
    static constexpr int STOP_GRACE_MS = 1000;

    explicit CredentialStore(const std::string& scope, int deadlineMs = DEFAULT_DEADLINE_MS);

    // Stores the value under the name, replacing an earlier one; an empty value removes it.
    bool store(const std::string& name, const std::string& value);
    // The stored value, or the empty text when none is stored. False when the store cannot be
    // reached (the value is then empty).
    bool lookup(const std::string& name, std::string& value);
    bool remove(const std::string& name);

    const std::string& lastError() const { return m_lastError; }

    // Ends every call in progress in this process at once and cuts every later one down to the
    // grace. Safe from any thread (not from a signal handler).
    static void cancelAll();

private:
    bool fail(const char* operation, const std::string& name, const std::string& message);

    std::string m_scope;
    int m_deadlineMs;
    std::string m_lastError;
};

} // namespace Sync
} // namespace Quillo
