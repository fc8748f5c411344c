// First sync of a new tree: a sync worker (as the runner starts it, with the account it would
// give) sends a generated tree (10 000 files of 0 to 8 KiB in 500 folders by default) to a
// quillo-devserver process that holds nothing yet, over HTTP on 127.0.0.1, on a shortened schedule,
// from its start until every file is on the server. Beside it, in the same run and timed the same
// way (a whole process from its start to its end), `rsync -a` copies the same tree into an empty
// folder. The client runs in a child process of its own, so that its CPU time and peak memory are
// its own; the server's CPU time is counted beside it. Prints the times, the client's peak and
// idle memory, the rate at which records went out in each fifth of the sync (a rate that falls
// as the database grows shows work that grows with it), the files on the server and the activity
// log's row count afterwards.
//
//   first_sync_bench [--files N] [--folders M] [--rounds R]
#include "basekit/Util.h"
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

#include <fstream>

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
using QuilloBench::residentMiB;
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
// the server holds the whole tree; counts the cycles and scans, and notes when each cycle's
// records were due to go out, for the rate of each part of the sync.
class Progress : public Poco::Channel {
public:
    Progress() : m_start(Clock::now()) {}
    void log(const Poco::Message& message) override {
        const std::string& text = message.getText();
        Poco::FastMutex::ScopedLock lock(m_mutex);
        if (text.compare(0, 20, "FS Need to Update : ") == 0) {
            ++m_cycles;
            const int count = std::atoi(text.c_str() + 20);
            m_sent += count;
            if (count == 0)
                ++m_idle;
            else
                m_steps.emplace_back(secondsSince(m_start), m_sent);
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
    // (seconds since the start, records due so far) at each cycle that had records to send.
    std::vector<std::pair<double, long>> steps() {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_steps;
    }

private:
    Poco::FastMutex m_mutex;
    Poco::Condition m_changed;
    const Clock::time_point m_start;
    long m_cycles = 0;
    long m_scans = 0;
    long m_sent = 0;
    long m_idle = 0;
    std::vector<std::pair<double, long>> m_steps;
};

const int kParts = 5;

// The records per second of each fifth of the records, from the cycles' steps: the time of a
// fifth runs from the cycle that crossed its start to the one that crossed its end.
std::vector<double> ratesByPart(const std::vector<std::pair<double, long>>& steps, long total) {
    std::vector<double> rates;
    double from = 0;
    long fromCount = 0;
    std::size_t next = 0;
    for (int part = 1; part <= kParts; ++part) {
        const long goal = total * part / kParts;
        while (next < steps.size() && steps[next].second < goal)
            ++next;
        if (next == steps.size())
            break;
        const double to = steps[next].first;
        rates.push_back(to > from ? (steps[next].second - fromCount) / (to - from) : 0);
        from = to;
        fromCount = steps[next].second;
    }
    return rates;
}

// The child: the worker's first sync of the tree; exits 0 once the server holds every file.
// Prints on its first line the files on the server, cycles, scans, records sent, whether it is
// complete and its resident memory once idle; on the second the records per second of each fifth.
int runClient(const std::string& dir, const std::string& url, const std::string& serverFiles, long files) {
    Poco::AutoPtr<Progress> progress(new Progress);
    QuilloBench::traceWorkerTo(progress);
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db = QuilloBench::openDatabase(dir + "/data/syncclient.db");

    const Quillo::KeyValueMap account = QuilloBench::accountSettings(url, kClientId);
    Quillo::Sync::EngineTiming timing;
    timing.secondUs = 20000; // a 120-second interval lasts 2.4 s, the quick cycles at most 0.6 s
    bool complete = false;
    long onServer = 0;
    double idleMiB = 0;
    {
        Quillo::Sync::FSWorker worker(dir + "/sync", dir + "/data", db, timing);
        if (!worker.start(Quillo::KeyValueList{account}))
            throw std::runtime_error("the worker did not start");
        const Clock::time_point deadline = Clock::now() + std::chrono::hours(1);
        while (!complete && progress->waitForIdleCycle(files, deadline)) {
            onServer = countFiles(serverFiles);
            complete = onServer >= files;
        }
        // The cycle with nothing to send has ended: the client as it stays once synced.
        idleMiB = residentMiB();
        worker.stop();
    }
    db->closeDB();
    long cycles = 0, scans = 0, sent = 0;
    progress->figures(cycles, scans, sent);
    std::printf("%ld %ld %ld %ld %d %.1f\n", onServer, cycles, scans, sent, complete ? 1 : 0, idleMiB);
    for (double rate : ratesByPart(progress->steps(), sent))
        std::printf("%.1f ", rate);
    std::printf("\n");
    return complete ? 0 : 2;
}

using QuilloBench::ownExecutable;
using QuilloBench::ProcessTimes;
using QuilloBench::runProcess;

struct ClientFigures {
    long onServer = 0, cycles = 0, scans = 0, sent = 0;
    int complete = 0;
    double idleMiB = 0;
    std::vector<double> rates;
};

ClientFigures readClientFigures(const std::string& output) {
    ClientFigures figures;
    std::ifstream in(output);
    std::string line;
    if (!std::getline(in, line) ||
        std::sscanf(line.c_str(), "%ld %ld %ld %ld %d %lf", &figures.onServer, &figures.cycles, &figures.scans,
                    &figures.sent, &figures.complete, &figures.idleMiB) != 6)
        throw std::runtime_error("no figures from the client");
    double rate = 0;
    while (in >> rate)
        figures.rates.push_back(rate);
    return figures;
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
        std::printf("first_sync_bench: %d files in %d folders, %d rounds, shortened schedule (1 s = 20 ms), "
                    "server %s as a process\n",
                    files, folders, rounds, QUILLO_DEVSERVER_BIN);
        const std::string self = ownExecutable();

        std::vector<double> syncTimes, syncCpu, serverCpu, bothCpu, syncPeak, idle, rsyncTimes, rsyncCpu;
        std::vector<std::vector<double>> rates(kParts);
        ClientFigures last;
        long activity = -1;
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
            const std::string storage = root + "/server";
            QuilloBench::ServerProcess server(QuilloBench::serverCommand(QUILLO_DEVSERVER_BIN, storage),
                                              root + "/server.txt", "listening on ");
            const std::string output = root + "/client.txt";
            const ProcessTimes synced =
                runProcess({self, "--client", dir, server.url(), storage + "/" + kProfile + "/files",
                            std::to_string(files)},
                           output);
            const ProcessTimes served = server.stop();
            syncTimes.push_back(synced.wall);
            syncCpu.push_back(synced.cpu);
            serverCpu.push_back(served.cpu);
            bothCpu.push_back(synced.cpu + served.cpu);
            syncPeak.push_back(synced.peakMiB);
            last = readClientFigures(output);
            idle.push_back(last.idleMiB);
            for (std::size_t part = 0; part < last.rates.size() && part < rates.size(); ++part)
                rates[part].push_back(last.rates[part]);
            activity = activityRows(dir + "/data/syncclient.db");
            Poco::File(dir).remove(true);
            Poco::File(storage).remove(true);
        }

        std::printf("%-58s %s\n", "first sync through the worker, whole process",
                    spread(syncTimes, "s").c_str());
        std::printf("%-58s %s\n", "rsync -a of the same tree, whole process", spread(rsyncTimes, "s").c_str());
        std::vector<double> ratios;
        for (std::size_t i = 0; i < syncTimes.size(); ++i)
            ratios.push_back(syncTimes[i] / rsyncTimes[i]);
        std::printf("%-58s %s\n", "first sync / rsync -a", spread(ratios, "x").c_str());
        std::printf("%-58s %s\n", "CPU time: first sync (client process)", spread(syncCpu, "s").c_str());
        std::printf("%-58s %s\n", "CPU time: the server process", spread(serverCpu, "s").c_str());
        std::printf("%-58s %s\n", "CPU time: client and server", spread(bothCpu, "s").c_str());
        std::printf("%-58s %s\n", "CPU time: rsync -a", spread(rsyncCpu, "s").c_str());
        std::printf("%-58s %s\n", "client peak resident during the sync", spread(syncPeak, "MiB").c_str());
        std::printf("%-58s %s\n", "client resident once synced and idle (reference)", spread(idle, "MiB").c_str());
        for (int part = 0; part < kParts; ++part) {
            if (rates[part].empty())
                continue;
            char label[64];
            std::snprintf(label, sizeof label, "records sent per second, part %d of %d", part + 1, kParts);
            std::printf("%-58s %s\n", label, spread(rates[part], "/s").c_str());
        }
        std::printf("%-58s %9ld (of %d)\n", "files on the server afterwards", last.onServer, files);
        std::printf("%-58s %9ld (goal <= 2000)\n", "activity log rows afterwards", activity);
        std::printf("%-58s %9ld cycles, %ld scans, %ld records sent\n", "last round", last.cycles, last.scans,
                    last.sent);

        Poco::File(root).remove(true);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "first_sync_bench: %s\n", e.what());
        return 1;
    }
}
