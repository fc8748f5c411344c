// Store benchmark: load, save and delta of 100 000 records, each beside a reference measured in the
// same run and timed the same way, in alternating rounds:
// - the load as a whole process (open, load, exit) beside the sqlite3 tool reading the table as a
//   whole process, and the load on a newly opened connection, as the client's scan has, beside
//   the sqlite3 library reading every row on a newly opened connection into records of its own;
// - the save beside the library doing the same existence reads and updates, with each row's own
//   values, in one transaction on a copy of the file;
// - the activity log written entry by entry, as one batch, and by the library in one transaction,
//   into an empty log and into a full one (2000 rows, so that the batch's entries are trimmed).
// Prints one line per figure (medians, with the spread of the rounds). Not a test: nothing here
// asserts a time.
//
//   store_bench [records] [--rounds R] [--log]   (--log: "Sync" at trace into a file, as the client runs)

#include "basekit/DataSyncManager.h"
#include "basekit/DataSyncStore.h"
#include "basekit/Util.h"
#include "store/FSSyncDB.h"
#include "store/FSSyncRecord.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timespan.h>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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

// "median (min to max)" of a series of rounds.
std::string spread(std::vector<double> values, const char* unit) {
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%8.3f %s (%.3f to %.3f, %zu rounds)", values[values.size() / 2], unit,
                  values.front(), values.back(), values.size());
    return text;
}

void line(const char* what, const std::string& figure) {
    std::printf("%-52s %s\n", what, figure.c_str());
}

void ratio(const char* what, const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        if (reference[i] > 0)
            ratios.push_back(ours[i] / reference[i]);
    if (!ratios.empty())
        line(what, spread(ratios, "x"));
}

sqlite3* openRaw(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", file.c_str());
        std::exit(1);
    }
    return db;
}

// A row as the library reference keeps it: every column's value of its own.
struct ReferenceRecord {
    std::string objId, name, parent, fullPath, attribs, flags, friendly, updatedPeer, createdPeer;
    std::int64_t type = 0, size = 0, modified = 0, updatedVersion = 0, createdVersion = 0;
    bool deleted = false;
};
typedef std::unordered_map<std::string, std::shared_ptr<ReferenceRecord>> ReferenceStore;

std::string textColumn(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string();
}

// The library reading every column of every row into a record each, kept by id, as a load does.
void referenceRead(sqlite3* db, ReferenceStore& records) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db,
        "select OBJID, TYPE, NAME, PARENT, FULLPATH, SIZE, MODIFIED, ATTRIBS, FLAGS, FRIENDLY, "
        "UPDATEDVERSION, UPDATEDPEER, CREATEDVERSION, CREATEDPEER, ISDELETED FROM OBJECT;",
        -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::shared_ptr<ReferenceRecord> record = std::make_shared<ReferenceRecord>();
        record->objId = textColumn(stmt, 0);
        record->type = sqlite3_column_int64(stmt, 1);
        record->name = textColumn(stmt, 2);
        record->parent = textColumn(stmt, 3);
        record->fullPath = textColumn(stmt, 4);
        record->size = sqlite3_column_int64(stmt, 5);
        record->modified = sqlite3_column_int64(stmt, 6);
        record->attribs = textColumn(stmt, 7);
        record->flags = textColumn(stmt, 8);
        record->friendly = textColumn(stmt, 9);
        record->updatedVersion = sqlite3_column_int64(stmt, 10);
        record->updatedPeer = textColumn(stmt, 11);
        record->createdVersion = sqlite3_column_int64(stmt, 12);
        record->createdPeer = textColumn(stmt, 13);
        record->deleted = sqlite3_column_int(stmt, 14) != 0;
        const std::string key = record->objId;
        records.emplace(key, std::move(record));
    }
    sqlite3_finalize(stmt);
}

// The library doing what a save of changed rows does: per row one existence read and one update
// of every column but OBJID with the row's own values, bound, all in one transaction.
void referenceSave(sqlite3* db, const std::vector<std::shared_ptr<ReferenceRecord>>& records, int size) {
    sqlite3_stmt* exists = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "select * FROM OBJECT where OBJID = ?1", -1, &exists, nullptr);
    sqlite3_prepare_v2(db,
                       "update OBJECT set TYPE=?1, NAME=?2, PARENT=?3, FULLPATH=?4, SIZE=?5, MODIFIED=?6, "
                       "ATTRIBS=?7, FLAGS=?8, FRIENDLY=?9, UPDATEDVERSION=?10, UPDATEDPEER=?11, "
                       "CREATEDVERSION=?12, CREATEDPEER=?13, ISDELETED=?14 where OBJID=?15;",
                       -1, &update, nullptr);
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (const auto& record : records) {
        sqlite3_bind_text(exists, 1, record->objId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(exists);
        sqlite3_reset(exists);
        sqlite3_bind_int(update, 1, static_cast<int>(record->type));
        sqlite3_bind_text(update, 2, record->name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 3, record->parent.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 4, record->fullPath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 5, size);
        sqlite3_bind_int64(update, 6, record->modified);
        sqlite3_bind_text(update, 7, record->attribs.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 8, record->flags.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 9, record->friendly.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 10, record->updatedVersion + 1);
        sqlite3_bind_text(update, 11, record->updatedPeer.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 12, record->createdVersion);
        sqlite3_bind_text(update, 13, record->createdPeer.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(update, 14, record->deleted ? 1 : 0);
        sqlite3_bind_text(update, 15, record->objId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(update);
        sqlite3_reset(update);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_finalize(exists);
    sqlite3_finalize(update);
}

// The library inserting a batch of activity rows in one transaction.
void referenceActivities(sqlite3* db, int count, const std::string& date) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values (?1, ?2, ?3, "
        "?4, ?5, ?6);",
        -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string path = "folder/document-" + std::to_string(i) + ".txt";
        const std::string message = path + " (4.00 KB)";
        sqlite3_bind_text(insert, 1, date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, 2);
        sqlite3_bind_int(insert, 3, 2);
        sqlite3_bind_text(insert, 4, message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, "benchhost", -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
}

void copyFile(const std::string& from, const std::string& to) {
    if (Poco::File(to).exists())
        Poco::File(to).remove();
    Poco::File(from).copyTo(to);
}

long peakRssKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A program run to its end with its output into /dev/null, timed from start to end; -1 when it
// cannot run or fails.
double processSeconds(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    const double elapsed = seconds([&] {
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
    });
    posix_spawn_file_actions_destroy(&actions);
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? elapsed : -1.0;
}

std::string ownExecutable() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::string();
    self[length] = '\0';
    return self;
}

const char* const PEER = "0b6a2c7e-1111-4a5b-9c3d-bench0000001";

// The child's part of the whole-process load: open the file, load every row, exit.
int loadOnly(const std::string& dbFile) {
    FSSyncDB db;
    if (!db.openDB(dbFile, ""))
        return 1;
    DataSyncStore store;
    const bool loaded = db.loadDataStore(PEER, store);
    db.closeDB();
    return loaded && store.size() > 0 ? 0 : 1;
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

} // namespace

Quillo::Sync::FSActivityList activityBatch(int count, const Poco::DateTime& date = Poco::DateTime()) {
    Quillo::Sync::FSActivityList batch;
    for (int i = 0; i < count; ++i) {
        const std::string path = "folder/document-" + std::to_string(i) + ".txt";
        batch.push_back(
            boost::make_shared<Quillo::Sync::FSActivity>(2, 2, path + " (4.00 KB)", path, "benchhost"));
        batch.back()->date = date;
    }
    return batch;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0)
        return loadOnly(argv[2]);
    int count = 100000;
    int rounds = 5;
    bool withLog = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--log") == 0)
            withLog = true;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            count = std::max(1, std::atoi(argv[i]));
    }

    const std::string folder = Poco::TemporaryFile::tempName() + "-store-bench";
    Poco::File(folder).createDirectories();
    const std::string dbFile = folder + "/syncclient.db";
    const std::string refFile = folder + "/reference.db";
    if (withLog) {
        Poco::AutoPtr<Poco::FileChannel> channel(new Poco::FileChannel(folder + "/syncclient.log"));
        Poco::Logger::get("Sync").setChannel(channel);
        Poco::Logger::get("Sync").setLevel(Poco::Message::PRIO_TRACE);
    }

    const std::string peer = PEER;
    const std::string self = ownExecutable();
    std::printf("store_bench: %d records, %d rounds%s, database %s\n", count, rounds,
                withLog ? ", trace log on" : "", dbFile.c_str());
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

        // Load: each round on a newly opened connection (its page cache empty, as the client's
        // scan opens one), beside the library doing the same; and as whole processes, beside the
        // sqlite3 tool.
        std::vector<double> loads, clis, libReads, processLoads;
        std::vector<std::shared_ptr<ReferenceRecord>> rows;
        {
            sqlite3* raw = openRaw(dbFile);
            ReferenceStore all;
            referenceRead(raw, all);
            sqlite3_close(raw);
            for (auto& entry : all)
                rows.push_back(entry.second);
        }
        db.closeDB();
        for (int round = 0; round < rounds; ++round) {
            clis.push_back(processSeconds({"sqlite3", dbFile, "select * from OBJECT"}));
            processLoads.push_back(processSeconds({self, "--load-only", dbFile}));
            {
                sqlite3* raw = openRaw(dbFile);
                ReferenceStore records;
                libReads.push_back(seconds([&] { referenceRead(raw, records); }));
                sqlite3_close(raw);
            }
            FSSyncDB cold;
            cold.openDB(dbFile, "");
            DataSyncStore store;
            loads.push_back(seconds([&] { cold.loadDataStore(peer, store); }));
            cold.closeDB();
        }
        db.openDB(dbFile, "");

        // Update: every record changed locally after a load, the way a full scan would; the
        // reference does the same reads and updates on a copy of the same file.
        std::vector<double> updates, libUpdates;
        std::int64_t logRows = -1;
        double deltaTime = 0;
        std::size_t deltaSize = 0;
        for (int round = 0; round < rounds; ++round) {
            db.closeDB();
            copyFile(dbFile, refFile);
            db.openDB(dbFile, "");
            sqlite3* raw = openRaw(refFile);
            libUpdates.push_back(seconds([&] { referenceSave(raw, rows, 42 + round); }));
            sqlite3_close(raw);

            DataSyncStore store;
            db.loadDataStore(peer, store);
            std::vector<Quillo::DataSyncRecordPtr> records;
            records.reserve(store.size());
            for (const auto& entry : store.getRecords())
                records.push_back(entry.second);
            for (const auto& record : records) {
                boost::static_pointer_cast<FSSyncRecord>(record)->setSize(42 + round);
                store.updateRecord(record);
            }
            std::uint32_t saved = 0;
            updates.push_back(seconds([&] { db.saveDataStore(store, saved); }));

            if (round == 0) {
                Quillo::DataSyncManager manager;
                deltaTime = seconds([&] {
                    deltaSize = manager.getDeltaRecordSet(store, Quillo::DataSyncStatusSet()).size();
                });
            }
        }

        // The activity log of one transaction's 2000 sent files.
        const int batchSize = 2000;
        const std::string nowText =
            Poco::DateTimeFormatter::format(Poco::DateTime(), Poco::DateTimeFormat::SORTABLE_FORMAT);
        std::vector<double> singles, batches, libBatches, fullBatches, libFullBatches;
        for (int round = 0; round < rounds; ++round) {
            db.clearActivities();
            const Quillo::Sync::FSActivityList one = activityBatch(batchSize);
            singles.push_back(seconds([&] {
                for (const auto& activity : one)
                    db.addActivity(activity);
            }));
            db.clearActivities();
            const Quillo::Sync::FSActivityList all = activityBatch(batchSize);
            batches.push_back(seconds([&] { db.addActivities(all); }));
            sqlite3* raw = openRaw(refFile);
            sqlite3_exec(raw, "delete from ACTIVITY;", nullptr, nullptr, nullptr);
            libBatches.push_back(seconds([&] { referenceActivities(raw, batchSize, nowText); }));

            // Into a full log: 2000 rows of an hour before, then 1001 entries of one second, the
            // end of one transaction; the log is trimmed in the middle of the batch.
            const Poco::DateTime hourBefore = Poco::DateTime() - Poco::Timespan(0, 1, 0, 0, 0);
            db.clearActivities();
            db.addActivities(activityBatch(batchSize, hourBefore));
            const Quillo::Sync::FSActivityList next = activityBatch(1001);
            fullBatches.push_back(seconds([&] { db.addActivities(next); }));
            sqlite3_exec(raw, "delete from ACTIVITY;", nullptr, nullptr, nullptr);
            referenceActivities(
                raw, batchSize,
                Poco::DateTimeFormatter::format(hourBefore, Poco::DateTimeFormat::SORTABLE_FORMAT));
            libFullBatches.push_back(seconds([&] { referenceActivities(raw, 1001, nowText); }));
            sqlite3_close(raw);
        }
        {
            sqlite3* raw = openRaw(dbFile);
            sqlite3_stmt* countRows = nullptr;
            sqlite3_prepare_v2(raw, "select count(*) from ACTIVITY;", -1, &countRows, nullptr);
            if (sqlite3_step(countRows) == SQLITE_ROW)
                logRows = sqlite3_column_int64(countRows, 0);
            sqlite3_finalize(countRows);
            sqlite3_close(raw);
        }

        line("load, whole process (open, load, exit)", spread(processLoads, "s"));
        if (median(clis) > 0) {
            line("sqlite3 'select * from OBJECT' > /dev/null, whole process", spread(clis, "s"));
            ratio("load / sqlite3 tool, whole processes (goal <= 1.5)", processLoads, clis);
        } else {
            line("sqlite3 'select * from OBJECT' > /dev/null", "n/a (sqlite3 not found)");
        }
        line("load on a newly opened connection", spread(loads, "s"));
        line("sqlite3 library: the same into records, new connection", spread(libReads, "s"));
        ratio("load / sqlite3 library with records", loads, libReads);
        std::printf("%-52s %8.3f s\n", "save of new dirty records (one transaction)", insertTime);
        line("save of changed dirty records", spread(updates, "s"));
        line("sqlite3 library: same reads and updates, one transaction", spread(libUpdates, "s"));
        ratio("save / sqlite3 library (goal <= 1.3)", updates, libUpdates);
        std::printf("%-52s %8.3f s  (%zu records)\n", "getDeltaRecordSet over the store", deltaTime,
                    deltaSize);
        line("2000 activities, one insert (and commit) each", spread(singles, "s"));
        line("2000 activities as one batch", spread(batches, "s"));
        line("sqlite3 library: 2000 inserts in one transaction", spread(libBatches, "s"));
        ratio("batch / sqlite3 library", batches, libBatches);
        line("1001 activities as one batch into a full log", spread(fullBatches, "s"));
        line("sqlite3 library: 1001 inserts into 2000 rows", spread(libFullBatches, "s"));
        ratio("full-log batch / sqlite3 library (goal <= 2)", fullBatches, libFullBatches);
        std::printf("%-52s %8lld (goal 1001 to 2000)\n", "activity log rows after the last batch",
                    static_cast<long long>(logRows));
        db.closeDB();
    }
    std::printf("%-52s %8.1f MB\n", "peak memory (ru_maxrss)", peakRssKiB() / 1024.0);

    Poco::File(folder).remove(true);
    return 0;
}
