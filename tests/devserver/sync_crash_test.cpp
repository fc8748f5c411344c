// The devserver killed at every step of the end of a transaction and started again on the same
// storage: a fresh client then gets every file with the bytes its record names, the transaction
// taken whole or not at all, and nothing of the transaction is left beside the files.

#include "sync_http_support.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <filesystem>

namespace {

using namespace SyncHttpSupport;
namespace fs = std::filesystem;

// One run of quillo-devserver over a storage folder.
class Program {
public:
    // Kills the devserver at each numbered step of ending a sync transaction, then checks what a
    // restarted server on the same storage serves. Program launches the real program with faults
    // enabled and reads its port from the first stdout line. Client keeps a DataSyncStore next to
    // a View of the entries it expects, uploads the delta and ends the transaction, arming the
    // fault route first when asked. served logs in a fresh peer, fetches the whole delta,
    // downloads every file and compares the result with the account's disk. The test raises the
    // kill step until the transaction ends normally, restarting the program after each kill.
    explicit Program(const std::string& storage)
        : m_handle(Poco::Process::launch(QUILLO_DEVSERVER_PROGRAM,
                                         {"--storage", storage, "--account", "alice:pw", "--enable-faults"},
                                         nullptr, &m_out, nullptr)) {
        Poco::PipeInputStream lines(m_out);
        std::string first;
        std::getline(lines, first);
        const std::size_t colon = first.rfind(':');
        if (first.compare(0, 13, "listening on ") == 0 && colon != std::string::npos)
            port = static_cast<unsigned short>(std::stoi(first.substr(colon + 1)));
    }
    ~Program() {
        // The destructor terminates and reaps the process unless waitForEnd already saw it end.
        if (!m_ended) {
            Poco::Process::requestTermination(m_handle.id());
            m_handle.wait();
        }
    }
    // Waits for the process to end by itself (here: killed by its fault seam).
    void waitForEnd() {
        // The flag is set first, so the destructor sends no termination request to a process that
        // is already gone.
        m_ended = true;
        m_handle.wait();
    }

    unsigned short port = 0;

private:
    // m_out is declared before m_handle, so it is constructed when the constructor's initializer
    // passes its address to launch.
    Poco::Pipe m_out;
    Poco::ProcessHandle m_handle;
    bool m_ended = false;
};

// What the account holds for a path: a folder, or a file with these bytes.
struct Entry {
    bool folder = false;
    std::string bytes;
    // Bytes are compared for folders too, but folders always have empty bytes here.
    bool operator==(const Entry& other) const { return folder == other.folder && bytes == other.bytes; }
};
typedef std::map<std::string, Entry> View;

// This lets googletest print an Entry in failure messages as "folder" or as its quoted bytes.
void PrintTo(const Entry& entry, std::ostream* out) {
    *out << (entry.folder ? "folder" : "\"" + entry.bytes + "\"");
}

// The client's side: its store and the bytes of its files.
class Client {
public:
    Client() {
        // The peer name pc matches the HttpClient peer in send, and its files are uploaded under
        // /uploads/pc.
        store.setPeer("pc");
        store.setStoreName("FSDATASTORE");
    }
    void file(const std::string& path, const std::string& bytes) {
        // A new path gets a fresh file record. A known path gets a copy of its record with the new
        // size and a modified time moved forward by 10000000, so the delta sees it as changed.
        SyncTest::SyncStoreRecordPtr held = record(path);
        if (!held) {
            fileRecord(store, path, static_cast<std::int64_t>(bytes.size()));
        } else {
            SyncTest::SyncStoreRecordPtr changed(new SyncTest::SyncStoreRecord(*held));
            changed->size = static_cast<std::int64_t>(bytes.size());
            changed->modified += 10000000;
            EXPECT_TRUE(store.updateRecord(changed));
        }
        m_view[path] = Entry{false, bytes};
    }
    void folder(const std::string& path) {
        SyncTest::SyncStoreRecordPtr record(new SyncTest::SyncStoreRecord);
        // The record id is derived from the path in the same way record() looks it up, so each
        // path maps to one id.
        record->objId = Quillo::Util::createUUIDFromString(path);
        record->type = SyncTest::SyncStoreRecord::TYPE_FOLDER;
        Quillo::Util::splitFolder(path, record->name, record->parent);
        record->fullPath = path;
        EXPECT_TRUE(store.addNewRecord(record));
        m_view[path] = Entry{true, ""};
    }
    void remove(const std::string& path) {
        // record(path) is dereferenced, so the path must have been added first.
        SyncTest::SyncStoreRecordPtr gone(new SyncTest::SyncStoreRecord(*record(path)));
        EXPECT_TRUE(store.deleteRecord(gone));
        m_view.erase(path);
    }
    const View& view() const { return m_view; }

    // Uploads every file the server lacks but `notUploaded`, then ends the transaction with all of
    // them. False when the server went away instead of answering.
    bool send(unsigned short port, const std::string& cookie, const std::string& faultQuery,
              const std::string& notUploaded, SyncTest::XmlRecord& result) {
        HttpClient http(port, cookie, "pc");
        // The begin reply's RemoteStatus tells getDeltaRecordSet what the server already holds, so
        // only changed records are sent.
        Quillo::Message begin = message(http.get("begintransaction"));
        Quillo::DataSyncManager manager;
        const std::vector<Quillo::DataSyncRecordPtr> sendList = manager.getDeltaRecordSet(
            store, Quillo::DataSyncStatusSet(SyncTest::field(begin, "RemoteStatus")));
        for (const auto& sent : sendList) {
            SyncTest::SyncStoreRecordPtr file = boost::dynamic_pointer_cast<SyncTest::SyncStoreRecord>(sent);
            // Deleted records and folders carry no bytes. notUploaded is skipped so the end of the
            // transaction finds its file missing.
            if (file->isDeleted() || file->type != SyncTest::SyncStoreRecord::TYPE_FILE ||
                file->fullPath == notUploaded)
                continue;
            // A file whose parent is "dir" goes to /uploads/pc/dir, and a top-level file goes to
            // /uploads/pc.
            const std::string folder = "/uploads/pc" + (file->parent.empty() ? "" : "/" + file->parent);
            EXPECT_EQ(200, CoreTest::upload(port, cookie, encode(folder), file->name,
                                            m_view[file->fullPath].bytes, "")
                               .status);
        }
        // The fault is armed only after the uploads, so only the end of the transaction can be
        // stopped.
        if (!faultQuery.empty()) {
            EXPECT_EQ(200, CoreTest::exchange(port, "GET",
                                              "/devserver/setfault?route=%2Fapp%2Fsync%2Fendtransaction&" +
                                                  faultQuery)
                               .status);
        }
        try {
            // An exception here means the connection broke, which is read as the server having
            // been killed partway.
            result = first(http.post("endtransaction", endMessage(store, sendList)), "command");
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

private:
    SyncTest::SyncStoreRecordPtr record(const std::string& path) const {
        return boost::dynamic_pointer_cast<SyncTest::SyncStoreRecord>(
            store.getRecord(Quillo::Util::createUUIDFromString(path)));
    }

    Quillo::DataSyncStore store;
    View m_view;
};

// What a fresh client is given: every live record, each file downloaded. The files on disk must
// be exactly those, with nothing of a transaction left beside them.
View served(unsigned short port, const std::string& accountRoot) {
    const std::string cookie = CoreTest::loginProfile(port, "alice", "pw");
    HttpClient fresh(port, cookie, "fresh");
    // The fresh peer must take the lock before asking for the delta.
    EXPECT_EQ("true", first(fresh.get("lock"), "lock")["success"]);
    Quillo::Message ask("sync", "GETSYNCDELTA");
    // An empty RemoteStatus asks for the whole delta, that is, every record the account has.
    ask.getRow("DataSync")["RemoteStatus"] = Quillo::VariantField("");
    View view;
    for (const SyncTest::SyncStoreRecordPtr& record :
         SyncTest::payloadRecords(message(fresh.post("getsyncdelta", ask)))) {
        const std::string local = accountRoot + "/files/" + record->fullPath;
        if (record->isDeleted()) {
            // symlink_status counts even a dangling link as still there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(local)))
                << "deleted, still there: " << record->fullPath;
            continue;
        }
        Entry entry;
        entry.folder = record->type == SyncTest::SyncStoreRecord::TYPE_FOLDER;
        if (!entry.folder) {
            const CoreTest::Reply download =
                CoreTest::exchange(port, "GET",
                                   "/core/downloadfile?filepath=" + encode("/files/" + record->fullPath) +
                                       "&filename=" + encode(record->name),
                                   "", cookie);
            EXPECT_EQ(200, download.status) << record->fullPath;
            // The downloaded length must equal the size the record names.
            EXPECT_EQ(record->size, static_cast<std::int64_t>(download.body.size())) << record->fullPath;
            entry.bytes = download.body;
        } else {
            EXPECT_TRUE(fs::is_directory(local)) << record->fullPath;
        }
        view[record->fullPath] = entry;
    }
    // This walks the other direction: any path on disk under files without a live record fails,
    // transaction leftovers included.
    for (fs::recursive_directory_iterator it(accountRoot + "/files"), end; it != end; ++it) {
        const std::string path = it->path().lexically_relative(accountRoot + "/files").generic_string();
        EXPECT_TRUE(view.count(path)) << "on disk without a live record: " << path;
    }
    EXPECT_FALSE(fs::exists(accountRoot + "/transaction")) << "moved-aside files left";
    EXPECT_FALSE(fs::exists(accountRoot + "/transaction.journal"));
    return view;
}

} // namespace

TEST(SyncCrash, AKillAtAnyStepOfTheEndOfATransactionLeavesItWholeOrUndone) {
    // With an empty notUploaded, the second transaction must be taken whole. With lost.txt never
    // uploaded, it is refused with result 0 and must leave the first state.
    const struct {
        const char* name;
        const char* notUploaded; // a record refused at the end: the transaction is undone
    } scenarios[] = {{"taken", ""}, {"refused and undone", "lost.txt"}};
    for (const auto& scenario : scenarios) {
        int step = 1;
        // Each pass runs on fresh storage and arms the kill at the next step. The loop ends at the
        // first step the server survives, which means the end needed fewer steps than that.
        for (;; ++step) {
            SCOPED_TRACE(std::string(scenario.name) + ", killed at step " + std::to_string(step));
            // This bounds the search if the fault never stops killing the server.
            ASSERT_LT(step, 200) << "the end of the transaction never finished";
            TestSupport::TempDir dir;
            const std::string storage = dir.path() + "/storage";
            const std::string accountRoot = storage + "/alice";
            Client client;
            View before, after;
            bool finished = false;
            {
                Program server(storage);
                ASSERT_NE(0, server.port);
                const std::string cookie = CoreTest::loginProfile(server.port, "alice", "pw");
                ASSERT_EQ("true",
                          first(HttpClient(server.port, cookie, "pc").get("lock"), "lock")["success"]);
                client.folder("dir");
                client.file("dir/in.txt", "inside v1");
                client.file("edit.txt", "edit v1");
                client.file("gone.txt", "to be deleted");
                client.file("keep.txt", "kept");
                client.folder("oldfolder");
                SyncTest::XmlRecord result;
                // The first transaction runs without a fault and fixes the before state.
                ASSERT_TRUE(client.send(server.port, cookie, "", "", result));
                ASSERT_EQ("1", result["result"]);
                before = client.view();

                client.file("dir/in.txt", "inside v2, longer");
                client.file("edit.txt", "edit v2 with more bytes");
                client.remove("gone.txt");
                client.remove("oldfolder");
                client.folder("newdir");
                client.file("newdir/n.txt", "a new file");
                if (*scenario.notUploaded)
                    client.file(scenario.notUploaded, "never uploaded");
                after = client.view();
                finished = client.send(server.port, cookie, "killatstep=" + std::to_string(step),
                                       scenario.notUploaded, result);
                // The server survived, so the kill step lies past the last step and the end
                // completed normally.
                if (finished) {
                    EXPECT_EQ("true", first(HttpClient(server.port, cookie, "pc").get("unlock"),
                                            "unlock")["success"]);
                    EXPECT_EQ(*scenario.notUploaded ? "0" : "1", result["result"]);
                    // On a survived run, the state is checked on the same running server before
                    // the loop stops.
                    EXPECT_EQ(*scenario.notUploaded ? before : after, served(server.port, accountRoot));
                } else {
                    // The fault killed the program. Wait for it to exit before starting again on
                    // the same storage.
                    server.waitForEnd();
                }
            }
            if (finished)
                break;
            // A new run on the storage the killed one left must serve a complete state with no
            // transaction remnants.
            Program restarted(storage);
            ASSERT_NE(0, restarted.port);
            const View view = served(restarted.port, accountRoot);
            if (*scenario.notUploaded) {
                EXPECT_EQ(before, view) << "a refused transaction keeps nothing";
            } else {
                // A kill may fall before or after the point where the transaction takes effect.
                // Either whole state passes, but no mix of the two.
                EXPECT_TRUE(view == before || view == after) << ::testing::PrintToString(view);
            }
        }
        // step greater than 10 means at least ten runs were killed before one survived.
        EXPECT_GT(step, 10) << scenario.name << ": the fault seam should stop the server at every change";
    }
}
