#include "desktop/UpdateCheck.h"

// Placeholder until the update check lands.
bool checkForUpdate() {
    return false;
}
