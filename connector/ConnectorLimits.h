#pragma once

#include <Poco/Types.h>

namespace Quillo {

// How long the client waits for the server, beyond the time-out of each single wait. A reply
// that is read whole must be complete within its deadline; a file transfer may take as long as
// it needs while it keeps moving. The shipped program uses the defaults; tests shorten them.
struct ConnectorLimits {
    Poco::Int64 smallReplyMs = 30000;        // a login step, command or other XML reply, whole
    Poco::Int64 messageReplyMs = 300000;     // a sync message reply (the delta can be large), whole
    Poco::Int64 transferWindowMs = 30000;    // a transfer fails when this passes ...
    Poco::Int64 transferWindowBytes = 65536; // ... without this many more bytes moving
    Poco::Int64 stopGraceMs = 2000;          // each request that still goes out after a stop
};

} // namespace Quillo
