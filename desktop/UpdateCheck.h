#pragma once

#include <string>

// Asks the update service whether a newer client exists and, when one does, offers to open its
// download page. True when a newer version was found, whatever the user answered.
bool checkForUpdate();

// The update service's address: the client configuration file's "updateservice" when it has
// one, otherwise the address the program was built with (empty: no service configured).
std::string updateServiceAddress();
