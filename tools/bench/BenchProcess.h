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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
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

struct ProcessTimes {
    double wall = 0;
    double cpu = 0; // of all its threads
};

// Runs a program to its end, its standard output into a file; its wall and CPU time.
inline ProcessTimes runProcess(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProcessTimes times;
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    struct rusage usage;
    ::wait4(pid, &status, 0, &usage);
    times.wall = secondsSince(start);
    times.cpu = cpuSeconds(usage);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
    return times;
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
