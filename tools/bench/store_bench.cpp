// Store benchmark: load, save and delta of 100 000 records against the sqlite3 tool reading the
// same table. Prints one line per figure. Not a test: nothing here asserts a time.
//
//   store_bench [records] [--log]     (--log: "Sync" at trace into a file, as the client runs)

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "store/FSSyncDB.h"
#include "store/FSSyncRecord.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/TemporaryFile.h>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Quillo::DataSyncStore;
using Quillo::Sync::FSSyncDB;
using Quillo::Sync::FSSyncRecord;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long peakRssKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The sqlite3 command-line tool reading the whole table into /dev/null; -1 when it cannot run.
double sqliteCliRead(const std::string& dbFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string file = dbFile;
    std::string query = "select * from OBJECT";
    char prog[] = "sqlite3";
    char* argv[] = {prog, &file[0], &query[0], nullptr};
    pid_t pid = 0;
    int status = -1;
    const double elapsed = seconds([&] {
        if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) == 0)
            waitpid(pid, &status, 0);
    });
    posix_spawn_file_actions_destroy(&actions);
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? elapsed : -1.0;
}

boost::shared_ptr<FSSyncRecord> makeRecord(int i) {
    char folder[32];
    char name[32];
    std::snprintf(folder, sizeof(folder), "folder%04d", i / 20);
    std::snprintf(name, sizeof(name), "document-%06d.txt", i);
    const std::string fullPath = std::string(folder) + "/" + name;
    return boost::make_shared<FSSyncRecord>(Quillo::Util::createUUIDFromString(fullPath), 1, name, folder,
                                            fullPath, 1000 + i, 135000000000000000LL + i, "", "",
                                            "benchhost");
}

void figure(const char* what, double value, const char* unit) {
    std::printf("%-44s %10.3f %s\n", what, value, unit);
}

} // namespace

int main(int argc, char** argv) {
    int count = 100000;
    bool withLog = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0)
            withLog = true;
        else
            count = std::max(1, std::atoi(argv[i]));
    }

    const std::string folder = Poco::TemporaryFile::tempName() + "-store-bench";
    Poco::File(folder).createDirectories();
    const std::string dbFile = folder + "/syncclient.db";
    if (withLog) {
        Poco::AutoPtr<Poco::FileChannel> channel(new Poco::FileChannel(folder + "/syncclient.log"));
        Poco::Logger::get("Sync").setChannel(channel);
        Poco::Logger::get("Sync").setLevel(Poco::Message::PRIO_TRACE);
    }

    const std::string peer = "0b6a2c7e-1111-4a5b-9c3d-bench0000001";
    std::printf("store_bench: %d records%s, database %s\n", count, withLog ? ", trace log on" : "",
                dbFile.c_str());
    {
        FSSyncDB db;
        db.openDB(dbFile, "");

        // Insert: every record new, so each save step is the existence query plus an insert.
        double insertTime = 0;
        {
            DataSyncStore store;
            db.loadDataStore(peer, store);
            for (int i = 0; i < count; ++i)
                store.addNewRecord(makeRecord(i));
            std::uint32_t saved = 0;
            insertTime = seconds([&] { db.saveDataStore(store, saved); });
            if (saved != static_cast<std::uint32_t>(count))
                std::printf("warning: saved %u of %d\n", saved, count);
        }

        std::vector<double> loads;
        std::vector<double> clis;
        for (int round = 0; round < 3; ++round) {
            clis.push_back(sqliteCliRead(dbFile));
            DataSyncStore store;
            loads.push_back(seconds([&] { db.loadDataStore(peer, store); }));
        }

        // Update: every record changed locally after a load, the way a full scan would.
        double updateTime = 0;
        double deltaTime = 0;
        std::size_t deltaSize = 0;
        {
            DataSyncStore store;
            db.loadDataStore(peer, store);
            std::vector<Quillo::DataSyncRecordPtr> records;
            records.reserve(store.size());
            for (const auto& entry : store.getRecords())
                records.push_back(entry.second);
            for (const auto& record : records) {
                boost::static_pointer_cast<FSSyncRecord>(record)->setSize(42);
                store.updateRecord(record);
            }
            std::uint32_t saved = 0;
            updateTime = seconds([&] { db.saveDataStore(store, saved); });

            Quillo::DataSyncManager manager;
            deltaTime = seconds(
                [&] { deltaSize = manager.getDeltaRecordSet(store, Quillo::DataSyncStatusSet()).size(); });
        }

        const double load = median(loads);
        const double cli = median(clis);
        figure("load whole OBJECT table into a store", load, "s");
        if (cli > 0) {
            figure("sqlite3 'select * from OBJECT' > /dev/null", cli, "s");
            figure("load / sqlite3 read (goal <= 3)", load / cli, "x");
        } else {
            std::printf("%-44s %10s\n", "sqlite3 'select * from OBJECT' > /dev/null",
                        "n/a (sqlite3 not found)");
        }
        figure("save of new dirty records (one transaction)", insertTime, "s");
        figure("save of changed dirty records (goal < 5 s)", updateTime, "s");
        std::printf("%-44s %10.3f s  (%zu records)\n", "getDeltaRecordSet over the store", deltaTime,
                    deltaSize);
        db.closeDB();
    }
    std::printf("%-44s %10.1f MB  (goal < 150)\n", "peak memory (ru_maxrss)", peakRssKiB() / 1024.0);

    Poco::File(folder).remove(true);
    return 0;
}
