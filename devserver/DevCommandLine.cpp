/*
 * Turns the devserver's argument list into DevServerOptions. parse walks the arguments once,
 * setting a field for each option and collecting accounts from --account, --guest and
 * --accounts-file in the order given, then checks the options that must be present or go together.
 * parseAccount splits one account entry and serves both the options and the accounts file, each of
 * which puts its own context in front of the error it returns. usage gives the text to show beside
 * such an error.
 */
#include "devserver/DevCommandLine.h"

#include <Poco/NumberParser.h>

#include <fstream>

namespace QuilloDev {

// Each option listed here has a branch in parse; one added there belongs here too.
std::string DevCommandLine::usage() {
    return "usage: quillo-devserver --storage DIR --account PROFILE:PASSWORD[:QUESTION:ANSWER] [options]\n"
           "  --port N               port to listen on (default: a free one)\n"
           "  --host ADDRESS         address to bind (default 127.0.0.1)\n"
           "  --account SPEC         an account (repeatable)\n"
           "  --guest PROFILE:PASSWORD  a guest account (repeatable)\n"
           "  --accounts-file FILE   accounts, one PROFILE:PASSWORD[:QUESTION:ANSWER] a line\n"
           "  --main-profile NAME    the server's main profile (default: the first account)\n"
           "  --os TAG               operating system reported by the server (default QUILLO_LINUX)\n"
           "  --cert FILE --key FILE serve HTTPS with this certificate and key\n"
           "  --lock-lapse SECONDS   how long a sync lock lasts without a refresh (default 180)\n"
           "  --quota BYTES          sync quota of every account (default: none)\n"
           "  --lan-redirect URL     answer \"/\" with a redirect to this local address\n"
           "  --update-version V     version published in the update file\n"
           "  --update-url URL       download page published in the update file\n"
           "  --no-sync-plugin       do not offer the sync application\n"
           "  --enable-faults        enable the test controls under /devserver/\n"
           "  --disk-limit BYTES     with --enable-faults: uploads fail as on a full disk once the\n"
           "                         synced and staged files of all accounts would pass BYTES\n"
           "  --log-requests         one line per request on stderr\n";
}

// No message here may quote the entry: it holds the password.
bool DevCommandLine::parseAccount(const std::string& entry, bool guest, DevAccount& account,
                                  std::string& error) {
    // Reset first, so nothing from an account parsed earlier into the same object survives, even
    // when this entry is refused.
    account = DevAccount();
    account.guest = guest;
    const std::size_t first = entry.find(':');
    // An entry with no colon, or one that starts with it (an empty profile), is refused.
    if (first == std::string::npos || first == 0) {
        error = "an account must be PROFILE:PASSWORD";
        return false;
    }
    account.profile = entry.substr(0, first);
    const std::string rest = entry.substr(first + 1);
    // The password runs to the next colon, so it can hold none; with no further colon it takes the
    // rest, as substr with npos does.
    const std::size_t second = rest.find(':');
    account.password = rest.substr(0, second);
    if (account.password.empty()) {
        error = "the account " + account.profile + " has an empty password";
        return false;
    }
    // A third field starts the secret question. For example, "ann:pw:Pet?:cat:dog" gives the
    // question "Pet?" and the answer "cat:dog". "ann:pw:" and "ann:pw::x" are refused, since the
    // question has no colon after it or is empty, while "ann:pw:Pet?:" is taken with an empty
    // answer.
    if (second != std::string::npos) {
        if (guest) {
            error = "a guest account has no secret question: " + account.profile;
            return false;
        }
        const std::string qa = rest.substr(second + 1);
        const std::size_t third = qa.find(':');
        if (third == std::string::npos || third == 0) {
            error = "a secret question needs an answer: " + account.profile;
            return false;
        }
        account.question = qa.substr(0, third);
        account.answer = qa.substr(third + 1);
    }
    return true;
}

bool DevCommandLine::parse(const std::vector<std::string>& args, DevServerOptions& o, std::string& error) {
    // Shared by the numeric options: a value that is not a whole 64-bit number sets the error and
    // makes parse return false. Each option does its own range check after this.
    auto number = [&error](const std::string& name, const std::string& text, Poco::Int64& value) {
        if (Poco::NumberParser::tryParse64(text, value))
            return true;
        error = name + " needs a number: " + text;
        return false;
    };
    // The three flags take no value and are matched before the value check, so they may also come
    // last.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--enable-faults") {
            o.enableFaults = true;
            continue;
        }
        if (arg == "--no-sync-plugin") {
            o.syncPlugin = false;
            continue;
        }
        if (arg == "--log-requests") {
            o.logRequests = true;
            continue;
        }
        // Every other argument needs a following value. At the end of the list, an argument
        // starting with "--" counts as an option missing its value, and anything else as a stray
        // word.
        if (i + 1 >= args.size()) {
            error = arg.compare(0, 2, "--") == 0 ? arg + " needs a value" : "unknown argument: " + arg;
            return false;
        }
        // The value is consumed here, so the loop's ++i moves on to the next option. A value that
        // looks like an option, as in "--host --port", is still taken as the value.
        const std::string& value = args[++i];
        Poco::Int64 n = 0;
        if (arg == "--port") {
            if (!number(arg, value, n))
                return false;
            // Zero is accepted along with 1 to 65535.
            if (n < 0 || n > 65535) {
                error = "bad port: " + value;
                return false;
            }
            o.port = static_cast<unsigned short>(n);
        } else if (arg == "--host") {
            o.host = value;
        } else if (arg == "--storage") {
            o.storage = value;
        } else if (arg == "--account" || arg == "--guest") {
            DevAccount account;
            if (!parseAccount(value, arg == "--guest", account, error)) {
                // parseAccount's message gets the option's name in front, e.g. "--guest: a guest
                // account has no secret question: bob".
                error = arg + ": " + error;
                return false;
            }
            o.accounts.push_back(account);
        } else if (arg == "--accounts-file") {
            std::ifstream file(value);
            if (!file) {
                error = "cannot read " + value;
                return false;
            }
            std::string line;
            // Counts every line read, skipped ones included, so the error names the line as an
            // editor shows it.
            int number = 0;
            while (std::getline(file, line)) {
                ++number;
                // A trailing carriage return is dropped so that files with CRLF line endings parse
                // the same way; blank lines and lines starting with "#" are skipped.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.empty() || line[0] == '#')
                    continue;
                DevAccount account;
                if (!parseAccount(line, false, account, error)) {
                    error = value + " line " + std::to_string(number) + ": " + error;
                    return false;
                }
                o.accounts.push_back(account);
            }
        } else if (arg == "--main-profile") {
            o.mainProfile = value;
        } else if (arg == "--os") {
            o.osTag = value;
        } else if (arg == "--cert") {
            o.certFile = value;
        } else if (arg == "--key") {
            o.keyFile = value;
        } else if (arg == "--lock-lapse") {
            if (!number(arg, value, n))
                return false;
            o.lockLapseSeconds = static_cast<int>(n);
        } else if (arg == "--quota") {
            if (!number(arg, value, n))
                return false;
            o.quotaBytes = n;
        } else if (arg == "--disk-limit") {
            if (!number(arg, value, n))
                return false;
            if (n < 0) {
                error = "bad disk limit: " + value;
                return false;
            }
            o.diskLimitBytes = n;
        } else if (arg == "--lan-redirect") {
            o.lanRedirect = value;
        } else if (arg == "--update-version") {
            o.updateVersion = value;
        } else if (arg == "--update-url") {
            o.updateUrl = value;
        } else {
            error = "unknown option: " + arg;
            return false;
        }
    }
    // Checked only after all arguments are read, so the order of options does not matter. For
    // single-valued options, a later one replaces an earlier one.
    if (o.storage.empty()) {
        error = "--storage is required";
        return false;
    }
    if (o.accounts.empty()) {
        error = "at least one account is required";
        return false;
    }
    if (o.certFile.empty() != o.keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    return true;
}

} // namespace QuilloDev
