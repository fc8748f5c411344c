#pragma once

#include <Poco/UUID.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Quillo {
namespace Sync {

// What a folder scan must know of every object row to tell unchanged files from new, changed and
// vanished ones: kind, size, time and deletion by object id, and the live rows of each folder by
// name. About fifty bytes a row where a whole record takes several hundred and a dozen
// allocations; the records themselves are read only for the rows a scan changes.
class ObjectIndex {
public:
    struct Entry {
        Poco::UUID objId;
        std::int64_t size = 0;
        std::int64_t modified = 0;
        std::int32_t type = -1;
        bool deleted = false;
        std::uint32_t nameAt = 0; // in the index's name text
        std::uint32_t nameLength = 0;
        std::uint32_t hash = 0; // low bits of the id's hash, compared before the id itself
    };
    typedef std::vector<std::uint32_t> Positions;

    void clear();
    void reserve(std::size_t rows);
    // One row; the parent's and the name's bytes are copied. The parent of a deleted row is not kept.
    void add(const Poco::UUID& id, std::int32_t type, bool deleted, std::int64_t size, std::int64_t modified,
             const std::string& parent, const char* name, std::size_t nameLength);

    // The row of that id, null when the index has none.
    const Entry* find(const Poco::UUID& id) const;
    // Positions of the rows that were live with exactly that parent, in the order added; null when none.
    const Positions* liveChildren(const std::string& parent) const;
    const Entry& at(std::uint32_t position) const { return m_entries[position]; }
    // Valid until the next add or clear.
    std::string_view nameOf(const Entry& entry) const {
        return std::string_view(m_names).substr(entry.nameAt, entry.nameLength);
    }
    std::size_t size() const { return m_entries.size(); }

private:
    void grow();
    std::size_t slotOf(const Poco::UUID& id, std::size_t hash) const;

    std::vector<Entry> m_entries;
    std::string m_names;
    // Open addressing by id: a row's position plus one, 0 for a free slot; never more than half full.
    std::vector<std::uint32_t> m_slots;
    std::unordered_map<std::string, Positions> m_children;
    // The parent of the row added last: rows of one folder usually follow each other.
    std::string m_lastParent;
    Positions* m_lastChildren = nullptr;
};

} // namespace Sync
} // namespace Quillo
