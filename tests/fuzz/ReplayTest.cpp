/*
 * Replays the saved fuzz corpus through the fuzz targets as ordinary gtest tests, so every seed
 * runs without a fuzzer. replay lists the files of QUILLO_FUZZ_CORPUS/<name>, reads each one whole
 * and hands its bytes to a target. Each per-parser test expects a non-empty folder, and the last
 * test feeds every folder to every target.
 */
#include "FuzzTargets.h"

#include <gtest/gtest.h>

#include <Poco/File.h>
#include <Poco/Path.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

typedef void (*Target)(const std::uint8_t*, std::size_t);

// Runs the target over every saved input of its corpus folder; a crash or an abort fails the test.
std::size_t replay(const std::string& name, Target target) {
    const std::string folder = std::string(QUILLO_FUZZ_CORPUS) + "/" + name;
    std::vector<std::string> files;
    Poco::File(folder).list(files);
    std::size_t count = 0;
    for (const std::string& file : files) {
        std::ifstream in(folder + "/" + file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Puts the file's name into any failure reported while the target runs.
        SCOPED_TRACE(file);
        target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    return count;
}

} // namespace

TEST(FuzzCorpusReplay, RowBytes) {
    EXPECT_GT(replay("row", &QuilloFuzz::rowBytes), 0u);
}

TEST(FuzzCorpusReplay, MessageBytes) {
    EXPECT_GT(replay("message", &QuilloFuzz::messageBytes), 0u);
}

TEST(FuzzCorpusReplay, StatusSetText) {
    EXPECT_GT(replay("statusset", &QuilloFuzz::statusSetText), 0u);
}

TEST(FuzzCorpusReplay, EveryParserOverEveryInput) {
    // Results are not checked here: a target that gets another parser's input only has to not
    // crash.
    for (const char* name : {"row", "message", "statusset"}) {
        replay(name, &QuilloFuzz::rowBytes);
        replay(name, &QuilloFuzz::messageBytes);
        replay(name, &QuilloFuzz::statusSetText);
    }
}
