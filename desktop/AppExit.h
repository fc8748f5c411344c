#pragma once

namespace Quillo {
namespace Sync {

// Ends the program as the tray's Exit does, from whatever state it is in. Both the Exit entry and
// SIGTERM lead here, and nowhere else. Every modal loop that is running (a message box, the
// activity viewer, the directory chooser) is ended first and answers as if cancelled; the set-up
// dialog is closed only once all of them have returned, since it is the parent of some of them
// and destroying a window inside its own modal loop corrupts the loop. While the program ends,
// a modal window that is asked for is answered at once, without being shown.
void requestAppExit();

// Makes SIGTERM (a desktop session's log-out) lead to requestAppExit. The toolkit calls the
// handler from its event loop, a modal window's loop included, not from the signal itself.
void installTerminateHandler();

// How many modal loops of the toolkit are running at this moment.
int runningModalLoops();

} // namespace Sync
} // namespace Quillo
