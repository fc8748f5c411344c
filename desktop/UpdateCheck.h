#pragma once

#include <functional>
#include <string>

// What one update check found out.
struct UpdateCheckResult {
    enum Outcome {
        Newer,        // a newer version exists (the user is asked about it)
        NothingNewer, // the version file names a usable version no newer than this one
        NoService,    // no update service is configured
        Failed        // the version file could not be fetched, or names no usable version
    };
    Outcome outcome = Failed;
    std::string reason; // why it failed
    std::string page;   // the newer version's download page, as published
};

// Asks the update service what it publishes and compares that with this version; shows nothing and
// may run on any thread. The version file is fetched over http or https; redirects are followed
// only to http or https addresses, a few times, and the whole check, redirects included, has one
// deadline. The reply is bounded in size like any other.
UpdateCheckResult readPublishedVersion();

// For a newer version found: asks whether to open its download page, and opens it on Yes.
void offerUpdate(const UpdateCheckResult& found);

// Both of the above in turn, on the calling thread.
UpdateCheckResult runUpdateCheck();

// True when a newer version was found, whatever the user answered; false when none was found or
// the check failed.
bool checkForUpdate();

// The check with its request on a thread of its own, so that the tray goes on meanwhile. `done` is
// called on the toolkit's thread once the question about a newer version, if any, is answered.
// False, and nothing is done, when a check is running already.
bool startUpdateCheck(std::function<void(const UpdateCheckResult&)> done);

// True from startUpdateCheck until its `done` has returned.
bool updateCheckRunning();

// At the program's end: ends the request of a check that is still under way (the desktop's
// requests are cancelled for good) and waits until its thread has ended.
void awaitUpdateCheck();

// The update service's address: the client configuration file's "updateservice" when it has
// one, otherwise the address the program was built with (empty: no service configured).
std::string updateServiceAddress();
