#pragma once

#include <string>

namespace Quillo {
namespace Sync {

// Text made safe for XML element content and attribute values: & < > " ' as entities and every
// byte below 0x20 as a hexadecimal character reference (&#x0A;). Other bytes pass unchanged.
std::string xmlEscape(const std::string& text);

} // namespace Sync
} // namespace Quillo
