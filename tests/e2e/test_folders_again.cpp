// Folders deleted and made again under the same names: each later delete must reach the other
// client and the server like the first one, whoever made the folder again.

#include "Harness.h"

using namespace E2E;

namespace {

class FoldersAgain : public TwoClients {};

// The folder goes, the other side makes it again with a file in it, it goes again; then the
// roles change.
TEST_F(FoldersAgain, AFolderDeletedMadeAgainByEachSideInTurnAndDeletedAgainReachesEveryone) {
    const Tree rest{{"top.txt", "t"}};
    startWith({{"same", kFolder}, {"same/x.txt", "x"}, {"top.txt", "t"}});

    struct Turn {
        Client* deleter;
        Client* maker;
        const char* file;
    };
    for (const Turn& turn : {Turn{laptop, desktop, "same/y.txt"}, Turn{desktop, laptop, "same/z.txt"},
                             Turn{laptop, desktop, "same/w.txt"}}) {
        SCOPED_TRACE(std::string(turn.deleter->name) + " deletes, " + turn.maker->name + " makes " +
                     turn.file);
        remove(*turn.deleter, "same");
        ASSERT_TRUE(converge(rest)) << failureReport();

        write(*turn.maker, turn.file, turn.maker->name);
        ASSERT_TRUE(converge({{"same", kFolder}, {turn.file, turn.maker->name}, {"top.txt", "t"}}))
            << failureReport();
    }
    remove(*laptop, "same");
    EXPECT_TRUE(converge(rest)) << failureReport();
}

// A folder deleted and then made again empty, by the side that deleted it or by the other one,
// reaches the server and the other client as the new folder it is.
TEST_F(FoldersAgain, AFolderDeletedAndMadeAgainEmptyReachesEveryone) {
    const Tree rest{{"top.txt", "t"}};
    const Tree again{{"same", kFolder}, {"top.txt", "t"}};
    startWith({{"same", kFolder}, {"same/x.txt", "x"}, {"top.txt", "t"}});
    for (Client* maker : {laptop, desktop}) {
        SCOPED_TRACE(std::string("made again by the ") + maker->name);
        remove(*laptop, "same");
        ASSERT_TRUE(converge(rest)) << failureReport();

        makeFolder(*maker, "same");
        ASSERT_TRUE(converge(again)) << failureReport();
    }
}

// The user empties the sync folder, later fills folders of the old names again, and then deletes
// everything: every delete goes everywhere, the folders' contents included.
TEST_F(FoldersAgain, EmptiedRefilledUnderTheOldNamesAndDeletedAgainGoesEverywhere) {
    const Tree initial{{"a", kFolder}, {"a/one.txt", "1"},   {"a/b", kFolder}, {"a/b/two.txt", "2"},
                       {"c", kFolder}, {"c/three.txt", "3"}, {"top.txt", "t"}};
    startWith(initial);
    for (const char* name : {"a", "c", "top.txt"})
        remove(*laptop, name);
    ASSERT_TRUE(converge({})) << failureReport();

    const Tree refilled{{"a", kFolder},        {"a/new.txt", "n"}, {"a/b", kFolder},
                        {"a/b/deep.txt", "d"}, {"c", kFolder},     {"c/three.txt", "3 again"},
                        {"top.txt", "t again"}};
    for (const auto& entry : refilled)
        if (entry.second != kFolder)
            write(*laptop, entry.first, entry.second);
    ASSERT_TRUE(converge(refilled)) << failureReport();

    for (const char* name : {"a", "c", "top.txt"})
        remove(*laptop, name);
    EXPECT_TRUE(converge({})) << failureReport();
}

} // namespace
