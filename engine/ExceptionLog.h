#pragma once

#include "basekit/Exception.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <string>

namespace Quillo {
namespace Sync {

// Runs `body` and turns any exception it raises into the one error line the engine writes for a
// failure it survives: `prefix` directly followed by "Poco Exception caught : " and the display
// text and message, "Exception caught : " and the message, or "Unknown Exception caught : ".
// True when `body` threw.
template <class Body>
bool runLoggingExceptions(Poco::Logger& logger, const std::string& prefix, Body&& body) {
    try {
        body();
        return false;
    } catch (Poco::Exception& e) {
        logger.error(prefix + "Poco Exception caught : " + e.displayText() + " " + e.message());
    } catch (Quillo::Exception& e) {
        logger.error(prefix + "Exception caught : " + e.message());
    } catch (...) {
        logger.error(prefix + "Unknown Exception caught : ");
    }
    return true;
}

// The same for the body of a background activity (scan, keep-alive), whose lines are
// "runException caught : " with the display text or message, or "runUnknown Exception caught : ".
template <class Body> void runActivityLoggingExceptions(Poco::Logger& logger, Body&& body) {
    try {
        body();
    } catch (const Poco::Exception& e) {
        logger.error("runException caught : " + e.displayText());
    } catch (const Quillo::Exception& e) {
        logger.error("runException caught : " + e.message());
    } catch (...) {
        logger.error("runUnknown Exception caught : ");
    }
}

} // namespace Sync
} // namespace Quillo
