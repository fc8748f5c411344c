// Two clients and the server, where the server refuses a record (the account's quota, a full disk)
// or files change while they are sent: every other change reaches the server and the other client
// within a couple of cycles, and the refused file follows once its cause is gone.

#include "Harness.h"

#include "basekit/Util.h"
#include "devserver/DevApp.h"
#include "tests/support/Notifications.h"

#include <Poco/File.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

using namespace E2E;

namespace {

const char* const kRefusedLine = "FS Record Refused: ";

class Refusals : public TwoClients {
protected:
    // `count` small files in the folder "many", in the tree and in the laptop's sync folder.
    void smallFiles(int count, Tree& tree) {
        tree["many"] = kFolder;
        for (int i = 0; i < count; ++i) {
            const std::string path = "many/file" + std::to_string(i) + ".txt";
            tree[path] = "small file number " + std::to_string(i);
            write(*laptop, path, tree[path]);
        }
    }

    // Uploads go in the order of the records' ids, which follow from their paths. A name for a
    // file in "many" that goes after every other file of the tree.
    static std::string lastInOrder(const Tree& tree) {
        Poco::UUID highest;
        for (const auto& entry : tree)
            highest = std::max(highest, Quillo::Util::createUUIDFromString(entry.first));
        for (int k = 0;; ++k) {
            const std::string path = "many/big" + std::to_string(k) + ".bin";
            if (highest < Quillo::Util::createUUIDFromString(path))
                return path;
        }
    }

    // Holds until the laptop has refused `path` and then tried it at least once more.
    bool refusedAndRetried(const std::string& path, const std::string& reason) {
        return waitFor(
            [&] {
                return log->count(kRefusedLine + path + ": " + reason) == 1 &&
                       log->count("FS END TRANSACTION FAILED") >= 2;
            },
            60000);
    }
};

TEST_F(Refusals, AFileOverTheQuotaHoldsBackOnlyItself) {
    QuilloDev::DevServerOptions quota = serverOptions;
    quota.quotaBytes = 60000;
    server->mountApp("sync", QuilloDev::createSyncApp(quota));
    Tree others;
    smallFiles(150, others);
    const std::string big = "big.bin";
    write(*laptop, big, std::string(100000, 'q'));
    startAll();

    // Within two cycles of each client the others are everywhere, the big file nowhere else.
    ASSERT_TRUE(waitFor([&] { return tree(*desktop) == others; }, 60000)) << failureReport();
    EXPECT_EQ(others, serverTree());
    ASSERT_TRUE(refusedAndRetried(big, "exceededsyncsize")) << failureReport();
    EXPECT_EQ(others, tree(*desktop));

    // Told once, however often it was tried.
    std::vector<std::string> notes = TestSupport::takeMessages(laptop->worker->notifications);
    EXPECT_EQ(1, std::count(notes.begin(), notes.end(), "Not sent: " + big + " (over the sync quota)"));
    EXPECT_EQ(1, std::count(notes.begin(), notes.end(), "Exceed Sync Quota: Upgrade"));

    // Smaller, it fits.
    write(*laptop, big, std::string(5000, 'r'));
    Tree all = others;
    all[big] = std::string(5000, 'r');
    EXPECT_TRUE(converge(all));
}

// One file appended to all the time, another rewritten at changing sizes, beside many new files:
// the new files sync on, the busy files go as they were when read and, once they rest, as they are.
TEST_F(Refusals, BusyFilesDoNotHoldBackTheirNeighbours) {
    startWith({{"busy", kFolder}});
    std::atomic<bool> busy{true};
    // One engine second apart: a log line, and the other file anew (truncated in place first).
    std::thread writer([&] {
        for (int i = 0; busy; ++i) {
            std::ofstream(laptop->path("busy/app.log"), std::ios::binary | std::ios::app)
                << "line " << i << "\n";
            writeFile(laptop->path("busy/rewritten.bin"),
                      std::string(static_cast<std::size_t>(1 + (i * 7919) % 20000),
                                  static_cast<char>('a' + i % 26)));
            std::this_thread::sleep_for(std::chrono::microseconds(timing.secondUs));
        }
    });
    Tree expected;
    smallFiles(200, expected);
    const bool arrived = waitFor(
        [&] {
            Tree seen = tree(*desktop);
            return std::all_of(expected.begin(), expected.end(), [&](const Tree::value_type& entry) {
                return seen.count(entry.first) && seen[entry.first] == entry.second;
            });
        },
        60000);
    busy = false;
    writer.join();
    ASSERT_TRUE(arrived) << failureReport();
    EXPECT_EQ(0, log->count("FS END TRANSACTION FAILED: notuploaded")) << failureReport();

    // At rest, the busy files arrive as they are.
    expected["busy"] = kFolder;
    expected["busy/app.log"] = readFile(laptop->path("busy/app.log"));
    expected["busy/rewritten.bin"] = readFile(laptop->path("busy/rewritten.bin"));
    EXPECT_TRUE(converge(expected));
}

// The server's disk has room for the small files but not for the big one: its upload fails, the
// others go; once room is made, the big file follows on its next try.
class DiskFull : public Refusals {
protected:
    void SetUp() override {
        Harness::SetUp();
        server->stop();
        serverOptions.diskLimitBytes = 200000;
        server.reset(new QuilloDev::DevServer(serverOptions));
        server->start();
        laptop = &addClient("laptop");
        desktop = &addClient("desktop");
        // Something else takes most of the disk.
        filler = serverOptions.storage + "/" + kProfile + "/uploads/elsewhere/filler.bin";
        writeFile(filler, std::string(150000, 'f'));
    }
    std::string filler;
};

TEST_F(DiskFull, AFileTheDiskCannotHoldHoldsBackOnlyItself) {
    Tree others;
    smallFiles(150, others);
    const std::string big = lastInOrder(others);
    write(*laptop, big, std::string(100000, 'd'));
    startAll();

    ASSERT_TRUE(waitFor([&] { return tree(*desktop) == others; }, 60000)) << failureReport();
    ASSERT_TRUE(refusedAndRetried(big, "diskfull")) << failureReport();
    std::vector<std::string> notes = TestSupport::takeMessages(laptop->worker->notifications);
    EXPECT_EQ(1, std::count(notes.begin(), notes.end(), "Not sent: " + big + " (the server's disk is full)"));

    Poco::File(filler).remove();
    Tree all = others;
    all[big] = std::string(100000, 'd');
    EXPECT_TRUE(converge(all));
}

} // namespace
