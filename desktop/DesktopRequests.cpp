#include "desktop/DesktopRequests.h"

#include "connector/RequestGuard.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace Quillo {
namespace Sync {

namespace {

Quillo::ConnectorLimits gLimits;

// The signal handler may only write to a pipe; a thread of its own reads it and cancels.
int gTerminatePipe[2] = {-1, -1};
struct sigaction gEarlierHandler;

void onTerminate(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    const char byte = 1;
    if (::write(gTerminatePipe[1], &byte, 1) < 0) {
        // Nothing to do about it inside a signal handler; the earlier handler still runs.
    }
    errno = saved;
    if (gEarlierHandler.sa_flags & SA_SIGINFO) {
        gEarlierHandler.sa_sigaction(signal, info, context);
    } else if (gEarlierHandler.sa_handler == SIG_DFL) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    } else if (gEarlierHandler.sa_handler != SIG_IGN) {
        gEarlierHandler.sa_handler(signal);
    }
}

void watchTerminatePipe() {
    char byte = 0;
    while (::read(gTerminatePipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    desktopRequestCanceller()->cancel();
}

} // namespace

const std::shared_ptr<Quillo::RequestCanceller>& desktopRequestCanceller() {
    // No grace: once the program is told to end, no request of the desktop's is worth waiting for.
    static const std::shared_ptr<Quillo::RequestCanceller> canceller =
        std::make_shared<Quillo::RequestCanceller>(0);
    return canceller;
}

const Quillo::ConnectorLimits& desktopRequestLimits() {
    return gLimits;
}

void setDesktopRequestLimits(const Quillo::ConnectorLimits& limits) {
    gLimits = limits;
}

void cancelDesktopRequestsOnTerminate() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(gTerminatePipe, O_CLOEXEC) != 0)
            return;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = onTerminate;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGTERM, &action, &gEarlierHandler) != 0)
            return;
        // It waits for the one signal for the rest of the process's life.
        std::thread(watchTerminatePipe).detach();
    });
}

} // namespace Sync
} // namespace Quillo
