#pragma once

#include <Poco/Mutex.h>

#include <cstddef>
#include <deque>
#include <string>

namespace Quillo {
namespace System {

// Thread-safe first-in first-out queue of (title, message, extra) items: the one channel from the
// sync engine to the desktop interface.
class NotificationQueue {
public:
    struct Item {
        std::string title;
        std::string message;
        std::string extra;
    };

    void insertItem(const std::string& title, const std::string& message, const std::string& extra);
    // The flag asks the desktop to show the item; every item the engine queues is shown.
    void insertItem(const std::string& title, const std::string& message, const std::string& extra, bool /*show*/) {
        insertItem(title, message, extra);
    }
    // Takes the oldest item; false when the queue is empty.
    bool getNextItem(std::string& title, std::string& message, std::string& extra);
    // Embedded mode (another program shows the items) keeps at most the newest item; off, every
    // item is kept until taken.
    void embeddedMode(bool on);
    bool isEmbeddedMode() const;
    std::size_t size() const;
    void clear();

private:
    mutable Poco::FastMutex m_mutex;
    std::deque<Item> m_items;
    bool m_embedded = false;
};

} // namespace System
} // namespace Quillo
