#pragma once

#include <string>

// What one update check found out.
struct UpdateCheckResult {
    enum Outcome {
        Newer,        // a newer version exists (the user was asked about it)
        NothingNewer, // the version file was read and names no newer version
        NoService,    // no update service is configured
        Failed        // the version file could not be fetched or read
    };
    Outcome outcome = Failed;
    std::string reason; // why it failed
};

// Asks the update service whether a newer client exists and, when one does, offers to open its
// download page. The version file is fetched over http or https; redirects are followed only to
// http or https addresses, a few times, and the reply is bounded in size and time like any other.
UpdateCheckResult runUpdateCheck();

// True when a newer version was found, whatever the user answered; false when none was found or
// the check failed.
bool checkForUpdate();

// The update service's address: the client configuration file's "updateservice" when it has
// one, otherwise the address the program was built with (empty: no service configured).
std::string updateServiceAddress();
