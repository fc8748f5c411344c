/*
 * Turns the headless client's arguments into an Options value in one pass: it sets the mode, takes
 * the URL and profile after --set-account, and takes the values of --os and --friendly. --help
 * ends the pass at once, even with errors after it, while any other fault stops at the first bad
 * option and fills error. Whether --os and --friendly have a --set-account to go with is checked
 * only after the whole list is read, so their position does not matter.
 */
#include "HeadlessOptions.h"

namespace Headless {

const char* const kUsage =
    "usage: quillo-headless [--summary]\n"
    "       quillo-headless --set-account URL PROFILE [--os TAG] [--friendly NAME]\n"
    "       quillo-headless --help\n"
    "  (no option)     sync the sync folder until SIGINT or SIGTERM\n"
    "  --summary       print the folders and files of the start-up, then exit\n"
    "  --set-account   test the account against the server (login, then the sync application)\n"
    "                  and store it only when that passes; the password is read as one line\n"
    "                  from standard input and kept in the desktop's Secret Service\n"
    "  --os TAG        the server's operating system tag (default: what the server reports)\n"
    "  --friendly NAME the name this client shows on the server\n"
    "  --help          print this text\n";

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
    bool accountOption = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value and moves i past it, so the value is never
        // read as an option; a missing or empty next argument is an error.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = arg + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            options.mode = Mode::Help;
            return true;
        }
        if (arg == "--summary" || arg == "--set-account") {
            // Mode starts as Run, so a second --summary or --set-account, even a repeat of the
            // same one, is refused.
            if (options.mode != Mode::Run) {
                error = arg + " cannot be combined with another of --summary and --set-account";
                return false;
            }
            options.mode = arg == "--summary" ? Mode::Summary : Mode::SetAccount;
            // A profile that begins with "--" is refused, so "--set-account URL --os X" fails here
            // rather than storing --os as the profile.
            if (options.mode == Mode::SetAccount &&
                (i + 2 >= args.size() || args[i + 1].empty() || args[i + 2].empty() ||
                 args[i + 2].compare(0, 2, "--") == 0)) {
                error = "--set-account needs the server URL and the account name";
                return false;
            }
            if (options.mode == Mode::SetAccount) {
                options.url = args[++i];
                options.profile = args[++i];
            }
        } else if (arg == "--os") {
            if (!value(options.os))
                return false;
            accountOption = true;
        } else if (arg == "--friendly") {
            if (!value(options.friendly))
                return false;
            accountOption = true;
        } else {
            error = "unknown option: " + arg;
            return false;
        }
    }
    if (accountOption && options.mode != Mode::SetAccount) {
        error = "--os and --friendly go with --set-account";
        return false;
    }
    return true;
}

} // namespace Headless
