#pragma once

#include "connector/ConnectorLimits.h"

#include <cstdint>

namespace Quillo {
namespace Sync {

// The engine's schedule is written in seconds (5-second queue waits, 0 to 29 second quick cycles,
// 120- and 480-second intervals, the 5-second pause before a scan, 60-second lock refreshes, the
// 2 seconds a file's time must lie from the moment a scan reads it to be trusted). The
// shipped program uses real seconds; tests shorten the whole schedule by making one engine second
// shorter. Network time-outs are not scaled; the deadlines of whole exchanges are set apart.
struct EngineTiming {
    std::int64_t secondUs = 1000000; // length of one engine second in microseconds
    Quillo::ConnectorLimits network; // deadlines of the connector's and the sync requests

    std::int64_t ms(std::int64_t engineSeconds) const { return engineSeconds * secondUs / 1000; }
    std::int64_t us(std::int64_t engineSeconds) const { return engineSeconds * secondUs; }

    static const EngineTiming& defaults() {
        static const EngineTiming timing;
        return timing;
    }
};

} // namespace Sync
} // namespace Quillo
