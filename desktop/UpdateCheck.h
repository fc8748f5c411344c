#pragma once

// Asks the update service whether a newer client exists and, when one does, offers to open its
// download page. True when a newer version was found, whatever the user answered.
bool checkForUpdate();
