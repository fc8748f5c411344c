#include "desktop/DesktopRequests.h"

#include "connector/RequestGuard.h"

namespace Quillo {
namespace Sync {

namespace {

Quillo::ConnectorLimits gLimits;

} // namespace

const std::shared_ptr<Quillo::RequestCanceller>& desktopRequestCanceller() {
    // No grace: once the program is told to end, no request of the desktop's is worth waiting for.
    static const std::shared_ptr<Quillo::RequestCanceller> canceller =
        std::make_shared<Quillo::RequestCanceller>(0);
    return canceller;
}

const Quillo::ConnectorLimits& desktopRequestLimits() {
    return gLimits;
}

void setDesktopRequestLimits(const Quillo::ConnectorLimits& limits) {
    gLimits = limits;
}

} // namespace Sync
} // namespace Quillo
