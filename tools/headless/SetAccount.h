#pragma once

#include "HeadlessOptions.h"

#include <iosfwd>

namespace Quillo {
namespace Sync {
class FSAppRunner;
}
} // namespace Quillo

namespace Headless {

// --set-account: checks the URL's form, that the Secret Service can keep the password, and the
// account against the server, and only then stores it. On any failure nothing is stored, one
// line on `err` says why, and the result is non-zero.
int setAccount(Quillo::Sync::FSAppRunner& runner, const Options& options, std::istream& in, std::ostream& out,
               std::ostream& err);

} // namespace Headless
