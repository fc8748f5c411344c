// Two clients of one account and the server: every change made in one sync folder ends up, the
// same, in the other and in the server's storage, and no content is lost on the way.

#include "Harness.h"

#include <algorithm>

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
    ASSERT_TRUE(converge({{"a.txt", "one, edited on the laptop to a longer text"}, {"d", kFolder}, {"d/b.txt", "two"}}));
    // Same size, other bytes: the size alone does not tell the change.
    write(*desktop, "d/b.txt", "TWO");
    EXPECT_TRUE(converge({{"a.txt", "one, edited on the laptop to a longer text"}, {"d", kFolder}, {"d/b.txt", "TWO"}}));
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
        [](const Tree& tree) { return holdsContent(tree, "edited while the delete was on its way"); }, result));
}

TEST_F(Scenario, ALateJoinerGetsEverythingAndLosesNothingOfItsOwn) {
    startWith({{"a", kFolder}, {"a/one.txt", "1"}, {"two.txt", "2"}});
    Client& third = addClient("tablet");
    write(third, "a/three.txt", "3");
    start(third);
    EXPECT_TRUE(converge({{"a", kFolder}, {"a/one.txt", "1"}, {"a/three.txt", "3"}, {"two.txt", "2"}}));
}

} // namespace
