/*
 * Issues and resolves login session tokens. create draws random bytes without holding the lock,
 * then records the token under m_mutex in both the token-to-profile map and a queue in creation
 * order, and trims the oldest entries past m_maxSessions. lookup reads the same map under the same
 * mutex.
 */
#include "devserver/DevSessions.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <sys/random.h>
#include <vector>

namespace QuilloDev {

const char* const DevSessions::COOKIE_NAME = "quillosession";

std::string DevSessions::randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, or be interrupted by a signal, so the loop
    // retries on EINTR and resumes where the last read stopped.
    while (filled < bytes) {
        const ssize_t got = getrandom(raw.data() + filled, bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Poco::SystemException("cannot read random bytes");
        }
        filled += static_cast<std::size_t>(got);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High nibble first, so the byte 0xa3 becomes "a3".
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string DevSessions::create(const std::string& profile) {
    const std::string token = randomHex(32);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_profiles[token] = profile;
    m_order.push_back(token);
    // Eviction follows creation order, not use: with a cap of 2, tokens A, B and C leave only B
    // and C, even if A was just looked up.
    while (m_order.size() > m_maxSessions) {
        m_profiles.erase(m_order.front());
        m_order.pop_front();
    }
    return token;
}

bool DevSessions::lookup(const std::string& token, std::string& profile) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_profiles.find(token);
    if (it == m_profiles.end())
        return false;
    profile = it->second;
    return true;
}

} // namespace QuilloDev
