// Two clients that must end in the same state although the changes give the engine little to go by:
// edits that keep size and second, names the protocol cannot carry, a folder deleted on the server
// that still holds what was never synced, a sync folder that is not there, and both clients busy at
// once. Each ends with both folders and the server compared, and every version a user wrote kept.

#include "Harness.h"

#include "engine/AttributeManager.h"
#include "engine/SyncFolderMarker.h"

#include <Poco/File.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace E2E;
using Quillo::Sync::AttributeManager;

namespace {

std::string conflictCopyIn(const Tree& tree) {
    for (const auto& entry : tree)
        if (isConflictCopy(entry.first))
            return entry.first;
    return std::string();
}

// Every notification the client's worker queued so far.
std::vector<std::string> notificationsOf(Client& client) {
    std::vector<std::string> messages;
    std::string title, message, extra;
    while (client.worker->notifications.getNextItem(title, message, extra))
        messages.push_back(message);
    return messages;
}

class Convergence : public TwoClients {};

// Two edits to the same size within one second: the times tell them apart only below the second,
// so the desktop must neither take the laptop's version for its own nor drop it.
TEST_F(Convergence, SameSizeEditsWithinOneSecondGiveAConflictCopy) {
    startWith({{"f.txt", "aaaa"}});
    stop(*desktop);
    write(*laptop, "f.txt", "bbbb");
    ASSERT_TRUE(waitFor([&] { return serverTree()["f.txt"] == "bbbb"; }, 60000)) << failureReport();

    // The desktop's edit lands in the same second as the laptop's, with another fraction of it.
    const std::int64_t laptopTime = AttributeManager::getModifiedTime(laptop->path("f.txt"));
    const std::int64_t second = 10000000;
    const std::int64_t fraction = laptopTime % second;
    const std::int64_t desktopTime = laptopTime - fraction + (fraction + second / 2) % second;
    write(*desktop, "f.txt", "cccc");
    AttributeManager::setModifiedTime(desktop->path("f.txt"), desktopTime);
    start(*desktop);

    std::string copy;
    ASSERT_TRUE(waitFor(
        [&] {
            const Tree mine = tree(*desktop);
            copy = conflictCopyIn(mine);
            return mine.size() == 2 && !copy.empty() && mine.at(copy) == "bbbb" && mine.count("f.txt") &&
                   mine.at("f.txt") == "cccc";
        },
        60000))
        << failureReport();
    ASSERT_TRUE(runCycles(2));
    EXPECT_EQ((Tree{{"f.txt", "bbbb"}}), serverTree()) << failureReport();
    EXPECT_EQ((Tree{{"f.txt", "bbbb"}}), tree(*laptop)) << failureReport();

    // Once the user has dealt with the copy, the desktop's version is sent.
    remove(*desktop, copy);
    EXPECT_TRUE(converge({{"f.txt", "cccc"}}));
}

// A name with a carriage return or a line feed cannot travel in an upload's header: it stays
// local with one log line each time the scan passes it over, and everything else syncs.
TEST_F(Convergence, NamesNoUploadCanCarryStayLocalAndTheRestSyncs) {
    startWith({{"plain.txt", "p"}});
    write(*laptop, "carriage\rreturn.txt", "cr");
    write(*laptop, "line\nfeed.txt", "lf");
    write(*laptop, "two\nlines/inside.txt", "in");
    write(*laptop, "good.txt", "g");
    const Tree synced{{"plain.txt", "p"}, {"good.txt", "g"}};
    ASSERT_TRUE(waitFor([&] { return serverTree() == synced && tree(*desktop) == synced; }, 60000))
        << failureReport();
    EXPECT_GE(log->count("FCA: Ignoring name unsafe for the server: carriage\rreturn.txt"), 1)
        << failureReport();
    EXPECT_GE(log->count("FCA: Ignoring name unsafe for the server: line\nfeed.txt"), 1) << failureReport();

    // The transactions keep going through: a later change still syncs, and the names stay local.
    write(*laptop, "later.txt", "l");
    Tree expected = synced;
    expected["later.txt"] = "l";
    ASSERT_TRUE(waitFor([&] { return serverTree() == expected && tree(*desktop) == expected; }, 60000))
        << failureReport();
    const Tree mine = tree(*laptop);
    for (const char* name : {"carriage\rreturn.txt", "line\nfeed.txt", "two\nlines/inside.txt"})
        EXPECT_TRUE(mine.count(name)) << name;
}

// The server deletes a folder in which one client keeps what it never synced: a conflict copy and
// hidden notes stay with their folder; a folder that holds nothing but scratch files goes.
TEST_F(Convergence, AFolderDeletedOnTheServerKeepsWhatWasNeverSynced) {
    startWith({{"d", kFolder}, {"d/a.txt", "a"}, {"s", kFolder}, {"s/b.txt", "b"}, {"top.txt", "t"}});
    const std::string copy = "d/a(Conflict_tablet_2024-01-02-03-04-05).txt";
    write(*desktop, copy, "a version of the tablet's");
    write(*desktop, "d/.notes", "my notes");
    write(*desktop, "d/~scratch", "x");
    write(*desktop, "s/~lock", "x");
    write(*desktop, "s/file.tmp", "x");
    ASSERT_TRUE(runCycles(2));

    remove(*laptop, "d");
    remove(*laptop, "s");
    const Tree rest{{"top.txt", "t"}};
    ASSERT_TRUE(waitFor(
        [&] {
            return serverTree() == rest && tree(*laptop) == rest && !exists(desktop->path("d/a.txt")) &&
                   !exists(desktop->path("s"));
        },
        60000))
        << failureReport();
    ASSERT_TRUE(runCycles(2));
    EXPECT_EQ((Tree{{"top.txt", "t"},
                    {"d", kFolder},
                    {copy, "a version of the tablet's"},
                    {"d/.notes", "my notes"},
                    {"d/~scratch", "x"}}),
              tree(*desktop))
        << failureReport();
    EXPECT_EQ(rest, serverTree()) << failureReport();
    EXPECT_GE(log->count("FS Cannot Delete Folder: " + desktop->path("d") + " Found file : "), 1)
        << failureReport();
}

// A file is written into a folder just as the deletion of that folder from the server is applied:
// it stays with its folder, and the next cycle sends both to the server and the other client.
TEST_F(Convergence, AFileWrittenIntoAFolderAsTheServerDeletesItReachesEveryone) {
    startWith({{"d", kFolder}, {"d/a.txt", "a"}, {"top.txt", "t"}});
    // Set while the desktop's worker runs, which reads it only while it removes a folder; it
    // outlives this body, as the worker may.
    auto written = std::make_shared<std::atomic<int>>(0);
    const std::string folder = desktop->path("d");
    desktop->worker->seams.removalChecked = [written, folder](const std::string& path) {
        if (path == folder && (*written)++ == 0)
            writeFile(path + "/late.txt", "written as the folder went");
    };
    remove(*laptop, "d");
    EXPECT_TRUE(converge({{"d", kFolder}, {"d/late.txt", "written as the folder went"}, {"top.txt", "t"}}));
    EXPECT_EQ(1, written->load());
}

// The sync folder is not there (a file system not mounted) and an empty folder stands in its
// place: nothing is deleted anywhere, the user is told, and syncing goes on once it is back.
TEST_F(Convergence, ASyncFolderThatIsNotThereDeletesNothingUntilItIsBack) {
    const Tree initial{{"a.txt", "a"}, {"d", kFolder}, {"d/b.txt", "b"}};
    startWith(initial);
    notificationsOf(*laptop);
    // Whoever shows the line waits to be told of each change of it instead of asking again and again.
    std::atomic<int> lineChanges{0};
    laptop->worker->setFolderMissingListener([&lineChanges] { ++lineChanges; });
    const std::string away = laptop->syncFolder + ".unmounted";
    ASSERT_EQ(0, std::rename(laptop->syncFolder.c_str(), away.c_str()));
    Poco::File(laptop->syncFolder).createDirectories();
    write(*laptop, "written-into-the-stand-in.txt", "s");
    poke(*laptop);

    const std::string told =
        "The sync folder is missing. Nothing is synced until it is back or the sync data is reset.";
    std::vector<std::string> messages;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const std::string& m : notificationsOf(*laptop))
                messages.push_back(m);
            return std::count(messages.begin(), messages.end(), told) > 0 &&
                   log->count("FCA: The sync folder's marker") > 0;
        },
        60000))
        << failureReport();
    // Meanwhile the desktop changes something the laptop must not fetch into the stand-in.
    write(*desktop, "while-away.txt", "w");
    ASSERT_TRUE(waitFor([&] { return serverTree().count("while-away.txt") > 0; }, 60000)) << failureReport();
    poke(*laptop);
    ASSERT_TRUE(runCycles(3));
    Tree expected = initial;
    expected["while-away.txt"] = "w";
    EXPECT_EQ(expected, serverTree()) << failureReport();
    EXPECT_EQ(expected, tree(*desktop)) << failureReport();
    EXPECT_EQ((Tree{{"written-into-the-stand-in.txt", "s"}}), tree(*laptop)) << failureReport();
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(), told)) << "told once, not at every cycle";
    // The log says what is missing and how to go on, once.
    const std::string line = "Sync folder " + laptop->syncFolder +
                             " is there, but its marker file .quillosync is missing, so nothing is synced or "
                             "deleted: if this is the right folder, make an empty file .quillosync in it to "
                             "resume syncing, or reset the sync data";
    EXPECT_EQ(1, log->count(line)) << failureReport();
    EXPECT_EQ(line, laptop->worker->folderMissingLine());
    EXPECT_EQ(1, lineChanges.load());

    // Back in place: the laptop catches up, and what it missed arrives.
    Poco::File(laptop->syncFolder).remove(true);
    ASSERT_EQ(0, std::rename(away.c_str(), laptop->syncFolder.c_str()));
    poke(*laptop);
    ASSERT_TRUE(converge(expected));
    EXPECT_EQ("", laptop->worker->folderMissingLine());
    EXPECT_EQ(2, lineChanges.load());
    laptop->worker->setFolderMissingListener(nullptr);
    // Its watcher works again in the folder that came back.
    write(*laptop, "after.txt", "after");
    expected["after.txt"] = "after";
    EXPECT_TRUE(converge(expected));
}

// Both clients change many files at once, so that each keeps applying the other's changes: neither
// may keep the lock to itself, and a new file on either still reaches the other.
TEST_F(Convergence, TwoBusyClientsBothGetTheirCycles) {
    Tree expected;
    for (int i = 0; i < 12; ++i) {
        expected["shared/f" + std::to_string(i) + ".txt"] = "v0-" + std::to_string(i);
    }
    expected["shared"] = kFolder;
    startWith(expected);
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 12; ++i) {
            Client& editor = i % 2 == 0 ? *laptop : *desktop;
            const std::string name = "shared/f" + std::to_string(i) + ".txt";
            expected[name] = "v" + std::to_string(round) + "-" + std::to_string(i) + "-" + editor.name;
            write(editor, name, expected[name]);
        }
    }
    write(*desktop, "from-desktop.txt", "d");
    write(*laptop, "from-laptop.txt", "l");
    expected["from-desktop.txt"] = "d";
    expected["from-laptop.txt"] = "l";
    EXPECT_TRUE(converge(expected));
}

} // namespace
