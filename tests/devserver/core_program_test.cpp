// The quillo-devserver program: its options, and a smoke test with curl against a running one.
#include "core_TestSupport.h"

#include "devserver/DevCommandLine.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <csignal>

using namespace CoreTest;
using QuilloDev::DevCommandLine;

// Checks the quillo-devserver command line and the built program itself. The account-spec and
// option tests call DevCommandLine::parseAccount and DevCommandLine::parse directly and compare
// the filled DevAccount and DevServerOptions fields, and every refusal must carry an error text
// that repeats no password. Two tests launch the program as a child process. One reads the
// listening URL from its first stdout line, then drives login, upload, a ranged download and a
// request without a session through curl in a temporary folder, and stops it with SIGTERM. The
// other checks that bad arguments end the program with exit code 2 and a usage text.
TEST(CoreProgram, AccountSpecs) {
    // Each case holds the spec text, whether it is parsed as a guest, and whether it should
    // succeed, then the four expected fields. The answer may hold colons, as in "Rex: the dog",
    // while an empty password, an empty profile, a question without an answer, or a question on a
    // guest entry is refused.
    const struct {
        const char* entry;
        bool guest;
        bool ok;
        const char *profile, *password, *question, *answer;
    } cases[] = {
        {"alice:secret", false, true, "alice", "secret", "", ""},
        {"alice:", false, false, "", "", "", ""},
        {"alice::q:a", false, false, "", "", "", ""},
        {"bob:pw:Your pet?:Rex: the dog", false, true, "bob", "pw", "Your pet?", "Rex: the dog"},
        {"carol:guestpw", true, true, "carol", "guestpw", "", ""},
        {"carol:pw:q:a", true, false, "", "", "", ""},
        {"nopassword", false, false, "", "", "", ""},
        {":pw", false, false, "", "", "", ""},
        {"bob:pw:question-without-answer", false, false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        QuilloDev::DevAccount account;
        std::string error;
        EXPECT_EQ(c.ok, DevCommandLine::parseAccount(c.entry, c.guest, account, error)) << c.entry;
        if (!c.ok) {
            // Only refusals have their text checked, and their account fields are not compared.
            // The password check is a substring search, so the text may not contain "pw" anywhere.
            EXPECT_FALSE(error.empty());
            // The refusal names no password.
            for (const char* secret : {"guestpw", "pw"})
                EXPECT_EQ(std::string::npos, error.find(secret)) << c.entry << ": " << error;
            continue;
        }
        EXPECT_EQ(c.profile, account.profile);
        EXPECT_EQ(c.password, account.password);
        EXPECT_EQ(c.question, account.question);
        EXPECT_EQ(c.answer, account.answer);
        EXPECT_EQ(c.guest, account.guest);
    }
}

TEST(CoreProgram, Options) {
    TempDir dir;
    // The accounts file has a comment line, an empty line and a CRLF line ending. Its two accounts
    // plus the --guest one give the three entries checked below, with the guest last.
    writeFile(dir.path() + "/accounts", "# test accounts\nann:pw1\n\nben:pw2:Q?:A\r\n");
    QuilloDev::DevServerOptions o;
    std::string error;
    ASSERT_TRUE(DevCommandLine::parse({"--storage", dir.path(), "--accounts-file", dir.path() + "/accounts",
                                       "--guest", "gus:gpw", "--port", "8123", "--os", "QUILLO_WIN32",
                                       "--lock-lapse", "5", "--quota", "1000", "--enable-faults",
                                       "--no-sync-plugin", "--disk-limit", "4096"},
                                      o, error))
        << error;
    ASSERT_EQ(3u, o.accounts.size());
    EXPECT_EQ("ben", o.accounts[1].profile);
    EXPECT_EQ("A", o.accounts[1].answer);
    EXPECT_TRUE(o.accounts[2].guest);
    EXPECT_EQ(8123, o.port);
    EXPECT_EQ("127.0.0.1", o.host) << "loopback unless told otherwise";
    EXPECT_EQ(5, o.lockLapseSeconds);
    EXPECT_EQ(1000, o.quotaBytes);
    EXPECT_TRUE(o.enableFaults);
    EXPECT_FALSE(o.syncPlugin);
    EXPECT_EQ(4096, o.diskLimitBytes);

    QuilloDev::DevServerOptions defaults;
    // Only --storage and one account are given. The cases below show that parse fails without
    // either of them.
    ASSERT_TRUE(DevCommandLine::parse({"--storage", "s", "--account", "a:b"}, defaults, error));
    EXPECT_FALSE(defaults.enableFaults) << "faults only with the explicit option";

    // A bad line of the accounts file is named by its number, never quoted.
    writeFile(dir.path() + "/bad-accounts", "ann:pw1\n:hidden-pw\n");
    QuilloDev::DevServerOptions fromBadFile;
    EXPECT_FALSE(DevCommandLine::parse({"--storage", "s", "--accounts-file", dir.path() + "/bad-accounts"},
                                       fromBadFile, error));
    EXPECT_NE(std::string::npos, error.find("line 2")) << error;
    EXPECT_EQ(std::string::npos, error.find("hidden-pw")) << error;

    // Each of these must fail: no storage, no account, a port above 65535, a flag missing its
    // value, the --cert option, an unknown flag, a negative disk limit, and an accounts file that
    // does not exist. The last argument is printed to name the case.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--account", "a:b"},
             {"--storage", "s"},
             {"--storage", "s", "--account", "a:b", "--port", "70000"},
             {"--storage", "s", "--account", "a:b", "--port"},
             {"--storage", "s", "--account", "a:b", "--cert", "c.pem"},
             {"--storage", "s", "--account", "a:b", "--frobnicate", "1"},
             {"--storage", "s", "--account", "a:b", "--disk-limit", "-1"},
             {"--storage", "s", "--accounts-file", dir.path() + "/missing"},
         }) {
        QuilloDev::DevServerOptions o2;
        EXPECT_FALSE(DevCommandLine::parse(bad, o2, error)) << bad.back();
    }
}

TEST(CoreProgram, CurlSmokeTest) {
    // The test is skipped rather than failed when curl is absent, since every step below shells
    // out to it.
    if (std::system("curl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    TempDir dir;
    Poco::Pipe out;
    // Only stdout is piped. Its first line carries the address the program is listening on.
    Poco::ProcessHandle handle = Poco::Process::launch(
        QUILLO_DEVSERVER_PROGRAM,
        {"--storage", dir.path() + "/storage", "--account", "alice:pw", "--guest", "gus:gpw"}, nullptr, &out,
        nullptr);
    Poco::PipeInputStream lines(out);
    std::string first;
    std::getline(lines, first);
    ASSERT_EQ(0u, first.find("listening on http://127.0.0.1:")) << first;
    const std::string url = first.substr(std::string("listening on ").size());
    const std::string d = "'" + dir.path() + "'";
    // curl runs inside the temporary folder, so the cookie jar and the output files land there.
    // Its stdout and its errors are appended to curl.log, which the 401 check reads. The lambda
    // returns the shell's exit status, which is 0 when curl succeeds.
    auto curl = [&](const std::string& args) {
        return std::system(("cd " + d + " && curl -sS --max-time 30 " + args + " >>curl.log 2>&1").c_str());
    };

    writeFile(dir.path() + "/data.bin", pattern(1 << 20, 5));
    // The password is sent as its SHA-1 text. -c stores the session cookie in jar, and the later
    // requests send it back with -b.
    EXPECT_EQ(0, curl("-c jar -o login.xml -d 'profile=alice&password=" + sha1("pw") + "' " + url +
                      "/core/loginprofile"));
    EXPECT_NE(std::string::npos, readFile(dir.path() + "/login.xml").find("<result>1</result>"));
    EXPECT_EQ(0, curl("-b jar -o up.xml -H 'Offset: 0' -F attachment=@data.bin '" + url +
                      "/upload?appname=sync&path=%2Ffiles%2Fin&expandzip=0'"));
    EXPECT_NE(std::string::npos, readFile(dir.path() + "/up.xml").find("Succeeded"));
    // -r 1000- asks for everything from byte 1000 on. part.bin must therefore equal the uploaded 1
    // MiB without its first 1000 bytes.
    EXPECT_EQ(0, curl("-b jar -r 1000- -o part.bin '" + url +
                      "/core/downloadfile?filepath=%2Ffiles%2Fin&filename=data.bin'"));
    EXPECT_EQ(readFile(dir.path() + "/data.bin").substr(1000), readFile(dir.path() + "/part.bin"));
    // This request sends no cookie jar. Without -f, curl still exits 0 on a 401, and -w writes the
    // status code into curl.log.
    EXPECT_EQ(0, curl("-o denied.xml -w '%{http_code}' '" + url + "/core/getsystemstatus'"));
    EXPECT_NE(std::string::npos, readFile(dir.path() + "/curl.log").find("401"));

    ::kill(handle.id(), SIGTERM);
    // Exit code 0 after SIGTERM shows the program ends normally on that signal.
    EXPECT_EQ(0, handle.wait());
}

TEST(CoreProgram, BadArgumentsExitWithUsage) {
    Poco::Pipe err;
    Poco::ProcessHandle handle =
        Poco::Process::launch(QUILLO_DEVSERVER_PROGRAM, {"--port", "1"}, nullptr, nullptr, &err);
    Poco::PipeInputStream text(err);
    // All of stderr is read before waiting, so the child cannot block on a full pipe.
    std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    // --port 1 without --storage or any account must be refused with exit code 2.
    EXPECT_EQ(2, handle.wait());
    EXPECT_NE(std::string::npos, all.find("usage:"));
}
