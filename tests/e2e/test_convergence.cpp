// Changes that leave the clients' own leftovers in the way: copies a cut-off cycle left in the
// download cache, paths that change from a file to a folder and back, a rename racing an edit.
// Each ends with both clients and the server holding the same tree, nothing staged on the
// server, and every version a user wrote still there.

#include "Harness.h"

#include "basekit/Util.h"

#include <Poco/File.h>

#include <algorithm>

using namespace E2E;

namespace {

std::string patterned(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned value = seed;
    for (std::size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        data[i] = static_cast<char>(value >> 16);
    }
    return data;
}

class Convergence : public Harness {
protected:
    void SetUp() override {
        Harness::SetUp();
        laptop = &addClient("laptop");
        desktop = &addClient("desktop");
    }

    void startWith(const Tree& initial) {
        for (const auto& entry : initial) {
            if (entry.second == kFolder)
                makeFolder(*laptop, entry.first);
            else
                write(*laptop, entry.first, entry.second);
        }
        startAll();
        ASSERT_TRUE(converge(initial));
    }

    std::string cached(const Client& client, const std::string& relative) const {
        return client.dataFolder + "/.quillocache/" + relative;
    }

    Client* laptop = nullptr;
    Client* desktop = nullptr;
};

TEST_F(Convergence, ACopyLeftInTheCacheIsNotTakenForANewerVersionOfTheSameSize) {
    // The delta lists files by object id: the small file is fetched before the large one.
    ASSERT_LT(Quillo::Util::createUUIDFromString("notes.txt"),
              Quillo::Util::createUUIDFromString("video.bin"));
    const std::string video = patterned(600000, 3);
    // Every download of the large file is cut off, so the desktop's cycles end before they apply
    // anything, with the small file complete in its cache.
    QuilloDev::DevFault cut;
    cut.truncateAt = 200000;
    server->setFault("/core/downloadfile", cut);
    write(*laptop, "notes.txt", "version one");
    write(*laptop, "video.bin", video);
    startAll();
    ASSERT_TRUE(waitFor(
        [&] {
            return exists(cached(*desktop, "notes.txt")) &&
                   readFile(cached(*desktop, "notes.txt")) == "version one";
        },
        60000))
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

TEST_F(Convergence, AFileAndAFolderThatSwapKindsConvergeBothWays) {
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

TEST_F(Convergence, AFolderReplacedByAFileWhileTheOtherSideAddsToItKeepsBoth) {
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
        return copyKept && mine.size() == expected.size() + 1 &&
               without(mine,
                       [](const std::string& path) {
                           return path.find("(Conflict_") != std::string::npos;
                       }) == expected &&
               tree(*laptop) == expected && serverTree() == expected && stagedFiles().empty();
    };
    ASSERT_TRUE(waitFor(settled, 60000)) << failureReport();
    ASSERT_TRUE(runCycles(2));
    EXPECT_TRUE(settled()) << failureReport();
}

TEST_F(Convergence, ARenameWhileTheOtherSideEditsKeepsTheEdit) {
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

} // namespace
