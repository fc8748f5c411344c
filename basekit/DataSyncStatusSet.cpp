/*
 * Parses and prints the text form of a status set and does its per-peer version arithmetic.
 * Parsing goes through parseEntries, which splits on ';' and ':' and hands each half to decodePeer
 * and decodeVersion. Any error leaves the set empty and invalid rather than partly filled.
 * toString prints entries in map order, so equal sets give the same text, and appendEncoded
 * escapes exactly the bytes that decodePeer refuses raw.
 */
#include "basekit/DataSyncStatusSet.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace Quillo {

namespace {

bool needsEscape(unsigned char c) {
    // Bytes below 0x21 cover space and control bytes; these, the two separators and the escape
    // byte itself must be percent-encoded.
    return c < 0x21 || c == ':' || c == ';' || c == '%';
}

void appendEncoded(std::string& out, const std::string& peer) {
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned char c : peer) {
        if (needsEscape(c)) {
            out += '%';
            // A byte such as ';' (0x3B) becomes "%3B": high nibble first, uppercase digits.
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// [begin, end) is an encoded peer name: every reserved byte must arrive as %XX.
bool decodePeer(const std::string& text, std::size_t begin, std::size_t end, std::string& peer) {
    peer.clear();
    for (std::size_t i = begin; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // A '%' needs two more bytes inside the range, so "ab%4" fails here.
            if (end - i < 3)
                return false;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            peer += static_cast<char>((hi << 4) | lo);
            i += 2;
        } else if (needsEscape(c)) {
            return false;
        } else {
            peer += static_cast<char>(c);
        }
    }
    return true;
}

bool decodeVersion(const std::string& text, std::size_t begin, std::size_t end, std::int64_t& version) {
    bool negative = false;
    if (begin < end && text[begin] == '-') {
        negative = true;
        ++begin;
    }
    // At most 19 digits keeps the magnitude below 10^19, which fits in uint64 without wrapping;
    // the range check below then rejects anything over the int64 limits.
    if (begin == end || end - begin > 19)
        return false;
    std::uint64_t magnitude = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    // The negative limit is one larger so that "-9223372036854775808" is accepted; 0 - magnitude
    // in unsigned arithmetic then converts to INT64_MIN.
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    if (magnitude > limit)
        return false;
    version = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool parseEntries(const std::string& text, std::map<std::string, std::int64_t>& versions) {
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // Each entry runs to the next ';' or to the end. An empty entry, as in "a:1;" or ";;", has
        // no colon in range and fails the whole parse.
        std::size_t end = text.find(';', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::size_t colon = text.find(':', begin);
        if (colon == std::string::npos || colon >= end)
            return false;
        std::string peer;
        std::int64_t version = 0;
        if (!decodePeer(text, begin, colon, peer) || !decodeVersion(text, colon + 1, end, version))
            return false;
        // A repeated peer name, compared after decoding, makes the whole text invalid.
        if (!versions.emplace(peer, version).second)
            return false; // a peer twice
        if (end == text.size())
            return true;
        begin = end + 1;
    }
    return true;
}

} // namespace

DataSyncStatusSet::DataSyncStatusSet(const std::string& text) {
    // Empty text stays the valid empty set.
    if (text.empty())
        return;
    std::map<std::string, std::int64_t> versions;
    if (parseEntries(text, versions))
        m_versions.swap(versions);
    else
        m_valid = false;
}

std::string DataSyncStatusSet::toString() const {
    std::string out;
    for (const auto& entry : m_versions) {
        if (!out.empty())
            out += ';';
        appendEncoded(out, entry.first);
        out += ':';
        out += std::to_string(entry.second);
    }
    return out;
}

std::int64_t DataSyncStatusSet::getVersion(const std::string& peer) const {
    auto it = m_versions.find(peer);
    return it == m_versions.end() ? 0 : it->second;
}

void DataSyncStatusSet::setVersion(const std::string& peer, std::int64_t version) {
    m_versions[peer] = version;
}

bool DataSyncStatusSet::knows(const std::string& peer, std::int64_t version) const {
    return version <= getVersion(peer);
}

// Example: {a:3, b:9} merged with {a:5, c:1} gives {a:5, b:9, c:1}.
void DataSyncStatusSet::merge(const DataSyncStatusSet& other) {
    for (const auto& entry : other.m_versions) {
        auto it = m_versions.find(entry.first);
        if (it == m_versions.end())
            m_versions.insert(entry);
        else
            it->second = std::max(it->second, entry.second);
    }
}

void DataSyncStatusSet::mergeBelow(const DataSyncStatusSet& other,
                                   const std::map<std::string, std::int64_t>& lowestRefused) {
    for (const auto& entry : other.m_versions) {
        auto refused = lowestRefused.find(entry.first);
        if (refused == lowestRefused.end()) {
            std::int64_t& known = m_versions.emplace(entry.first, entry.second).first->second;
            known = std::max(known, entry.second);
            continue;
        }
        // Example: if other knows "A" at 10 and the lowest refused version of "A" is 7, below is
        // 6. A set that knew "A" at 4 moves to 6; one that knew 8 stays at 8.
        const std::int64_t below = std::min(entry.second, refused->second - 1);
        if (below > getVersion(entry.first))
            m_versions[entry.first] = below;
    }
}

void DataSyncStatusSet::noteRefused(std::map<std::string, std::int64_t>& lowestRefused,
                                    const std::string& peer, std::int64_t version) {
    // emplace keeps an existing entry, so noting 9, then 7, then 8 for one peer leaves 7.
    auto it = lowestRefused.emplace(peer, version).first;
    it->second = std::min(it->second, version);
}

} // namespace Quillo
