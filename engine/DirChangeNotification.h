#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Notification.h>

namespace Quillo {
namespace Sync {

// Tells the sync worker that the sync folder may have changed. It carries nothing: the worker
// answers it with a folder scan, which finds the changes itself.
class DirChangeNotification : public Poco::Notification {
public:
    DirChangeNotification() = default;

protected:
    ~DirChangeNotification() override = default;
};

typedef Poco::AutoPtr<DirChangeNotification> DirChangeNotificationPtr;

} // namespace Sync
} // namespace Quillo
