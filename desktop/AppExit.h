#pragma once

namespace Quillo {
namespace Sync {

// Ends the program as the tray's Exit does, from whatever state it is in. The Exit entry and the
// stop signals lead here, and nowhere else. Every modal loop that is running (a message box, the
// activity viewer, the directory chooser) is ended first and answers as if cancelled; the set-up
// dialog is closed only once all of them have returned, since it is the parent of some of them
// and destroying a window inside its own modal loop corrupts the loop. While the program ends, a
// modal window that is asked for is answered at once, without being shown.
void requestAppExit();

// Takes SIGINT, SIGTERM and SIGHUP (an interrupt at the terminal, a session's log-out, a closed
// terminal) from here on; called first thing in the program. Until routeExitSignalsToApp() a stop
// signal ends the process at once with status 0: nothing has been started that needs stopping,
// whatever start-up waits on. A signal that the program was started with ignored (nohup, a
// background job) stays ignored, except SIGTERM.
void installExitSignals();

// From here on a stop signal ends the program in order: the desktop's requests in progress end at
// once (they may block the toolkit's thread), then requestAppExit runs on the toolkit's thread,
// from its main loop or from a modal window's. Called by start-up before syncing can start.
void routeExitSignalsToApp();

// From here on a stop signal does nothing more: the program is ending in order already.
void exitSignalsDone();

// How many modal loops of the toolkit are running at this moment.
int runningModalLoops();

} // namespace Sync
} // namespace Quillo
