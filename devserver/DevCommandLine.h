#pragma once

#include "devserver/DevServer.h"

#include <string>
#include <vector>

namespace QuilloDev {

// The options of the quillo-devserver program.
class DevCommandLine {
public:
    // Fills `options` from the arguments (without the program name). False with a message in
    // `error` for an unknown option, a missing or bad value, or no account at all.
    static bool parse(const std::vector<std::string>& args, DevServerOptions& options, std::string& error);
    // "profile:password[:question:answer]"; the answer takes the rest of the text.
    static bool parseAccount(const std::string& entry, bool guest, DevAccount& account, std::string& error);
    static std::string usage();
};

} // namespace QuilloDev
