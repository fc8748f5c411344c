#pragma once

#include "connector/ConnectorLimits.h"

#include <memory>

namespace Quillo {
class RequestCanceller;
namespace Sync {

// The requests the desktop makes on the toolkit's thread (the set-up dialog's account test and
// the update check) block the event loop while they run, so neither the loop nor a window can end
// them. They are bounded like the connector's other requests, and they all share one canceller
// that a stop signal fires, so that the program ends within seconds even while one runs.
const std::shared_ptr<Quillo::RequestCanceller>& desktopRequestCanceller();

// Deadlines of the desktop's requests: the connector's defaults; tests shorten them.
const Quillo::ConnectorLimits& desktopRequestLimits();
void setDesktopRequestLimits(const Quillo::ConnectorLimits& limits);

} // namespace Sync
} // namespace Quillo
