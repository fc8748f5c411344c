#include "desktop/ToolkitThread.h"

#include <wx/app.h>

#include <mutex>

namespace Quillo {
namespace Sync {

namespace {

// Never destroyed: a detached thread may still hand something over while the process ends.
std::mutex& callsMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

bool gCallsEnded = false;

} // namespace

void callOnToolkitThread(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(callsMutex());
    if (!gCallsEnded && wxTheApp)
        wxTheApp->CallAfter(std::move(call));
}

void endToolkitThreadCalls() {
    std::lock_guard<std::mutex> lock(callsMutex());
    gCallsEnded = true;
}

} // namespace Sync
} // namespace Quillo
