#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace QuilloDev {

// Login sessions of the devserver: random tokens, each tied to one profile. Old tokens are dropped
// once too many exist, so that a client that logs in at every cycle cannot grow the table forever.
class DevSessions {
public:
    static const char* const COOKIE_NAME; // "quillosession"

    explicit DevSessions(std::size_t maxSessions = 10000) : m_maxSessions(maxSessions) {}

    // A new token for the profile (256 random bits as hex).
    std::string create(const std::string& profile);
    // The profile the token belongs to; false for an unknown token.
    bool lookup(const std::string& token, std::string& profile) const;

    // 2 * bytes hex digits from the kernel's random source. Throws when that cannot be read.
    static std::string randomHex(std::size_t bytes);

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_profiles;
    std::deque<std::string> m_order;
    std::size_t m_maxSessions;
};

} // namespace QuilloDev
