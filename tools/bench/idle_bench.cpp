// The idle client: a sync worker over a tree (100 000 files of 0 to 8 KiB in 5 000 folders by
// default) that the server already holds, run against an in-process devserver on a shortened
// schedule. Reports the client's resident memory before it starts (the reference), after its
// first scan and after a series of idle cycles, and the CPU time of an idle cycle beside one load
// of the store with the send-list computation (what every idle cycle used to cost). The client
// runs in a child process, so that the figures are its own and not the server's. Then it adds
// new small files (2000 of 1 KiB by default) and reports how long the cycles spend sending them
// beside how long they spend completing the transactions, which writes their activity entries.
//
//   idle_bench [--files N] [--folders M] [--cycles K] [--uploads U]
#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "devserver/DevServer.h"
#include "engine/AttributeManager.h"
#include "engine/FSWorker.h"
#include "store/FSSyncDB.h"
#include "tools/bench/BenchProcess.h"
#include "tools/bench/BenchTree.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Condition.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>
#include <boost/make_shared.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using QuilloBench::kProfile;
using QuilloBench::residentMiB;
const char* const kClientId = "0b6a2c7e-1111-4a5b-9c3d-00000000be9c";

double cpuSeconds() {
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Records every file and folder of the tree as a complete first sync leaves them: rows the
// server's (empty) status set knows, so that no cycle has anything to send.
void recordTree(const std::string& sync, Quillo::Sync::FSSyncDB& db) {
    Quillo::DataSyncStore store;
    db.loadDataStore(kClientId, store);
    std::vector<std::pair<std::string, std::string>> folders{{"", sync}};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string parent = folders[i].first;
        for (Poco::DirectoryIterator it(folders[i].second), end; it != end; ++it) {
            const std::string name = it.name();
            const std::string full = parent.empty() ? name : parent + "/" + name;
            struct stat st;
            if (::stat(it->path().c_str(), &st) != 0)
                continue;
            const bool folder = S_ISDIR(st.st_mode);
            if (folder)
                folders.emplace_back(full, it->path());
            const std::int64_t modified =
                (static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000) * 10 +
                122192928000000000LL;
            const Quillo::DataSyncRecord base(Quillo::Util::createUUIDFromString(full), 0, "SYNCSERVER", 0,
                                              "SYNCSERVER", 0);
            store.putRecord(boost::make_shared<Quillo::Sync::FSSyncRecord>(
                base, folder ? 0 : 1, name, parent, full, folder ? 0 : st.st_size, folder ? 0 : modified,
                folder ? "" : Quillo::Sync::AttributeManager::getAttributes(it->path()), "", "bench"));
        }
    }
    std::uint32_t count = 0;
    db.saveDataStore(store, count);
    std::printf("recorded %u files and folders as the server holds them\n", count);
}

// Counts the log lines that mark a cycle's delta request and the end of a scan.
class Progress : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        const std::string& text = message.getText();
        Poco::FastMutex::ScopedLock lock(m_mutex);
        if (text == "doGetSyncDelta")
            ++m_cycles;
        else if (text.compare(0, 20, "FS Need to Update : ") == 0)
            m_toSend += std::atoi(text.c_str() + 20);
        else if (text.compare(0, 11, "FCA: Dirs: ") == 0) {
            if (++m_scans == 1)
                m_scanLine = text;
        } else
            return;
        m_changed.broadcast();
    }
    // Waits until at least that many cycles and scans were seen; false after the deadline.
    bool waitFor(int cycles, int scans, long timeoutMs) {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        while (m_cycles < cycles || m_scans < scans)
            if (!m_changed.tryWait(m_mutex, timeoutMs))
                return false;
        return true;
    }
    int cycles() {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_cycles;
    }
    // The send lists' sizes added up since the last call of resetSends.
    int toSend() {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_toSend;
    }
    void resetSends() {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_toSend = 0;
    }
    std::string scanLine() {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_scanLine;
    }

private:
    Poco::FastMutex m_mutex;
    Poco::Condition m_changed;
    int m_cycles = 0;
    int m_scans = 0;
    int m_toSend = 0;
    std::string m_scanLine;
};

// Time the worker spends sending `files` new files and completing their transactions
// ("Completing to Server..."), from its status watched every millisecond.
struct UploadPhases {
    double sending = 0;
    double completing = 0;
    double completingCpu = 0; // the client's own CPU time in that state: its part of the work
    bool complete = false;
};

UploadPhases watchUploads(Quillo::Sync::FSWorker& worker, Progress& progress, int files) {
    typedef std::chrono::steady_clock Clock;
    UploadPhases phases;
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(10);
    std::string last = worker.getSyncStatus();
    Clock::time_point lastAt = Clock::now();
    double lastCpu = cpuSeconds();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string status = worker.getSyncStatus();
        const Clock::time_point now = Clock::now();
        const double cpu = cpuSeconds();
        const double spent = std::chrono::duration<double>(now - lastAt).count();
        // While sending, the status names each file ("UL: ...", or "SKIP: ..." for a file the
        // server has whole).
        if (last == "Sending Files..." || last.compare(0, 3, "UL:") == 0 || last.compare(0, 5, "SKIP:") == 0)
            phases.sending += spent;
        else if (last == "Completing to Server...") {
            phases.completing += spent;
            phases.completingCpu += cpu - lastCpu;
        }
        if (last == "Completing to Server..." && status != last && progress.toSend() >= files) {
            phases.complete = true;
            break;
        }
        last = status;
        lastAt = now;
        lastCpu = cpu;
    }
    return phases;
}

int runClient(const std::string& dir, const std::string& url, int idleCycles, int uploads) {
    Poco::AutoPtr<Progress> progress(new Progress);
    QuilloBench::traceWorkerTo(progress);
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db = QuilloBench::openDatabase(dir + "/data/syncclient.db");
    const double before = residentMiB();

    const Quillo::KeyValueMap account = QuilloBench::accountSettings(url, kClientId);
    Quillo::Sync::EngineTiming timing;
    timing.secondUs = 20000; // a 120-second interval lasts 2.4 s
    double afterScan = 0, afterIdle = 0, cpuPerCycle = 0;
    UploadPhases phases;
    int cycles = 0;
    {
        Quillo::Sync::FSWorker worker(dir + "/sync", dir + "/data", db, timing);
        if (!worker.start(Quillo::KeyValueList{account}))
            throw std::runtime_error("the worker did not start");
        // An early cycle queues the full scan; the first cycle after it finds the scan retired.
        if (!progress->waitFor(1, 1, 600000))
            throw std::runtime_error("no first scan");
        if (!progress->waitFor(progress->cycles() + 1, 1, 600000))
            throw std::runtime_error("no cycle after the first scan");
        afterScan = residentMiB();
        const int first = progress->cycles();
        const double cpu = cpuSeconds();
        if (!progress->waitFor(first + idleCycles, 1, 600000))
            throw std::runtime_error("the idle cycles did not come");
        cycles = progress->cycles() - first;
        cpuPerCycle = (cpuSeconds() - cpu) / cycles;
        afterIdle = residentMiB();

        progress->resetSends();
        const std::string folder = dir + "/sync/new-uploads";
        Poco::File(folder).createDirectories();
        const std::string bytes(1024, 'u');
        for (int i = 0; i < uploads; ++i) {
            std::ofstream out(folder + "/upload" + std::to_string(i) + ".bin", std::ios::binary);
            out << bytes;
        }
        phases = watchUploads(worker, *progress, uploads);
        worker.stop();
    }
    // What each idle cycle's delta did with the store before: a full load and the send list.
    const double cpu = cpuSeconds();
    {
        Quillo::DataSyncStore store;
        db->loadDataStore(kClientId, store);
        Quillo::DataSyncManager().getDeltaRecordSet(store, Quillo::DataSyncStatusSet());
    }
    const double loadCpu = cpuSeconds() - cpu;
    db->closeDB();
    std::printf("first scan: %s (expected 0 changes)\n", progress->scanLine().c_str());
    std::printf("%-58s %8.1f MiB\n", "client resident before it starts (reference)", before);
    std::printf("%-58s %8.1f MiB  (goal <= 60)\n", "client resident after its first scan", afterScan);
    std::printf("%-58s %8.1f MiB\n", "client resident after the idle cycles", afterIdle);
    std::printf("%-58s %8.3f s  (%d cycles, goal <= 0.1)\n", "CPU per idle cycle (with the loop's waits)",
                cpuPerCycle, cycles);
    std::printf("%-58s %8.3f s\n", "one store load and send list (reference)", loadCpu);
    if (!phases.complete)
        std::printf("the %d new files were not all sent within ten minutes\n", uploads);
    std::printf("%-58s %8.3f s  (%d files of 1 KiB)\n", "cycles sending the new files (reference)",
                phases.sending, uploads);
    const double share = phases.sending > 0 ? 100.0 / phases.sending : 0.0;
    std::printf("%-58s %8.3f s  = %.1f %% of the sending (the server's work included)\n",
                "completing their transactions, activity entries included", phases.completing,
                share * phases.completing);
    std::printf("%-58s %8.3f s  = %.1f %% of the sending (goal <= 10 %%)\n",
                "  of which the client's own (its CPU time)", phases.completingCpu,
                share * phases.completingCpu);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 6 && std::strcmp(argv[1], "--client") == 0)
            return runClient(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));

        int files = 100000, folders = 5000, cycles = 5, uploads = 2000;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option == "--files")
                files = std::atoi(argv[i + 1]);
            else if (option == "--folders")
                folders = std::atoi(argv[i + 1]);
            else if (option == "--cycles")
                cycles = std::max(1, std::atoi(argv[i + 1]));
            else if (option == "--uploads")
                uploads = std::max(1, std::atoi(argv[i + 1]));
        }
        char pattern[] = "/tmp/quillo-idle-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        const std::string dir = pattern;
        Poco::File(dir + "/sync").createDirectories();
        Poco::File(dir + "/data").createDirectories();
        QuilloBench::buildTree(dir + "/sync", files, folders);
        std::printf("tree: %d files in %d folders\n", files, folders);
        {
            Quillo::Sync::FSSyncDB db;
            db.openDB(dir + "/data/syncclient.db", "");
            recordTree(dir + "/sync", db);
            db.closeDB();
        }

        const QuilloDev::DevServerOptions options = QuilloBench::serverOptions(dir + "/server");
        QuilloDev::DevServer server(options);
        server.start();
        std::fflush(stdout);

        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0)
            throw std::runtime_error("cannot find own executable");
        self[length] = '\0';
        const std::string url = server.baseUrl();
        const std::string count = std::to_string(cycles);
        const std::string uploadCount = std::to_string(uploads);
        std::vector<char*> args{self,
                                const_cast<char*>("--client"),
                                const_cast<char*>(dir.c_str()),
                                const_cast<char*>(url.c_str()),
                                const_cast<char*>(count.c_str()),
                                const_cast<char*>(uploadCount.c_str()),
                                nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start the client");
        int status = 0;
        ::waitpid(pid, &status, 0);
        server.stop();
        Poco::File(dir).remove(true);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "idle_bench: %s\n", e.what());
        return 1;
    }
}
