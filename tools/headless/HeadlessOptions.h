#pragma once

#include <string>
#include <vector>

namespace Headless {

enum class Mode { Run, Summary, SetAccount, Help };

struct Options {
    Mode mode = Mode::Run;
    std::string url;
    std::string profile;
    std::string os; // empty: what the server reports
    std::string friendly;
};

extern const char* const kUsage;

// The program's arguments without its name. False with `error` naming the option at fault.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

} // namespace Headless
