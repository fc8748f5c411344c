#pragma once

#include <functional>

namespace Quillo {
namespace Sync {

// Hands `call` from any thread to the toolkit's thread, which runs it from its event loop (a modal
// window's loop included); once the program has stopped such calls, it is dropped.
void callOnToolkitThread(std::function<void()> call);

// From now on nothing is handed to the toolkit's thread any more: the program is ending, and a
// thread that finishes late must not reach the toolkit while it goes.
void endToolkitThreadCalls();

} // namespace Sync
} // namespace Quillo
