#pragma once

#include <cstdio>
#include <string>

namespace TestSupport {

// What a shell command prints on its standard output, for the desktop's own tools in tests
// (xdotool, xwininfo, import, dunstctl); empty when it cannot be run.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

} // namespace TestSupport
