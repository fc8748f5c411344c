#pragma once

#include <Poco/Types.h>

namespace Quillo {

// How long the client waits for the server, beyond the time-out of each single wait; each
// deadline runs from before the connection is opened. A reply of the connector's that is read
// whole must be complete within its deadline; a sync request and a file transfer may take as long
// as they need while they keep moving. The shipped program uses the defaults; tests shorten them.
struct ConnectorLimits {
    Poco::Int64 smallReplyMs = 30000;        // a login step, command or other reply of the connector, whole
    Poco::Int64 syncReplyMs = 300000;        // a sync request fails when this passes (the server may think
                                             // long before it answers: a checksum, a large delta) ...
    Poco::Int64 syncWindowBytes = 65536;     // ... without this many more bytes moving
    Poco::Int64 transferWindowMs = 30000;    // a transfer fails when this passes ...
    Poco::Int64 transferWindowBytes = 65536; // ... without this many more bytes moving
    Poco::Int64 stopGraceMs = 2000;          // each request that still goes out after a stop
};

} // namespace Quillo
