#pragma once

#include <stdexcept>
#include <string>

namespace Quillo {

// The library's own error type: carries a message. Engine code catches it after Poco's exceptions.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    const std::string message() const { return what(); }
};

} // namespace Quillo
