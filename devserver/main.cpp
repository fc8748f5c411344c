// quillo-devserver: the stand-in personal file server, run until SIGINT or SIGTERM.
#include "devserver/DevCommandLine.h"
#include "devserver/DevServer.h"

#include <Poco/Exception.h>

#include <csignal>
#include <iostream>
#include <pthread.h>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args) {
        // Help is checked before parsing, so it wins even when other arguments would not parse.
        if (arg == "--help" || arg == "-h") {
            std::cout << QuilloDev::DevCommandLine::usage();
            return 0;
        }
    }
    QuilloDev::DevServerOptions options;
    std::string error;
    if (!QuilloDev::DevCommandLine::parse(args, options, error)) {
        std::cerr << "quillo-devserver: " << error << "\n" << QuilloDev::DevCommandLine::usage();
        // Exit status 2 marks a usage error, and 1 marks a failure while starting or serving.
        return 2;
    }

    // Block the stop signals before any server thread exists, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed connection then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        QuilloDev::DevServer server(options);
        server.start();
        std::cout << "listening on " << server.baseUrl() << std::endl;
        int received = 0;
        // Blocks until SIGINT or SIGTERM arrives; server threads inherit the blocked mask, so the
        // signal is taken here.
        sigwait(&stopSignals, &received);
        server.stop();
    } catch (const Poco::Exception& e) {
        std::cerr << "quillo-devserver: " << e.displayText() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "quillo-devserver: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
