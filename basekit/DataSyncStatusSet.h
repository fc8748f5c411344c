#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Quillo {

// A store's knowledge: for each peer, the highest version of that peer's changes it has seen.
// Text form: entries "peer:version" joined by ";" in peer order, peer names percent-encoded
// (":", ";", "%" and bytes below 0x21); "" is the empty set.
class DataSyncStatusSet {
public:
    DataSyncStatusSet() = default;
    // Parses the text; an unparseable text gives an empty set that isValid() says false of.
    explicit DataSyncStatusSet(const std::string& text);

    bool isValid() const { return m_valid; }
    std::string toString() const;

    std::int64_t getVersion(const std::string& peer) const; // 0 when unknown
    void setVersion(const std::string& peer, std::int64_t version);
    // True when this set has seen version `version` of `peer` (version <= known version).
    bool knows(const std::string& peer, std::int64_t version) const;
    // Per-peer maximum of both sets.
    void merge(const DataSyncStatusSet& other);
    // Like merge, but of each peer named in `lowestRefused` this set learns at most the version just
    // below the one given there (and never forgets what it knew): changes that were refused, and
    // every later one of the same peer, are then offered again by the other side.
    void mergeBelow(const DataSyncStatusSet& other, const std::map<std::string, std::int64_t>& lowestRefused);
    // Notes a refused change of `peer` in a map for mergeBelow: the lowest refused version counts.
    static void noteRefused(std::map<std::string, std::int64_t>& lowestRefused, const std::string& peer,
                            std::int64_t version);

    const std::map<std::string, std::int64_t>& getVersions() const { return m_versions; }
    bool operator==(const DataSyncStatusSet& other) const { return m_versions == other.m_versions; }

private:
    bool m_valid = true;
    std::map<std::string, std::int64_t> m_versions;
};

} // namespace Quillo
