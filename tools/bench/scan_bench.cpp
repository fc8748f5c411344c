// Folder scan benchmark: builds a tree (100 000 files of 0 to 8 KiB in 5 000 folders by default),
// lets a series of scans record it, then times full scans of the unchanged tree beside
// `find TREE -printf '%s %T@\n'` and beside walk_probe (a C walk doing the status query and the
// write probe per file that the scan must do) over the same tree in the same run, in alternating
// rounds, and reports the scan's peak memory. `rclone lsl` joins when it is installed. Each timed
// scan runs in a child process of its own (start-up, database open and exit included), timed
// from its start to its end like the references; the scan's own part inside it is reported
// beside. --rounds 0 stops after the recording scans (the first scan of a new tree). --growth
// records a new tree of N files and one of 3N (3M folders) and prints how the first scan's time
// grows beside how the work its batches force grows: every batch-limited scan looks again at the
// files recorded by the scans before it, so the series looks at about N^2 / 2000 files.
//
//   scan_bench [--files N] [--folders M] [--rounds R] [--dir PATH] [--growth]
#include "engine/FolderCacheActivity.h"
#include "engine/SyncFolderMarker.h"
#include "store/FSSyncDB.h"
#include "tools/bench/BenchProcess.h"
#include "tools/bench/BenchTree.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

using Quillo::Sync::EngineTiming;
using Quillo::Sync::FolderCacheActivity;
using Quillo::Sync::FSSyncDB;
using QuilloBench::buildTree;

namespace {

using QuilloBench::Clock;
using QuilloBench::secondsSince;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "median s (min to max, N rounds)"; for ratios without the unit.
std::string spread(std::vector<double> values, const char* unit = "s") {
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.3f %s (%.3f to %.3f, %zu rounds)", values[values.size() / 2], unit,
                  values.front(), values.back(), values.size());
    return text;
}

// Round by round, so that load from elsewhere hits both sides of each ratio alike.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> out;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        out.push_back(ours[i] / reference[i]);
    return out;
}

EngineTiming noPause() {
    EngineTiming timing;
    timing.secondUs = 0; // the scan's pause before the walk is not what is measured
    return timing;
}

// One scan; returns whether it stopped at its batch limit.
bool scanOnce(const std::string& sync, const boost::shared_ptr<FSSyncDB>& db, int& changes) {
    FolderCacheActivity scan(sync, db, "bench-client", "bench", "QUILLO_LINUX", noPause());
    scan.activity().start();
    scan.activity().wait();
    changes = scan.changeCount;
    return scan.isLimitReached();
}

using QuilloBench::cpuSeconds;

// Runs a program to its end; its wall time, and its CPU time (all threads) into `cpu` when given.
double runProcess(const std::vector<std::string>& args, const char* outputFile, double* cpu = nullptr) {
    const QuilloBench::ProcessTimes times = QuilloBench::runProcess(args, outputFile);
    if (cpu)
        *cpu = times.cpu;
    return times.wall;
}

// Notes when the scan's progress lines arrive, to split its time into phases. The store loads on
// a thread of its own beside the walk, so the marks are kept by name.
class PhaseClock : public Poco::Channel {
public:
    enum Mark { LoadStart, LoadEnd, WalkEnd, ScanEnd, MarkCount };

    void log(const Poco::Message& message) override {
        static const char* const kTexts[MarkCount] = {"FCA: Starting to load from DB",
                                                      "FCA: DB Store Load complete",
                                                      "FCA: Folder List Loaded", "FCA: Dirs: "};
        const std::string& text = message.getText();
        for (int mark = 0; mark < MarkCount; ++mark)
            if (text.compare(0, std::strlen(kTexts[mark]), kTexts[mark]) == 0) {
                Poco::FastMutex::ScopedLock lock(m_mutex);
                m_at[mark] = Clock::now();
            }
    }
    double between(Mark from, Mark to) const {
        return std::chrono::duration<double>(m_at[to] - m_at[from]).count();
    }
    // The part after both the load and the walk: the per-folder pass and the save.
    double afterBoth() const {
        return std::chrono::duration<double>(m_at[ScanEnd] - std::max(m_at[LoadEnd], m_at[WalkEnd])).count();
    }

private:
    Poco::FastMutex m_mutex;
    Clock::time_point m_at[MarkCount];
};

// The child's part: one timed scan of the recorded tree; its time, peak, changes and the phases
// (load, walk, per-folder pass with save) on stdout.
int measure(const std::string& sync, const std::string& dbFile) {
    Poco::AutoPtr<PhaseClock> phases(new PhaseClock);
    Poco::Logger& scanLog = Poco::Logger::get("FolderCacheActivity");
    scanLog.setChannel(phases);
    scanLog.setLevel(Poco::Message::PRIO_TRACE);
    boost::shared_ptr<FSSyncDB> db = QuilloBench::openDatabase(dbFile);
    struct rusage before;
    ::getrusage(RUSAGE_SELF, &before);
    const Clock::time_point start = Clock::now();
    int changes = 0;
    scanOnce(sync, db, changes);
    const double elapsed = secondsSince(start);
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.6f %ld %d %.6f %.6f %.6f %.6f\n", elapsed, usage.ru_maxrss, changes,
                phases->between(PhaseClock::LoadStart, PhaseClock::LoadEnd),
                phases->between(PhaseClock::LoadStart, PhaseClock::WalkEnd), phases->afterBoth(),
                cpuSeconds(usage) - cpuSeconds(before));
    return 0;
}

// The series of scans that records a new tree, each stopping at its batch limit.
struct Recording {
    int scans = 0;
    int recorded = 0;
    double seconds = 0;
    // Records each scan found recorded by the scans before it, summed, plus the records written:
    // what the series had to look at.
    double lookedAt = 0;
};

Recording recordTree(const std::string& sync, const std::string& dbFile) {
    Recording result;
    const Clock::time_point start = Clock::now();
    boost::shared_ptr<FSSyncDB> db = QuilloBench::openDatabase(dbFile);
    int changes = 0;
    bool more = true;
    while (more) {
        more = scanOnce(sync, db, changes);
        result.lookedAt += result.recorded + changes;
        result.recorded += changes;
        ++result.scans;
    }
    db->closeDB();
    result.seconds = secondsSince(start);
    return result;
}

void printRecording(const Recording& recording) {
    std::printf("recording: %d scans wrote %d records in %.2f s; they looked at %.0f recorded or new files, "
                "%.2f us each\n",
                recording.scans, recording.recorded, recording.seconds, recording.lookedAt,
                recording.seconds / recording.lookedAt * 1e6);
}

// A new tree in a folder of its own, marked as the worker marks it before its first scan.
std::string newTree(const std::string& dir, int files, int folders) {
    const std::string sync = dir + "/sync";
    Poco::File(sync).createDirectories();
    const Clock::time_point start = Clock::now();
    buildTree(sync, files, folders);
    // Without the marker a scan records nothing.
    if (!Quillo::Sync::SyncFolderMarker::write(sync))
        throw std::runtime_error("cannot mark " + sync);
    std::printf("tree: %d files in %d folders, built in %.2f s\n", files, folders, secondsSince(start));
    return sync;
}

std::string temporaryDir() {
    char pattern[] = "/tmp/quillo-scan-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The first scan of N and of 3N files: the exponent of its time beside the exponent of the files
// its batches make it look at.
int growth(int files, int folders) {
    Recording small, large;
    for (int factor : {1, 3}) {
        const std::string dir = temporaryDir();
        const std::string sync = newTree(dir, files * factor, folders * factor);
        const Recording recording = recordTree(sync, dir + "/syncclient.db");
        printRecording(recording);
        (factor == 1 ? small : large) = recording;
        Poco::File(dir).remove(true);
    }
    const double timeExponent = std::log(large.seconds / small.seconds) / std::log(3.0);
    const double workExponent = std::log(large.lookedAt / small.lookedAt) / std::log(3.0);
    std::printf("first scan, %d to %d files: time grows with exponent %.2f; the files its batches make it look "
                "at grow with exponent %.2f (goal: the time no faster, %.2f / %.2f = %.2f)\n",
                files, files * 3, timeExponent, workExponent, timeExponent, workExponent,
                timeExponent / workExponent);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::strcmp(argv[1], "--measure") == 0)
            return measure(argv[2], argv[3]);

        int files = 100000, folders = 5000, rounds = 5;
        std::string dir;
        bool growthOnly = false;
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--growth") {
                growthOnly = true;
                continue;
            }
            if (i + 1 >= argc)
                break;
            if (option == "--files")
                files = std::atoi(argv[i + 1]);
            else if (option == "--folders")
                folders = std::atoi(argv[i + 1]);
            else if (option == "--rounds")
                rounds = std::max(0, std::atoi(argv[i + 1]));
            else if (option == "--dir")
                dir = argv[i + 1];
            ++i;
        }
        if (growthOnly)
            return growth(files, folders);
        bool removeDir = false;
        if (dir.empty()) {
            dir = temporaryDir();
            removeDir = true;
        }
        const std::string sync = newTree(dir, files, folders);
        const std::string dbFile = dir + "/syncclient.db";
        printRecording(recordTree(sync, dbFile));
        if (rounds == 0) {
            if (removeDir)
                Poco::File(dir).remove(true);
            return 0;
        }

        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            throw std::runtime_error("cannot find own executable");
        self[length] = '\0';
        const std::string output = dir + "/measure.txt";

        runProcess({"find", sync, "-printf", "%s %T@\\n"}, "/dev/null"); // warm the cache
        // walk_probe is built beside this program.
        const std::string selfPath(self);
        const std::string walkProbe = selfPath.substr(0, selfPath.rfind('/') + 1) + "walk_probe";
        const bool haveRclone = ::system("rclone version > /dev/null 2>&1") == 0;
        std::vector<double> findTimes, probeTimes, rcloneTimes, scanTimes, insideTimes, loadTimes, walkTimes,
            passTimes;
        std::vector<double> probeCpu, scanCpu;
        long peakKb = 0;
        int changes = -1;
        for (int round = 0; round < rounds; ++round) {
            findTimes.push_back(runProcess({"find", sync, "-printf", "%s %T@\\n"}, "/dev/null"));
            double cpu = 0;
            probeTimes.push_back(runProcess({walkProbe, sync}, "/dev/null", &cpu));
            probeCpu.push_back(cpu);
            if (haveRclone)
                rcloneTimes.push_back(runProcess({"rclone", "lsl", sync}, "/dev/null"));
            double processCpu = 0;
            scanTimes.push_back(runProcess({self, "--measure", sync, dbFile}, output.c_str(), &processCpu));
            scanCpu.push_back(processCpu);
            FILE* in = std::fopen(output.c_str(), "r");
            double seconds = 0;
            long kb = 0;
            double load = 0, walk = 0, pass = 0, used = 0;
            if (!in || std::fscanf(in, "%lf %ld %d %lf %lf %lf %lf", &seconds, &kb, &changes, &load, &walk,
                                   &pass, &used) != 7)
                throw std::runtime_error("no figures from the measuring scan");
            std::fclose(in);
            loadTimes.push_back(load);
            walkTimes.push_back(walk);
            passTimes.push_back(pass);
            insideTimes.push_back(seconds);
            peakKb = std::max(peakKb, kb);
        }
        std::printf("find -printf '%%s %%T@\\n': %s\n", spread(findTimes).c_str());
        std::printf("walk_probe (C walk, status query and write probe): %s\n", spread(probeTimes).c_str());
        if (haveRclone)
            std::printf("rclone lsl: %s\n", spread(rcloneTimes).c_str());
        std::printf("unchanged scan, whole process: %s\n", spread(scanTimes).c_str());
        std::printf("  of which the scan itself, inside the process: %s\n", spread(insideTimes).c_str());
        std::printf("scan / find: %s\n", spread(ratios(scanTimes, findTimes), "x").c_str());
        std::printf("scan / walk_probe (goal <= 1.25): %s\n",
                    spread(ratios(scanTimes, probeTimes), "x").c_str());
        if (haveRclone)
            std::printf("scan / rclone lsl (goal < 1): %s\n",
                        spread(ratios(scanTimes, rcloneTimes), "x").c_str());
        std::printf(
            "  of which: database load %.3f s; the walk, beside the load and then as far as the look-ahead "
            "gets, ended after %.3f s; after both, the rest of the status queries and write probes (two "
            "threads), the per-folder pass and the save %.3f s\n",
            median(loadTimes), median(walkTimes), median(passTimes));
        std::printf("CPU time, whole process, all threads: scan %s; walk_probe %s\n", spread(scanCpu).c_str(),
                    spread(probeCpu).c_str());
        std::printf("CPU scan / walk_probe: %s\n", spread(ratios(scanCpu, probeCpu), "x").c_str());
        std::printf("unchanged scan wrote %d records (expected 0)\n", changes);
        std::printf("scan peak memory: %.1f MB (goal <= 70 MB)\n", peakKb / 1024.0);

        if (removeDir)
            Poco::File(dir).remove(true);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scan_bench: %s\n", e.what());
        return 1;
    }
}
