#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace TestSupport {

// How a program is started for a whole-process test.
struct SpawnOptions {
    std::map<std::string, std::string> env; // set in (or replacing) the test's own environment
    std::string folder;                     // working folder; empty: the test's own
    std::string output;                     // file that takes standard output and error (appended)
    std::string input;                      // written to the program's standard input, then closed
    bool ownGroup = false; // a process group of its own, with the stop signals a terminal leaves it
};

// Forks and executes args[0] (a path). Throws when the process cannot be made.
inline pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!options.env.count(entry.substr(0, entry.find('='))))
            environment.push_back(entry);
    }
    for (const auto& entry : options.env)
        environment.push_back(entry.first + "=" + entry.second);
    int in[2];
    if (::pipe(in) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        if (options.ownGroup) {
            ::setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
        }
        ::dup2(in[0], 0);
        const int out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close(in[0]);
        ::close(in[1]);
        if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> argv, envp;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (options.ownGroup)
        ::setpgid(pid, pid);
    ::close(in[0]);
    bool written = options.input.empty() || ::write(in[1], options.input.data(), options.input.size()) >= 0;
    ::close(in[1]);
    if (!written)
        throw std::runtime_error("cannot write the program's input");
    return pid;
}

} // namespace TestSupport
