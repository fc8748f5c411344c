/*
 * Every method takes the one mutex, so the engine can insert while the interface thread takes
 * items; in embedded mode the deque holds at most one item, the newest.
 */
#include "basekit/NotificationQueue.h"

namespace Quillo {
namespace System {

void NotificationQueue::insertItem(const std::string& title, const std::string& message,
                                   const std::string& extra) {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    // Embedded mode keeps only the newest item, so any older one is dropped before this one goes
    // in.
    if (m_embedded)
        m_items.clear();
    m_items.push_back(Item{title, message, extra});
}

bool NotificationQueue::getNextItem(std::string& title, std::string& message, std::string& extra) {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (m_items.empty())
        return false;
    Item& item = m_items.front();
    // Swapping moves the strings out without copying them, just before the emptied item is popped.
    title.swap(item.title);
    message.swap(item.message);
    extra.swap(item.extra);
    m_items.pop_front();
    return true;
}

void NotificationQueue::embeddedMode(bool on) {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_embedded = on;
    while (m_embedded && m_items.size() > 1)
        m_items.pop_front();
}

bool NotificationQueue::isEmbeddedMode() const {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    return m_embedded;
}

std::size_t NotificationQueue::size() const {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    return m_items.size();
}

void NotificationQueue::clear() {
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_items.clear();
}

} // namespace System
} // namespace Quillo
