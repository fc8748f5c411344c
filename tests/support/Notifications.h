#pragma once

#include "basekit/NotificationQueue.h"

#include <string>
#include <vector>

namespace TestSupport {

// The messages of the queued notifications, oldest first; the queue is empty afterwards.
inline std::vector<std::string> takeMessages(Quillo::System::NotificationQueue& queue) {
    std::vector<std::string> messages;
    std::string title, message, extra;
    while (queue.getNextItem(title, message, extra))
        messages.push_back(message);
    return messages;
}

} // namespace TestSupport
