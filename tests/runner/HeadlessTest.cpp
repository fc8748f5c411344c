// The headless start-up as a separate process with its own home folder.

#include "tests/runner/RunnerTestSupport.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#ifndef QUILLO_HEADLESS_BIN
#error "QUILLO_HEADLESS_BIN must name the quillo-headless program"
#endif

using namespace RunnerTest;

namespace {

struct HeadlessRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

HeadlessRun runHeadless(const std::string& home) {
    Poco::Pipe outPipe;
    Poco::Pipe errPipe;
    Poco::Process::Env env{{"HOME", home}};
    Poco::ProcessHandle process = Poco::Process::launch(QUILLO_HEADLESS_BIN, Poco::Process::Args(), home,
                                                        nullptr, &outPipe, &errPipe, env);
    HeadlessRun run;
    Poco::PipeInputStream out(outPipe);
    Poco::PipeInputStream err(errPipe);
    Poco::StreamCopier::copyToString(out, run.out);
    Poco::StreamCopier::copyToString(err, run.err);
    run.exitCode = process.wait();
    return run;
}

} // namespace

TEST(Headless, FirstStartMakesEverythingAndSaysWhere) {
    TempDir home;
    const HeadlessRun run = runHeadless(home.path());
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;

    const std::string data = home.file("QuilloSyncData/client");
    EXPECT_TRUE(isFolder(home.file("QuilloSync")));
    EXPECT_TRUE(isFile(data + "/syncclient.db"));
    EXPECT_TRUE(isFile(data + "/syncclient.log"));
    const std::map<std::string, std::string> config{{"syncclientlocation", "DEFAULT"},
                                                    {"syncfolderlocation", "DEFAULT"}};
    EXPECT_EQ(config, configFields(home.file("syncclientconfig.xml")));

    for (const std::string& line :
         {"Configuration file: " + home.file("syncclientconfig.xml"),
          "Sync folder:        " + home.file("QuilloSync"), "Data folder:        " + data,
          "Database:           " + data + "/syncclient.db",
          "Log:                " + data + "/syncclient.log"})
        EXPECT_NE(std::string::npos, run.out.find(line + "\n")) << line << "\n" << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("(missing)")) << run.out;

    // A second start keeps the client id it printed the first time.
    const std::string::size_type at = run.out.find("Client id:");
    ASSERT_NE(std::string::npos, at);
    const std::string idLine = run.out.substr(at, run.out.find('\n', at) - at);
    const HeadlessRun again = runHeadless(home.path());
    ASSERT_EQ(0, again.exitCode) << again.err;
    EXPECT_NE(std::string::npos, again.out.find(idLine)) << again.out;
}

TEST(Headless, FoldersThatCannotBeMadeEndTheRunWithAnError) {
    TempDir home;
    writeFile(home.file("blocker"), "x");
    struct Case {
        const char* key;
        const char* message;
    };
    for (const Case& c : {Case{"syncclientlocation", "Failed to create required data directories."},
                          Case{"syncfolderlocation", "The sync folder cannot be created."}}) {
        writeConfig(home.file("syncclientconfig.xml"), {{c.key, home.file("blocker/inside")}});
        const HeadlessRun run = runHeadless(home.path());
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    }
}
