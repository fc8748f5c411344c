// First sync of a new tree: a sync worker (as the runner starts it, with the account it would
// give) sends a generated tree (10 000 files of 0 to 8 KiB in 500 folders by default) to an
// in-process devserver that holds nothing yet, on a shortened schedule, from its start until every
// file is on the server. Beside it, in the same run and timed the same way (a whole process
// from its start to its end), `rsync -a` copies the same tree into an empty folder. Prints the
// time of both, the files on the server and the activity log's row count afterwards. The client
// runs in a child process, so that its CPU time is its own and not the server's.
//
//   first_sync_bench [--files N] [--folders M] [--rounds R]
#include "basekit/Util.h"
#include "devserver/DevServer.h"
#include "engine/FSWorker.h"
#include "store/FSSyncDB.h"
#include "tools/bench/BenchProcess.h"
#include "tools/bench/BenchTree.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Condition.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using QuilloBench::Clock;
using QuilloBench::secondsSince;

using QuilloBench::kProfile;
const char* const kClientId = "0b6a2c7e-1111-4a5b-9c3d-00000000f125";

std::string spread(std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%9.3f %s (%.3f to %.3f, %zu rounds)", values[values.size() / 2], unit,
                  values.front(), values.back(), values.size());
    return text;
}

// Regular files below a folder, by the directory entries' own type field.
long countFiles(const std::string& folder) {
    long files = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (entry->d_type == DT_DIR)
            files += countFiles(folder + "/" + entry->d_name);
        else if (entry->d_type == DT_REG)
            ++files;
    }
    ::closedir(dir);
    return files;
}

// The activity log's rows, read by the library from the client's file.
long activityRows(const std::string& dbFile) {
    sqlite3* db = nullptr;
    long rows = -1;
    if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* count = nullptr;
        if (sqlite3_prepare_v2(db, "select count(*) from ACTIVITY;", -1, &count, nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
}

// Wakes the waiting thread at every cycle that finds nothing to send, the moment to look whether
// the server holds the whole tree; counts the cycles and scans for the report.
class Progress : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        const std::string& text = message.getText();
        Poco::FastMutex::ScopedLock lock(m_mutex);
        if (text.compare(0, 20, "FS Need to Update : ") == 0) {
            ++m_cycles;
            const int count = std::atoi(text.c_str() + 20);
            m_sent += count;
            if (count == 0)
                ++m_idle;
        } else if (text.compare(0, 11, "FCA: Dirs: ") == 0) {
            ++m_scans;
        } else {
            return;
        }
        m_changed.broadcast();
    }
    // Waits for the next cycle with nothing to send after at least `records` were sent; false
    // after the deadline.
    bool waitForIdleCycle(long records, Clock::time_point deadline) {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        const long seen = m_idle;
        while (m_idle == seen || m_sent < records) {
            if (Clock::now() >= deadline)
                return false;
            m_changed.tryWait(m_mutex, 1000);
        }
        return true;
    }
    void figures(long& cycles, long& scans, long& sent) {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        cycles = m_cycles;
        scans = m_scans;
        sent = m_sent;
    }

private:
    Poco::FastMutex m_mutex;
    Poco::Condition m_changed;
    long m_cycles = 0;
    long m_scans = 0;
    long m_sent = 0;
    long m_idle = 0;
};

// The child: the worker's first sync of the tree; exits 0 once the server holds every file.
int runClient(const std::string& dir, const std::string& url, const std::string& serverFiles, long files) {
    Poco::AutoPtr<Progress> progress(new Progress);
    QuilloBench::traceWorkerTo(progress);
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db = QuilloBench::openDatabase(dir + "/data/syncclient.db");

    const Quillo::KeyValueMap account = QuilloBench::accountSettings(url, kClientId);
    Quillo::Sync::EngineTiming timing;
    timing.secondUs = 20000; // a 120-second interval lasts 2.4 s, the quick cycles at most 0.6 s
    bool complete = false;
    long onServer = 0;
    {
        Quillo::Sync::FSWorker worker(dir + "/sync", dir + "/data", db, timing);
        if (!worker.start(Quillo::KeyValueList{account}))
            throw std::runtime_error("the worker did not start");
        const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
        while (!complete && progress->waitForIdleCycle(files, deadline)) {
            onServer = countFiles(serverFiles);
            complete = onServer >= files;
        }
        worker.stop();
    }
    db->closeDB();
    long cycles = 0, scans = 0, sent = 0;
    progress->figures(cycles, scans, sent);
    std::printf("%ld %ld %ld %ld %d\n", onServer, cycles, scans, sent, complete ? 1 : 0);
    return complete ? 0 : 2;
}

using QuilloBench::ProcessTimes;
using QuilloBench::runProcess;

std::string ownExecutable() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw std::runtime_error("cannot find own executable");
    self[length] = '\0';
    return self;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 6 && std::strcmp(argv[1], "--client") == 0)
            return runClient(argv[2], argv[3], argv[4], std::atol(argv[5]));

        int files = 10000, folders = 500, rounds = 1;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--files")
                files = std::max(1, std::atoi(argv[i + 1]));
            else if (option == "--folders")
                folders = std::max(1, std::atoi(argv[i + 1]));
            else if (option == "--rounds")
                rounds = std::max(1, std::atoi(argv[i + 1]));
        }
        if (::system("rsync --version > /dev/null 2>&1") != 0)
            throw std::runtime_error("rsync is not installed (scripts/install-deps.sh installs it)");
        char pattern[] = "/tmp/quillo-first-sync-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        const std::string root = pattern;
        const std::string tree = root + "/tree";
        Poco::File(tree).createDirectories();
        QuilloBench::buildTree(tree, files, folders);
        std::printf("first_sync_bench: %d files in %d folders, %d rounds, shortened schedule (1 s = 20 ms)\n",
                    files, folders, rounds);
        const std::string self = ownExecutable();

        std::vector<double> syncTimes, syncCpu, rsyncTimes, rsyncCpu;
        long onServer = 0, activity = -1, cycles = 0, scans = 0, sent = 0;
        for (int round = 0; round < rounds; ++round) {
            // rsync: the same tree into an empty folder, as a whole process.
            const std::string copy = root + "/rsync-copy";
            const ProcessTimes copied = runProcess({"rsync", "-a", tree + "/", copy + "/"}, "/dev/null");
            rsyncTimes.push_back(copied.wall);
            rsyncCpu.push_back(copied.cpu);
            if (countFiles(copy) != files)
                throw std::runtime_error("rsync did not copy the whole tree");
            Poco::File(copy).remove(true);

            // The client: a new data folder and a server that holds nothing, with a copy of the
            // tree (made before the clock starts) as its sync folder.
            const std::string dir = root + "/client";
            Poco::File(dir + "/data").createDirectories();
            runProcess({"cp", "-a", tree, dir + "/sync"}, "/dev/null");
            const QuilloDev::DevServerOptions options = QuilloBench::serverOptions(root + "/server");
            {
                QuilloDev::DevServer server(options);
                server.start();
                std::fflush(stdout);
                const std::string output = root + "/client.txt";
                const ProcessTimes synced = runProcess({self, "--client", dir, server.baseUrl(),
                                                        server.filesRoot(kProfile), std::to_string(files)},
                                                       output);
                syncTimes.push_back(synced.wall);
                syncCpu.push_back(synced.cpu);
                FILE* in = std::fopen(output.c_str(), "r");
                int complete = 0;
                if (!in ||
                    std::fscanf(in, "%ld %ld %ld %ld %d", &onServer, &cycles, &scans, &sent, &complete) != 5)
                    throw std::runtime_error("no figures from the client");
                std::fclose(in);
                server.stop();
            }
            activity = activityRows(dir + "/data/syncclient.db");
            Poco::File(dir).remove(true);
            Poco::File(root + "/server").remove(true);
        }

        std::printf("%-58s %s\n", "first sync through the worker, whole process",
                    spread(syncTimes, "s").c_str());
        std::printf("%-58s %s\n", "rsync -a of the same tree, whole process",
                    spread(rsyncTimes, "s").c_str());
        std::vector<double> ratios;
        for (std::size_t i = 0; i < syncTimes.size(); ++i)
            ratios.push_back(syncTimes[i] / rsyncTimes[i]);
        std::printf("%-58s %s\n", "first sync / rsync -a", spread(ratios, "x").c_str());
        std::printf("%-58s %s\n", "CPU time: first sync (client process)", spread(syncCpu, "s").c_str());
        std::printf("%-58s %s\n", "CPU time: rsync -a", spread(rsyncCpu, "s").c_str());
        std::printf("%-58s %9ld (of %d)\n", "files on the server afterwards", onServer, files);
        std::printf("%-58s %9ld (goal <= 2000)\n", "activity log rows afterwards", activity);
        std::printf("%-58s %9ld cycles, %ld scans, %ld records sent\n", "last round", cycles, scans, sent);

        Poco::File(root).remove(true);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "first_sync_bench: %s\n", e.what());
        return 1;
    }
}
