// Two clients of one account and the server: every change made in one sync folder ends up, the
// same, in the other and in the server's storage, with nothing left staged there, and no content
// is lost on the way: also when the clients' own leftovers are in the way (copies a cut-off cycle
// left in the download cache, paths that change from a file to a folder and back).

#include "Harness.h"

#include "basekit/Util.h"

#include <algorithm>
#include <map>
#include <vector>

using namespace E2E;

namespace {

// True when some file of the tree holds exactly this content.
bool holdsContent(const Tree& tree, const std::string& content) {
    return std::any_of(tree.begin(), tree.end(),
                       [&](const Tree::value_type& entry) { return entry.second == content; });
}

class Scenario : public TwoClients {};

TEST_F(Scenario, NewFilesAndFoldersTravelBothWays) {
    write(*laptop, "notes.txt", "from the laptop");
    write(*laptop, "docs/plan/week.txt", "monday");
    makeFolder(*laptop, "empty");
    write(*desktop, "photos/2024/a.jpg", std::string(300000, 'j'));
    write(*desktop, "zero.bin", "");
    startAll();
    ASSERT_TRUE(converge({{"notes.txt", "from the laptop"},
                          {"docs", kFolder},
                          {"docs/plan", kFolder},
                          {"docs/plan/week.txt", "monday"},
                          {"empty", kFolder},
                          {"photos", kFolder},
                          {"photos/2024", kFolder},
                          {"photos/2024/a.jpg", std::string(300000, 'j')},
                          {"zero.bin", ""}}));

    // And again while both run: the watcher, not the start-up scan, finds these.
    write(*desktop, "docs/plan/later.txt", "tuesday");
    makeFolder(*laptop, "inbox/new");
    Tree expected = serverTree();
    expected["docs/plan/later.txt"] = "tuesday";
    expected["inbox"] = kFolder;
    expected["inbox/new"] = kFolder;
    EXPECT_TRUE(converge(expected));
}

TEST_F(Scenario, EditsTravelBothWays) {
    startWith({{"a.txt", "one"}, {"d", kFolder}, {"d/b.txt", "two"}});
    write(*laptop, "a.txt", "one, edited on the laptop to a longer text");
    ASSERT_TRUE(converge(
        {{"a.txt", "one, edited on the laptop to a longer text"}, {"d", kFolder}, {"d/b.txt", "two"}}));
    // Same size, other bytes: the size alone does not tell the change.
    write(*desktop, "d/b.txt", "TWO");
    EXPECT_TRUE(converge(
        {{"a.txt", "one, edited on the laptop to a longer text"}, {"d", kFolder}, {"d/b.txt", "TWO"}}));
}

// The server holds a file of the same size: only a whole-file checksum tells whether it is this
// file, so the edit goes out whole in the cycle that finds it, with no refused transaction.
TEST_F(Scenario, ASameSizeEditGoesOutInItsOwnCycle) {
    startWith({{"f.txt", "aaaa"}, {"same.txt", "kept"}});
    const int endsBefore = server->requestCount("/app/sync/endtransaction");
    write(*laptop, "f.txt", "bbbb");
    ASSERT_TRUE(waitFor([&] { return serverTree()["f.txt"] == "bbbb"; }, 60000)) << failureReport();
    EXPECT_EQ(endsBefore + 1, server->requestCount("/app/sync/endtransaction")) << failureReport();
    EXPECT_EQ(0, log->count("FS END TRANSACTION FAILED")) << failureReport();
    EXPECT_TRUE(converge({{"f.txt", "bbbb"}, {"same.txt", "kept"}}));
}

TEST_F(Scenario, DeletesTravelBothWays) {
    startWith({{"keep.txt", "k"}, {"gone.txt", "g"}, {"also-gone.txt", "a"}, {"d", kFolder}});
    remove(*desktop, "gone.txt");
    ASSERT_TRUE(converge({{"keep.txt", "k"}, {"also-gone.txt", "a"}, {"d", kFolder}}));
    remove(*laptop, "also-gone.txt");
    remove(*laptop, "d");
    EXPECT_TRUE(converge({{"keep.txt", "k"}}));
}

TEST_F(Scenario, AFolderDeletedWithItsContents) {
    startWith({{"top", kFolder},
               {"top/a.txt", "a"},
               {"top/sub", kFolder},
               {"top/sub/b.txt", "b"},
               {"top/sub/deeper", kFolder},
               {"top/sub/deeper/c.txt", "c"},
               {"other.txt", "o"}});
    remove(*desktop, "top");
    EXPECT_TRUE(converge({{"other.txt", "o"}}));
}

TEST_F(Scenario, RenamesOfFilesAndFolders) {
    startWith({{"old.txt", "content"}, {"box", kFolder}, {"box/in.txt", "inside"}});
    rename(*laptop, "old.txt", "new.txt");
    ASSERT_TRUE(converge({{"new.txt", "content"}, {"box", kFolder}, {"box/in.txt", "inside"}}));
    rename(*desktop, "box", "crate");
    EXPECT_TRUE(converge({{"new.txt", "content"}, {"crate", kFolder}, {"crate/in.txt", "inside"}}));
}

TEST_F(Scenario, TheSameFileEditedOnTwoClientsKeepsBothVersions) {
    startWith({{"report.txt", "draft"}});
    stop(*desktop);
    write(*laptop, "report.txt", "the laptop's version");
    ASSERT_TRUE(waitFor([&] { return serverTree()["report.txt"] == "the laptop's version"; }, 60000))
        << failureReport();
    write(*desktop, "report.txt", "the desktop's version, longer");
    start(*desktop);

    // The desktop keeps its edit and puts the server's version beside it; a conflict copy stays
    // on its client, and the edit waits until the user has dealt with the copy.
    std::string copy;
    ASSERT_TRUE(waitFor(
        [&] {
            const Tree mine = tree(*desktop);
            for (const auto& entry : mine)
                if (isConflictCopy(entry.first))
                    copy = entry.first;
            return mine.size() == 2 && !copy.empty() && mine.at(copy) == "the laptop's version" &&
                   mine.count("report.txt") && mine.at("report.txt") == "the desktop's version, longer";
        },
        60000))
        << failureReport();
    EXPECT_EQ(0u, copy.find("report(Conflict_laptop_")) << copy;
    EXPECT_EQ(".txt", copy.substr(copy.size() - 4));
    ASSERT_TRUE(runCycles(2));
    EXPECT_EQ((Tree{{"report.txt", "the laptop's version"}}), serverTree()) << failureReport();
    EXPECT_EQ((Tree{{"report.txt", "the laptop's version"}}), tree(*laptop)) << failureReport();

    remove(*desktop, copy);
    EXPECT_TRUE(converge({{"report.txt", "the desktop's version, longer"}}));
}

TEST_F(Scenario, ALocalEditRacingARemoteDeleteKeepsTheEdit) {
    startWith({{"shared.txt", "original"}, {"other.txt", "o"}});
    stop(*desktop);
    remove(*laptop, "shared.txt");
    ASSERT_TRUE(waitFor([&] { return !serverTree().count("shared.txt"); }, 60000)) << failureReport();
    write(*desktop, "shared.txt", "edited while the delete was on its way");
    start(*desktop);
    Tree result;
    EXPECT_TRUE(convergeSame(
        [](const Tree& tree) { return holdsContent(tree, "edited while the delete was on its way"); },
        result));
}

TEST_F(Scenario, ALateJoinerGetsEverythingAndLosesNothingOfItsOwn) {
    startWith({{"a", kFolder}, {"a/one.txt", "1"}, {"two.txt", "2"}});
    Client& third = addClient("tablet");
    write(third, "a/three.txt", "3");
    start(third);
    EXPECT_TRUE(converge({{"a", kFolder}, {"a/one.txt", "1"}, {"a/three.txt", "3"}, {"two.txt", "2"}}));
}

TEST_F(Scenario, ACopyLeftInTheCacheIsNotTakenForANewerVersionOfTheSameSize) {
    // The delta lists files by object id: the small file is fetched before the large one.
    ASSERT_LT(Quillo::Util::createUUIDFromString("notes.txt"),
              Quillo::Util::createUUIDFromString("video.bin"));
    const std::string video(600000, 'v');
    // Every download of the large file is cut off, so the desktop's cycles end before they apply
    // anything, with the small file complete in its cache.
    QuilloDev::DevFault cut;
    cut.truncateAt = 200000;
    server->setFault("/core/downloadfile", cut);
    write(*laptop, "notes.txt", "version one");
    write(*laptop, "video.bin", video);
    startAll();
    const std::string cached = desktop->dataFolder + "/.quillocache/notes.txt";
    ASSERT_TRUE(waitFor([&] { return exists(cached) && readFile(cached) == "version one"; }, 60000))
        << failureReport();
    stop(*desktop);

    // Edited elsewhere in the meantime, keeping its size.
    write(*laptop, "notes.txt", "version two");
    ASSERT_TRUE(waitFor([&] { return serverTree()["notes.txt"] == "version two"; }, 60000))
        << failureReport();
    server->clearFaults();
    start(*desktop);
    EXPECT_TRUE(converge({{"notes.txt", "version two"}, {"video.bin", video}}));
}

TEST_F(Scenario, AFileAndAFolderThatSwapKindsConvergeBothWays) {
    startWith({{"doc", "a file"},
               {"box", kFolder},
               {"box/in.txt", "inside"},
               {"box/sub", kFolder},
               {"box/sub/deep.txt", "deep"}});

    remove(*laptop, "doc");
    write(*laptop, "doc/inner.txt", "the file became a folder");
    remove(*laptop, "box");
    write(*laptop, "box", "the folder became a file");
    ASSERT_TRUE(converge({{"doc", kFolder},
                          {"doc/inner.txt", "the file became a folder"},
                          {"box", "the folder became a file"}}));

    // And back, from the other client, whose cache still holds the folders of the first tree.
    remove(*desktop, "doc");
    write(*desktop, "doc", "a file again");
    remove(*desktop, "box");
    write(*desktop, "box/again.txt", "a folder again");
    EXPECT_TRUE(converge({{"doc", "a file again"}, {"box", kFolder}, {"box/again.txt", "a folder again"}}));
}

TEST_F(Scenario, AFolderReplacedByAFileWhileTheOtherSideAddsToItKeepsBoth) {
    startWith({{"box", kFolder}, {"box/in.txt", "inside"}});
    stop(*desktop);
    remove(*laptop, "box");
    write(*laptop, "box", "the folder became a file");
    ASSERT_TRUE(waitFor([&] { return serverTree()["box"] == "the folder became a file"; }, 60000))
        << failureReport();
    write(*desktop, "box/added.txt", "added on the desktop meanwhile");
    start(*desktop);

    // The desktop's new file keeps its folder, which reaches everyone; the laptop's file lands
    // beside it as a conflict copy, which like every conflict copy stays on its client.
    const Tree expected{{"box", kFolder}, {"box/added.txt", "added on the desktop meanwhile"}};
    auto settled = [&] {
        const Tree mine = tree(*desktop);
        const bool copyKept = std::any_of(mine.begin(), mine.end(), [](const Tree::value_type& entry) {
            return entry.first.find("box(Conflict_laptop_") == 0 &&
                   entry.second == "the folder became a file";
        });
        return copyKept && mine.size() == expected.size() + 1 && without(mine, isConflictCopy) == expected &&
               tree(*laptop) == expected && serverTree() == expected && stagedFiles().empty();
    };
    ASSERT_TRUE(waitFor(settled, 60000)) << failureReport();
    ASSERT_TRUE(runCycles(2));
    EXPECT_TRUE(settled()) << failureReport();
}

TEST_F(Scenario, ARenameWhileTheOtherSideEditsKeepsTheEdit) {
    startWith({{"plan.txt", "first draft"}, {"other.txt", "o"}});
    stop(*desktop);
    rename(*laptop, "plan.txt", "plan-final.txt");
    ASSERT_TRUE(waitFor(
        [&] { return !serverTree().count("plan.txt") && serverTree().count("plan-final.txt"); }, 60000))
        << failureReport();
    write(*desktop, "plan.txt", "first draft, edited on the desktop");
    start(*desktop);
    EXPECT_TRUE(converge({{"plan-final.txt", "first draft"},
                          {"plan.txt", "first draft, edited on the desktop"},
                          {"other.txt", "o"}}));
}

// A file made on both sides with the same bytes is one file: the second side takes the first's
// version as its own, with no conflict copy, whether it had recorded its file yet or not.
TEST_F(Scenario, IdenticalFilesMadeOnBothSidesMakeNoConflictCopy) {
    startWith({{"other.txt", "o"}});
    stop(*desktop);
    write(*laptop, "alike.txt", "the very same bytes");
    ASSERT_TRUE(waitFor([&] { return serverTree().count("alike.txt") > 0; }, 60000)) << failureReport();
    write(*desktop, "alike.txt", "the very same bytes");
    start(*desktop);
    ASSERT_TRUE(converge({{"other.txt", "o"}, {"alike.txt", "the very same bytes"}}));

    // Both running: each side records its own file before it hears of the other's.
    write(*laptop, "both/twin.txt", "made twice");
    write(*desktop, "both/twin.txt", "made twice");
    EXPECT_TRUE(converge({{"other.txt", "o"},
                          {"alike.txt", "the very same bytes"},
                          {"both", kFolder},
                          {"both/twin.txt", "made twice"}}));
}

// Two long names that begin alike, both edited on both sides: each keeps its own conflict copy
// through the clean-ups of later copies, each waits for its own copy alone, and every version
// reaches the server in the end.
TEST_F(Scenario, TwoLongNamesThatBeginAlikeKeepTheirOwnConflictCopies) {
    const std::string shared(240, 'n');
    const std::string a = shared + "-a.txt";
    const std::string b = shared + "-b.txt";
    startWith({{a, "a v1"}, {b, "b v1"}});
    stop(*desktop);
    write(*laptop, a, "a from the laptop");
    write(*laptop, b, "b from the laptop");
    ASSERT_TRUE(waitFor(
        [&] { return serverTree()[a] == "a from the laptop" && serverTree()[b] == "b from the laptop"; },
        60000))
        << failureReport();
    write(*desktop, a, "a from the desktop, longer");
    write(*desktop, b, "b from the desktop, longer");
    start(*desktop);

    // The copies on the desktop, by content; false when a local edit is not as the user left it.
    auto copiesOnDesktop = [&](std::map<std::string, std::string>& byContent) {
        byContent.clear();
        const Tree mine = tree(*desktop);
        for (const auto& entry : mine)
            if (isConflictCopy(entry.first))
                byContent[entry.second] = entry.first;
        return mine.count(a) && mine.at(a) == "a from the desktop, longer" && mine.count(b) &&
               mine.at(b) == "b from the desktop, longer";
    };
    std::map<std::string, std::string> copies;
    auto holdsCopies = [&](const std::vector<std::string>& contents) {
        if (!copiesOnDesktop(copies) || copies.size() != contents.size())
            return false;
        for (const std::string& content : contents)
            if (!copies.count(content))
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return holdsCopies({"a from the laptop", "b from the laptop"});
        },
        60000))
        << failureReport();

    // Later edits on the laptop replace each file's own copy on the desktop, one clean-up each.
    write(*laptop, b, "b again from the laptop");
    ASSERT_TRUE(waitFor(
        [&] {
            return holdsCopies({"a from the laptop", "b again from the laptop"});
        },
        60000))
        << failureReport();
    write(*laptop, a, "a again from the laptop");
    ASSERT_TRUE(waitFor(
        [&] {
            return holdsCopies({"a again from the laptop", "b again from the laptop"});
        },
        60000))
        << failureReport();

    // The user deals with b's copy: b's edit goes out, a still waits for its own copy.
    remove(*desktop, copies.at("b again from the laptop"));
    ASSERT_TRUE(waitFor([&] { return serverTree()[b] == "b from the desktop, longer"; }, 60000))
        << failureReport();
    ASSERT_TRUE(runCycles(2));
    EXPECT_EQ("a again from the laptop", serverTree()[a]) << failureReport();
    remove(*desktop, copies.at("a again from the laptop"));
    EXPECT_TRUE(converge({{a, "a from the desktop, longer"}, {b, "b from the desktop, longer"}}));
}

// The laptop renames a folder while the desktop adds a file to it, and the desktop's file reaches
// the server first: the server refuses the laptop's delete of the folder, which is not empty, and
// takes the rest of the rename without it. While the laptop is away the desktop is given the
// renamed files and sends nothing back; once the laptop is back (its folder alive again, with the
// desktop's file in it) the folder goes up alive, and each file is downloaded once.
TEST_F(Scenario, ARenameRacingAnAddSendsAndFetchesEachRecordOnce) {
    Tree initial{{"p", kFolder}};
    Tree expected{{"q", kFolder}, {"p", kFolder}, {"p/added-on-B.txt", "added on the desktop"}};
    for (int i = 0; i < 5; ++i) {
        const std::string name = "/f" + std::to_string(i) + ".txt";
        initial["p" + name] = "file " + std::to_string(i);
        expected["q" + name] = "file " + std::to_string(i);
    }
    startWith(initial);
    stop(*desktop);

    // The laptop records the rename, but takes no lock until the desktop's file is on the server.
    QuilloDev::DevFault noLock;
    noLock.status = 503;
    server->setFault("/app/sync/lock", noLock);
    rename(*laptop, "p", "q");
    ASSERT_TRUE(waitFor(
        [&] {
            Quillo::Sync::FSSyncRecordPtr folder = laptop->db->getRecordByPath("p");
            return folder && folder->isDeleted();
        },
        60000))
        << failureReport();
    stop(*laptop);
    server->clearFaults();
    write(*desktop, "p/added-on-B.txt", "added on the desktop");
    start(*desktop);
    ASSERT_TRUE(waitFor([&] { return serverTree().count("p/added-on-B.txt") > 0; }, 60000))
        << failureReport();

    // The server refuses only the old folder's deletion, as a file is in it now: the rest of the
    // rename goes in the same cycle, after the laptop fetched the desktop's file.
    const int downloadsBefore = server->requestCount("/core/downloadfile");
    start(*laptop);
    ASSERT_TRUE(waitFor([&] { return log->count("FS END TRANSACTION FAILED: foldernotempty") > 0; }, 60000))
        << failureReport();
    ASSERT_TRUE(waitFor([&] { return serverTree() == expected; }, 60000)) << failureReport();
    stop(*laptop);
    const int endsAway = server->requestCount("/app/sync/endtransaction");
    ASSERT_TRUE(waitFor([&] { return tree(*desktop) == expected; }, 60000)) << failureReport();
    ASSERT_TRUE(runCycles(2)) << failureReport();
    EXPECT_EQ(endsAway, server->requestCount("/app/sync/endtransaction")) << "the desktop sends nothing back";

    // Back, the laptop sends the folder's deletion once more before its first scan has seen its
    // folder again, and then the folder alive.
    start(*laptop);
    ASSERT_TRUE(converge(expected));
    EXPECT_LE(server->requestCount("/app/sync/endtransaction") - endsAway, 3) << failureReport();
    EXPECT_LE(log->count("FS END TRANSACTION FAILED"), 2) << failureReport();
    EXPECT_EQ(6, server->requestCount("/core/downloadfile") - downloadsBefore)
        << "the desktop's file to the laptop and each of the laptop's five files to the desktop, once\n"
        << failureReport();
}

} // namespace
