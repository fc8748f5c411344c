/*
 * Keeps a compact per-row index: entries in one vector, all names in one shared string addressed
 * by offset and length, an open-addressing table from id to entry position plus one, and
 * per-parent lists of the positions of live rows. add grows the table so it stays at most half
 * full, finds the id's slot, drops a repeated id, stores the entry and, for a live row, appends
 * its position to its parent's list. find, liveChildren, at and nameOf only read what add built.
 */
#include "store/ObjectIndex.h"

#include "basekit/DataSyncStore.h"

namespace Quillo {
namespace Sync {

void ObjectIndex::clear() {
    // Swapped with empty containers, so that the memory goes too.
    std::vector<Entry>().swap(m_entries);
    std::string().swap(m_names);
    std::vector<std::uint32_t>().swap(m_slots);
    std::unordered_map<std::string, Positions>().swap(m_children);
    m_lastParent.clear();
    m_lastChildren = nullptr;
}

// The slot count is the smallest power of two from 16 up that is at least twice the rows, so
// slotOf can wrap with a mask: 100 rows give 256 slots. The table only grows; because a slot
// depends on the mask, every stored position is placed again in the new table.
void ObjectIndex::reserve(std::size_t rows) {
    m_entries.reserve(rows);
    std::size_t slots = 16;
    while (slots < rows * 2)
        slots *= 2;
    if (slots > m_slots.size()) {
        std::vector<std::uint32_t> previous;
        previous.swap(m_slots);
        m_slots.assign(slots, 0);
        for (std::uint32_t position : previous)
            if (position != 0)
                m_slots[slotOf(m_entries[position - 1].objId, m_entries[position - 1].hash)] = position;
    }
}

// Doubles the table: with 128 slots, reserve(128) asks for at least 256; an empty index starts at
// 128 slots.
void ObjectIndex::grow() {
    reserve(m_slots.empty() ? 64 : m_slots.size());
}

std::size_t ObjectIndex::slotOf(const Poco::UUID& id, std::size_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    const std::uint32_t check = static_cast<std::uint32_t>(hash);
    std::size_t slot = hash & mask;
    for (;;) {
        const std::uint32_t position = m_slots[slot];
        if (position == 0)
            return slot;
        const Entry& entry = m_entries[position - 1];
        if (entry.hash == check && entry.objId == id)
            return slot;
        slot = (slot + 1) & mask;
    }
}

void ObjectIndex::add(const Poco::UUID& id, std::int32_t type, bool deleted, std::int64_t size,
                      std::int64_t modified, const std::string& parent, const char* name,
                      std::size_t nameLength) {
    // Growing before the table would pass half full leaves a free slot for every probe, so
    // slotOf's loop always ends: 64 entries in 128 slots give 130 > 128 and grow.
    if ((m_entries.size() + 1) * 2 > m_slots.size())
        grow();
    const std::size_t hash = Quillo::UUIDHash()(id);
    const std::size_t slot = slotOf(id, hash);
    if (m_slots[slot] != 0)
        return; // the primary key makes ids unique; a repeated one keeps the first row, as a store would
    Entry entry;
    entry.objId = id;
    entry.size = size;
    entry.modified = modified;
    entry.type = type;
    entry.deleted = deleted;
    entry.nameAt = static_cast<std::uint32_t>(m_names.size());
    entry.nameLength = static_cast<std::uint32_t>(nameLength);
    entry.hash = static_cast<std::uint32_t>(hash);
    m_names.append(name, nameLength);
    m_entries.push_back(entry);
    const std::uint32_t position = static_cast<std::uint32_t>(m_entries.size());
    m_slots[slot] = position;
    if (deleted)
        return;
    // Pointers to unordered_map values stay valid when the map rehashes, so the cached list
    // survives new parents being added; clear drops the pointer along with the map.
    if (!m_lastChildren || parent != m_lastParent) {
        m_lastParent = parent;
        m_lastChildren = &m_children[parent];
    }
    m_lastChildren->push_back(position - 1);
}

const ObjectIndex::Entry* ObjectIndex::find(const Poco::UUID& id) const {
    // An empty table has no mask to wrap with, and slotOf would index a slot that does not exist.
    if (m_slots.empty())
        return nullptr;
    const std::uint32_t position = m_slots[slotOf(id, Quillo::UUIDHash()(id))];
    return position == 0 ? nullptr : &m_entries[position - 1];
}

const ObjectIndex::Positions* ObjectIndex::liveChildren(const std::string& parent) const {
    const auto it = m_children.find(parent);
    return it == m_children.end() ? nullptr : &it->second;
}

} // namespace Sync
} // namespace Quillo
