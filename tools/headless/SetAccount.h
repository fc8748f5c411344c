#pragma once

#include "HeadlessOptions.h"

#include <iosfwd>

namespace Quillo {
namespace Sync {
class FSAppRunner;
}
} // namespace Quillo

namespace Headless {

class StopSignals;

// --set-account: reads the password as one line of standard input, checks the URL's form, that
// the Secret Service can keep the password, and the account against the server, and only then
// stores it, settings and secrets together. On any failure nothing is stored, one line on `err`
// says why, and the result is non-zero. A stop signal ends any of these waits: nothing is stored
// then either (unless the account was stored already), and the result is 0.
int setAccount(Quillo::Sync::FSAppRunner& runner, const Options& options, StopSignals& stop,
               std::ostream& out, std::ostream& err);

} // namespace Headless
