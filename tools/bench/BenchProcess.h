#pragma once

// What the benchmarks share for timing a whole program and for the account of their in-process
// devserver.

#include "basekit/Util.h"
#include "connector/KeyValue.h"
#include "devserver/DevServer.h"
#include "store/FSSyncDB.h"

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/shared_ptr.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace QuilloBench {

typedef std::chrono::steady_clock Clock;

const char* const kProfile = "bench";
const char* const kPassword = "bench-password";

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The client's database at that path, opened as the runner opens it.
inline boost::shared_ptr<Quillo::Sync::FSSyncDB> openDatabase(const std::string& file) {
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db(new Quillo::Sync::FSSyncDB);
    if (!db->openDB(file, ""))
        throw std::runtime_error("cannot open " + file);
    return db;
}

// Every line of the sync worker and of its scans, trace level included, to `channel`.
inline void traceWorkerTo(Poco::Channel* channel) {
    for (const char* name : {"Sync", "FolderCacheActivity"}) {
        Poco::Logger::get(name).setChannel(channel);
        Poco::Logger::get(name).setLevel(Poco::Message::PRIO_TRACE);
    }
}

inline double cpuSeconds(const struct rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

// This program's own path, to start itself in another mode.
inline std::string ownExecutable() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find own executable");
    self[length] = '\0';
    return self;
}

// This process's resident memory now.
inline double residentMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6) / 1024.0;
    return -1;
}

struct ProcessTimes {
    double wall = 0;
    double cpu = 0;     // of all its threads
    double peakMiB = 0; // its largest resident size
};

inline ProcessTimes timesOf(const struct rusage& usage, Clock::time_point start) {
    ProcessTimes times;
    times.wall = secondsSince(start);
    times.cpu = cpuSeconds(usage);
    times.peakMiB = usage.ru_maxrss / 1024.0;
    return times;
}

inline pid_t spawnProcess(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Runs a program to its end, its standard output into a file; its wall and CPU time and peak memory.
inline ProcessTimes runProcess(const std::vector<std::string>& args, const std::string& output) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawnProcess(args, output);
    int status = 0;
    struct rusage usage;
    ::wait4(pid, &status, 0, &usage);
    const ProcessTimes times = timesOf(usage, start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return times;
}

// A server program run as a process of its own, from its start until stop(), which ends it with
// SIGTERM and gives its times: its CPU is then counted beside the client's.
class ServerProcess {
public:
    // `args` start the server, which prints `readyText` followed by its URL on one line.
    ServerProcess(const std::vector<std::string>& args, const std::string& output, const std::string& readyText)
        : m_start(Clock::now()), m_pid(spawnProcess(args, output)) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (m_url.empty()) {
            std::ifstream in(output);
            std::string line;
            while (std::getline(in, line)) {
                const std::string::size_type at = line.find(readyText);
                if (at != std::string::npos)
                    m_url = line.substr(at + readyText.size());
            }
            if (m_url.empty()) {
                if (Clock::now() > deadline) {
                    stop();
                    throw std::runtime_error(args[0] + " did not start");
                }
                ::usleep(20000);
            }
        }
    }
    ~ServerProcess() {
        if (m_pid > 0)
            stop();
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    const std::string& url() const { return m_url; }
    ProcessTimes stop() {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        struct rusage usage;
        ::wait4(m_pid, &status, 0, &usage);
        m_pid = -1;
        return timesOf(usage, m_start);
    }

private:
    Clock::time_point m_start;
    pid_t m_pid;
    std::string m_url;
};

// The devserver program with the benchmarks' one account, its storage in `storage`, on a free
// port of 127.0.0.1.
inline std::vector<std::string> serverCommand(const std::string& program, const std::string& storage) {
    return {program, "--storage", storage, "--account", std::string(kProfile) + ":" + kPassword};
}

// A devserver with the benchmarks' one account, its storage in `storage`.
inline QuilloDev::DevServerOptions serverOptions(const std::string& storage) {
    QuilloDev::DevServerOptions options;
    options.storage = storage;
    QuilloDev::DevAccount account;
    account.profile = kProfile;
    account.password = kPassword;
    options.accounts.push_back(account);
    options.mainProfile = kProfile;
    return options;
}

// The account settings a worker is started with, for that account on the server at `url`.
inline Quillo::KeyValueMap accountSettings(const std::string& url, const std::string& clientId) {
    Quillo::KeyValueMap account(new std::map<std::string, std::string>);
    (*account)["url"] = url;
    (*account)["profile"] = kProfile;
    (*account)["password"] = kPassword;
    (*account)["sha1password"] = Quillo::Util::getSHA1Hash(kPassword);
    (*account)["hostname"] = clientId;
    (*account)["friendlyname"] = "bench";
    (*account)["os"] = "QUILLO_LINUX";
    return account;
}

} // namespace QuilloBench
