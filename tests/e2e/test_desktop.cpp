// The tray application as a whole process on the private desktop, against a quillo-devserver
// process: the first start asks for an account, a start with a stored account goes to the tray,
// its menu opens on a right click, a file from a second client arrives with a desktop
// notification, the menu's update check fails on a version file without a usable version, and
// SIGTERM (a session's log-out) ends it as the tray's Exit does. The screen is
// photographed at each step; the pictures land in QUILLO_SCREENSHOT_DIR.

#include "ProcessSupport.h"
#include "basekit/VariantRow.h"
#include "tests/support/Command.h"
#include "tests/support/PrivateKeyring.h"
#include "tests/support/RedirectServer.h"
#include "tests/support/TempDir.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#ifndef QUILLO_SYNC_BIN
#error "QUILLO_SYNC_BIN must name the quillo-sync program"
#endif
#ifndef QUILLO_SCREENSHOT_DIR
#error "QUILLO_SCREENSHOT_DIR must name the folder for the screenshots"
#endif

using namespace E2E;

namespace {

const int kCycleMs = 120000;

using TestSupport::commandOutput;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool found() const { return width > 0 && height > 0; }
};

// The tray host's first embedded icon, in root coordinates: a child of trayer's "panel" window.
Rect trayIcon() {
    std::istringstream tree(commandOutput("xwininfo -root -tree"));
    const std::regex geometry(R"((\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
    bool inPanel = false;
    std::size_t panelIndent = 0;
    for (std::string line; std::getline(tree, line);) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (contains(line, "\"panel\": (\"panel\" \"trayer\")")) {
            inPanel = true;
            panelIndent = indent;
            continue;
        }
        if (!inPanel || !contains(line, "0x"))
            continue;
        if (indent <= panelIndent)
            break;
        std::smatch m;
        if (std::regex_search(line, m, geometry)) {
            Rect r{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
            if (r.width > 1 && r.height > 1)
                return r;
        }
    }
    return Rect();
}

bool dialogVisible() {
    return !commandOutput("xdotool search --onlyvisible --name '^Quillo Sync$' 2>/dev/null").empty();
}

std::string screenshot(const std::string& name) {
    const std::string path = std::string(QUILLO_SCREENSHOT_DIR) + "/" + name;
    Poco::File(QUILLO_SCREENSHOT_DIR).createDirectories();
    commandOutput("/usr/bin/import -window root '" + path + "' 2>&1");
    return path;
}

// The mean brightness (0 to 1) of an area of a screenshot; the bare root window is black.
double brightness(const std::string& shot, const Rect& area) {
    std::ostringstream crop;
    crop << area.width << "x" << area.height << "+" << area.x << "+" << area.y;
    return std::atof(
        commandOutput("/usr/bin/convert '" + shot + "' -crop " + crop.str() + " -format '%[fx:mean]' info:")
            .c_str());
}

class Desktop : public ProcessFixture {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display)
            GTEST_SKIP() << "needs an X display with a tray host: run under scripts/with-desktop.sh";
        // The programs get the stop signals as from a terminal, whatever the test runner ignores.
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        ProcessFixture::SetUp();
    }

    Child& startDesktop(const Home& h, const std::map<std::string, std::string>& env = {}) {
        clients.emplace_back(new Child({QUILLO_SYNC_BIN}, h.home, output(h), "", env));
        return *clients.back();
    }

    // Opens the tray's menu with a right click on the icon and types `keys` into it, as a user
    // picks an entry; true once `done` holds. The icon is looked up again at each try: the tray
    // host lays its icons out anew when one comes or goes, and a click that lands while it is still
    // settling is repeated, as a user would.
    bool pickFromMenu(const std::string& keys, const std::function<bool()>& done, int doneWithinMs = 4000) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            Rect icon;
            if (!waitUntil([&] { return (icon = trayIcon()).found(); }, 10000))
                return false;
            std::ostringstream click;
            click << "xdotool mousemove " << icon.x + icon.width / 2 << " " << icon.y + icon.height / 2
                  << " click 3";
            commandOutput(click.str());
            const bool menuShown = waitUntil(
                [&] {
                    return brightness(screenshot("menu.png"),
                                      Rect{icon.x - 120, icon.y + icon.height + 20, 100, 60}) > 0.5;
                },
                4000);
            if (menuShown)
                commandOutput("xdotool key " + keys);
            if (menuShown && waitUntil(done, doneWithinMs))
                return true;
            commandOutput("xdotool key Escape");
        }
        return false;
    }
    static std::string output(const Home& h) { return h.home + "/desktop.out"; }
    static std::string clientLog(const Home& h) { return h.home + "/QuilloSyncData/client/syncclient.log"; }

    // The update service's address in the home's configuration file, read afresh at every check.
    static void useUpdateService(const Home& h, const std::string& address) {
        const std::string config = h.home + "/syncclientconfig.xml";
        Quillo::VariantRow row;
        ASSERT_TRUE(row.read(config));
        row["updateservice"] = Quillo::VariantField(address);
        ASSERT_TRUE(row.write(config));
    }

    Rect waitForTrayIcon(const Home& h) {
        Rect icon;
        EXPECT_TRUE(waitUntil([&] { return (icon = trayIcon()).found(); }, 30000)) << report(h);
        return icon;
    }

    // Syncing: the worker has taken the server's lock and given it back once since the counts were
    // taken, so that the stop that follows finds it between cycles.
    bool waitForFirstCycle(int locksBefore, int unlocksBefore) {
        return waitUntil(
            [&] {
                return requestCount("/app/sync/lock") > locksBefore &&
                       requestCount("/app/sync/unlock") > unlocksBefore;
            },
            kCycleMs);
    }

    // The orderly stop: status 0 within `limitMs`, the worker's and the watcher's threads ended,
    // every server lock granted since `locksBefore` given back, and the data folder free for the
    // next client.
    void expectOrderlyEnd(Child& program, const Home& h, int limitMs, int locksBefore, int unlocksBefore) {
        EXPECT_EQ(0, program.wait(limitMs)) << report(h);
        const std::string log = TestSupport::readFileOrEmpty(clientLog(h));
        EXPECT_TRUE(contains(log, "FSWorker Thread exited")) << log;
        EXPECT_TRUE(contains(log, "FSMonitor Thread exited")) << log;
        const int locks = requestCount("/app/sync/lock") - locksBefore;
        EXPECT_EQ(requestCount("/app/sync/unlock") - unlocksBefore, locks)
            << "every granted lock was released";
        Child next({QUILLO_HEADLESS_BIN, "--summary"}, h.home, h.home + "/next.out");
        EXPECT_EQ(0, next.wait(60000)) << TestSupport::readFileOrEmpty(h.home + "/next.out");
    }

    std::string report(const Home& h) const {
        return "program output:\n" + TestSupport::readFileOrEmpty(output(h)) + "\nlog:\n" +
               TestSupport::readFileOrEmpty(clientLog(h)) + "\nwindows:\n" +
               commandOutput("xwininfo -root -tree");
    }
};

} // namespace

TEST_F(Desktop, FirstStartWithoutAnAccountShowsTheSetUpDialog) {
    Home h{temp->path() + "/newcomer"};
    Poco::File(h.home).createDirectories();
    Child& program = startDesktop(h);
    ASSERT_TRUE(waitUntil(dialogVisible, 30000)) << report(h);
    EXPECT_TRUE(waitUntil([] { return trayIcon().found(); }, 10000)) << report(h);
    // Drawn once the toolkit has painted it.
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string shot = screenshot("setup-dialog.png");
            return brightness(shot, Rect{412, 300, 200, 100}) > 0.5;
        },
        10000));
    EXPECT_TRUE(contains(readFile(h.home + "/syncclientconfig.xml"), "syncclientlocation"));

    program.signal(SIGTERM);
    EXPECT_EQ(0, program.wait(30000)) << report(h);
}

TEST_F(Desktop, StoredAccountSyncsFromTheTrayAndEndsCleanlyOnSigterm) {
    // A second client puts a file on the server first.
    Home laptop = makeHome("laptop");
    writeFile(laptop.sync() + "/from-laptop.txt", "made on the laptop");
    Child& other = startClient(laptop);
    ASSERT_TRUE(waitUntil([&] { return serverTree().count("from-laptop.txt") > 0; }, kCycleMs))
        << TestSupport::readFileOrEmpty(laptop.log());
    other.signal(SIGTERM);
    ASSERT_EQ(0, other.wait(60000));
    const int locksBefore = requestCount("/app/sync/lock");
    const int unlocksBefore = requestCount("/app/sync/unlock");

    Home h = makeHome("desktop");
    commandOutput("dunstctl close-all; dunstctl history-clear 2>/dev/null");
    Child& program = startDesktop(h);
    Rect icon;
    ASSERT_TRUE(waitUntil([&] { return (icon = trayIcon()).found(); }, 30000)) << report(h);
    EXPECT_FALSE(dialogVisible()) << "a stored account starts syncing without a window";

    // The file arrives, and the worker's summary reaches the notification service.
    ASSERT_TRUE(waitUntil([&] { return exists(h.sync() + "/from-laptop.txt"); }, kCycleMs)) << report(h);
    EXPECT_EQ(readFile(h.sync() + "/from-laptop.txt"), "made on the laptop");
    std::string history;
    EXPECT_TRUE(waitUntil(
        [&] {
            commandOutput("dunstctl close-all");
            history = commandOutput("dunstctl history");
            return contains(history, "1 changed") && contains(history, "QuilloSync");
        },
        30000))
        << history;

    // A right click on the icon's centre pops the menu, a window of its own below the tray. A
    // click that lands while the tray host is still settling is repeated, as a user would.
    std::ostringstream click;
    click << "xdotool mousemove " << icon.x + icon.width / 2 << " " << icon.y + icon.height / 2 << " click 3";
    std::string shot;
    bool menuShown = false;
    for (int attempt = 0; attempt < 3 && !menuShown; ++attempt) {
        commandOutput(click.str());
        menuShown = waitUntil(
            [&] {
                shot = screenshot("tray-menu.png");
                return brightness(shot, Rect{icon.x - 120, icon.y + icon.height + 20, 100, 60}) > 0.5;
            },
            4000);
        if (!menuShown)
            commandOutput("xdotool key Escape");
    }
    EXPECT_TRUE(menuShown) << "no menu on " << shot << "\n" << commandOutput("xwininfo -root -tree");
    commandOutput("xdotool key Escape");

    program.signal(SIGTERM);
    EXPECT_EQ(0, program.wait(30000)) << report(h);
    const std::string log = TestSupport::readFileOrEmpty(clientLog(h));
    EXPECT_TRUE(contains(log, "FSWorker Thread exited")) << log;
    const int locks = requestCount("/app/sync/lock") - locksBefore;
    EXPECT_GE(locks, 1);
    EXPECT_EQ(requestCount("/app/sync/unlock") - unlocksBefore, locks) << "every granted lock was released";
}

// A session's log-out while Apply's connection test waits on a server that answers one byte a
// second: the test's request is cancelled and the program ends within seconds, not when the
// request's deadline has passed.
TEST_F(Desktop, SigtermDuringTheConnectionTestEndsTheProgramWithinSeconds) {
    httpGet(url, "/devserver/setfault?route=/core/getauthenticationinfo&tricklems=1000");
    Home h{temp->path() + "/newcomer"};
    Poco::File(h.home).createDirectories();
    Child& program = startDesktop(h);
    ASSERT_TRUE(waitUntil(dialogVisible, 30000)) << report(h);
    std::string window =
        commandOutput("xdotool search --onlyvisible --name '^Quillo Sync$' 2>/dev/null | head -n 1");
    while (!window.empty() && std::isspace(static_cast<unsigned char>(window.back())))
        window.pop_back();
    ASSERT_FALSE(window.empty());
    // No window manager: the keyboard goes to the window under the pointer, and the dialog's
    // first field, the URL, has the focus. Tab leads through the fields to Apply.
    commandOutput("xdotool mousemove --window " + window + " 20 20");
    commandOutput("xdotool key ctrl+a && xdotool type --delay 20 '" + url +
                  "' && xdotool key Tab && xdotool type --delay 20 alice && xdotool key Tab && "
                  "xdotool type --delay 20 secret && xdotool key Tab Tab space");
    ASSERT_TRUE(waitUntil([&] { return requestCount("/core/getauthenticationinfo") > 0; }, 20000))
        << screenshot("connection-test-not-started.png") << "\n"
        << report(h);
    screenshot("connection-test-running.png");

    program.signal(SIGTERM);
    EXPECT_EQ(0, program.wait(10000)) << report(h);
}

namespace {

bool windowListed(const std::string& title) {
    return contains(commandOutput("xwininfo -root -tree"), "\"" + title + "\"");
}

// One modal window of the program, opened from the tray's menu while syncing: the keys that pick
// its entry (the entries that show nothing are skipped by the keyboard), its title, and what it
// takes to get there.
struct ModalWindow {
    const char* name;
    const char* keys;
    const char* title;
    bool failingOpener;  // an xdg-open on PATH that ends with 3, as with no handler for folders
    bool confirmChooser; // the directory chooser answered, so that its question follows
};

const ModalWindow kModalWindows[] = {
    {"about box", "Up Up Return", "QuilloSync Client", false, false},
    {"recent activity", "Down Down Down Down Return", "Recent Sync Activity", false, false},
    {"reset question", "Up Up Up Return", "Confirm Clear Synchronization Data", false, false},
    {"directory chooser", "Up Up Up Up Return", "Choose Sync Location", false, false},
    {"change location question", "Up Up Up Up Return", "Change Sync Location?", false, true},
    {"error box of a failing opener", "Down Return", "Warning", true, false},
};

void PrintTo(const ModalWindow& window, std::ostream* out) {
    *out << window.name;
}

} // namespace

class ExitWithAWindowOpen : public Desktop, public ::testing::WithParamInterface<ModalWindow> {};

// The tray's Exit ends the program whatever window is open, as the stop signals do: every modal
// loop ends as cancelled, status 0, the server's lock and the data folder given back.
TEST_P(ExitWithAWindowOpen, TrayExitEndsTheProgram) {
    const ModalWindow& window = GetParam();
    const int locksBefore = requestCount("/app/sync/lock");
    const int unlocksBefore = requestCount("/app/sync/unlock");
    Home h = makeHome("exit");
    std::map<std::string, std::string> env;
    if (window.failingOpener) {
        const std::string bin = h.home + "/bin";
        Poco::File(bin).createDirectories();
        writeFile(bin + "/xdg-open", "#!/bin/sh\nexit 3\n");
        ::chmod((bin + "/xdg-open").c_str(), 0755);
        env["PATH"] = bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    }
    Child& program = startDesktop(h, env);
    waitForTrayIcon(h);
    ASSERT_TRUE(waitForFirstCycle(locksBefore, unlocksBefore)) << report(h);

    const char* const first = window.confirmChooser ? "Choose Sync Location" : window.title;
    ASSERT_TRUE(pickFromMenu(window.keys, [&] { return windowListed(first); })) << report(h);
    if (window.confirmChooser) {
        // No window manager: the keys go to the window under the pointer. Return picks the
        // folder the chooser opened in.
        // The chooser is listed before it is shown, and takes keys only once it is: Return is
        // pressed again while it is still on screen and the question has not come.
        auto shownChooser = [] {
            const std::string found =
                commandOutput("xdotool search --onlyvisible --name '^Choose Sync Location$' | head -n 1");
            return found.substr(0, found.find('\n'));
        };
        ASSERT_TRUE(waitUntil([&] { return !shownChooser().empty(); }, 10000))
            << screenshot("exit-chooser-not-shown.png") << "\n"
            << report(h);
        ASSERT_TRUE(waitUntil(
            [&] {
                if (windowListed(window.title))
                    return true;
                const std::string chooser = shownChooser();
                if (!chooser.empty())
                    commandOutput("xdotool mousemove --window " + chooser + " 200 200 && sleep 1 && xdotool key Return");
                return waitUntil([&] { return windowListed(window.title); }, 3000);
            },
            20000))
            << screenshot("exit-chooser.png") << "\n"
            << report(h);
    }
    screenshot(std::string("exit-with-") + window.name + ".png");

    ASSERT_TRUE(pickFromMenu(
        "Up Return", [&] { return !program.running(); }, 10000))
        << screenshot("exit-not-taken.png") << "\n"
        << report(h);
    expectOrderlyEnd(program, h, 10000, locksBefore, unlocksBefore);
    EXPECT_TRUE(exists(h.sync())) << "nothing was moved";
}

INSTANTIATE_TEST_SUITE_P(Windows, ExitWithAWindowOpen, ::testing::ValuesIn(kModalWindows),
                         [](const ::testing::TestParamInfo<ModalWindow>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// A session's log-out while the viewer is open ends the program in order too.
TEST_F(Desktop, SigtermWithRecentActivityOpenEndsCleanly) {
    const int locksBefore = requestCount("/app/sync/lock");
    const int unlocksBefore = requestCount("/app/sync/unlock");
    Home h = makeHome("viewer");
    Child& program = startDesktop(h);
    waitForTrayIcon(h);
    // "Recent Activity" is in the menu only while syncing: the worker has taken the server's lock.
    ASSERT_TRUE(waitForFirstCycle(locksBefore, unlocksBefore)) << report(h);
    ASSERT_TRUE(pickFromMenu("Down Down Down Down Return", [] {
        return windowListed("Recent Sync Activity");
    })) << report(h);
    screenshot("recent-activity.png");

    program.signal(SIGTERM);
    expectOrderlyEnd(program, h, 30000, locksBefore, unlocksBefore);
}

// An interrupt at the terminal and a closed terminal end the program as a log-out does.
TEST_F(Desktop, SigintAndSighupEndTheProgramInOrder) {
    for (const int number : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        const int locksBefore = requestCount("/app/sync/lock");
        const int unlocksBefore = requestCount("/app/sync/unlock");
        Home h = makeHome("signal-" + std::to_string(number));
        Child& program = startDesktop(h);
        waitForTrayIcon(h);
        ASSERT_TRUE(waitForFirstCycle(locksBefore, unlocksBefore)) << report(h);
        program.signal(number);
        expectOrderlyEnd(program, h, 30000, locksBefore, unlocksBefore);
    }
}

namespace {

const char* const kCheckEntry = "Up Up Up Up Up Up Return"; // six above Exit, syncing or not
const char* const kCheckCaption = "Check for New Versions";

// The window id of a visible top-level window of this title; empty when there is none.
std::string visibleWindow(const std::string& title) {
    const std::string found =
        commandOutput("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n 1");
    return found.substr(0, found.find('\n'));
}

// How much redder than blue a box's icon is (its top left corner, where the toolkit puts it): the
// error icon is a red disc, the information icon a pale bulb.
double iconRedness(const std::string& window, const std::string& shot) {
    std::smatch at;
    const std::string geometry = commandOutput("xdotool getwindowgeometry " + window);
    if (!std::regex_search(geometry, at, std::regex(R"(Position: (\d+),(\d+))")))
        return 0;
    std::ostringstream crop;
    crop << "56x56+" << std::stoi(at[1]) + 8 << "+" << std::stoi(at[2]) + 8;
    return std::atof(commandOutput("/usr/bin/convert '" + shot + "' -crop " + crop.str() +
                                   " -format '%[fx:mean.r-mean.b]' info:")
                         .c_str());
}

} // namespace

// The menu's update check against a service whose version file names no version, and against one
// that sends the check from one slow address to the next: each ends as a failed check, in the box
// with the error icon, the slow one within the one deadline of the whole check (each hop takes most
// of it: with a deadline per hop the check would take minutes).
TEST_F(Desktop, UpdateCheckWithoutAUsableVersionFailsWithinItsOneDeadline) {
    TestSupport::TempDir emptyStorage("update-empty");
    QuilloDev::DevServerOptions options;
    options.storage = emptyStorage.path();
    options.updateVersion = "";
    QuilloDev::DevServer empty(options);
    empty.start();
    TestSupport::RedirectServer slow(302, "/quillosync/live/quillosyncversion.xml", 25000);
    const struct {
        const char* name;
        const char* home;
        std::string service;
    } cases[] = {{"empty version", "update-empty", empty.baseUrl()},
                 {"slow redirects", "update-slow", slow.baseUrl()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home h = makeHome(c.home);
        useUpdateService(h, c.service);
        Child& program = startDesktop(h);
        waitForTrayIcon(h);
        ASSERT_TRUE(pickFromMenu(
            kCheckEntry, [] { return !visibleWindow(kCheckCaption).empty(); }, 60000))
            << screenshot("update-check-no-box.png") << "\n"
            << report(h);
        const std::string shot = screenshot(std::string("update-") + c.name + ".png");
        EXPECT_GT(iconRedness(visibleWindow(kCheckCaption), shot), 0.15) << "no error icon on " << shot;
        program.signal(SIGTERM);
        EXPECT_EQ(0, program.wait(30000)) << report(h);
    }
    EXPECT_LE(slow.requests(), 3) << "the check went on past its deadline";
}

// While the check waits on a slow service the tray's menu opens, and its Exit ends the program in
// order at once, before the service has answered.
TEST_F(Desktop, TrayExitEndsAnUpdateCheckInProgress) {
    TestSupport::RedirectServer slow(302, "/quillosync/live/quillosyncversion.xml", 25000);
    const int locksBefore = requestCount("/app/sync/lock");
    const int unlocksBefore = requestCount("/app/sync/unlock");
    Home h = makeHome("update-exit");
    useUpdateService(h, slow.baseUrl());
    Child& program = startDesktop(h);
    waitForTrayIcon(h);
    ASSERT_TRUE(waitForFirstCycle(locksBefore, unlocksBefore)) << report(h);
    ASSERT_TRUE(pickFromMenu(
        kCheckEntry, [&] { return slow.requests() > 0; }, 10000))
        << report(h);
    ASSERT_TRUE(pickFromMenu(
        "Up Return", [&] { return !program.running(); }, 10000))
        << screenshot("update-exit-not-taken.png") << "\n"
        << report(h);
    EXPECT_EQ(0, slow.answers()) << "the Exit waited for the check to end by itself";
    expectOrderlyEnd(program, h, 10000, locksBefore, unlocksBefore);
}

// A second start on a data folder in use says so in a box of readable width, which holds the
// whole text; a stop signal while it waits there, before anything is synced, ends that program at
// once with status 0.
TEST_F(Desktop, SecondStartShowsTheLockBoxAndEndsAtOnceOnASignal) {
    Home h = makeHome("twice");
    Child& first = startDesktop(h);
    waitForTrayIcon(h);
    clients.emplace_back(new Child({QUILLO_SYNC_BIN}, h.home, h.home + "/second.out"));
    Child& second = *clients.back();
    ASSERT_TRUE(waitUntil(
        [&] { return !commandOutput("xdotool search --onlyvisible --name '^Warning$' 2>/dev/null").empty(); },
        30000))
        << TestSupport::readFileOrEmpty(h.home + "/second.out") << commandOutput("xwininfo -root -tree");
    std::string box = commandOutput("xdotool search --onlyvisible --name '^Warning$' | head -n 1");
    box = box.substr(0, box.find('\n'));
    const std::string geometry = commandOutput("xdotool getwindowgeometry " + box);
    std::smatch size;
    ASSERT_TRUE(std::regex_search(geometry, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
    EXPECT_LT(std::stoi(size[1]), 1024 * 3 / 4) << geometry << " " << screenshot("lock-box.png");
    screenshot("lock-box.png");

    second.signal(SIGHUP);
    EXPECT_EQ(0, second.wait(10000)) << TestSupport::readFileOrEmpty(h.home + "/second.out");
    EXPECT_TRUE(first.running()) << "the first client goes on";
    first.signal(SIGTERM);
    EXPECT_EQ(0, first.wait(30000)) << report(h);
}

// A keyring that does not answer (its daemon stopped) holds the program's start-up only until a
// stop signal, which ends it at once with status 0: while start-up waits on the keyring, and once
// the keyring's deadline has passed and the set-up dialog asks for the password, saying why.
TEST_F(Desktop, AKeyringThatDoesNotAnswerHoldsTheStartOnlyUntilAStopSignal) {
    TestSupport::PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << "no private session bus with a keyring";
    for (const bool untilTheDialog : {false, true}) {
        SCOPED_TRACE(untilTheDialog ? "once the dialog says why" : "while start-up waits on the keyring");
        Home h{temp->path() + (untilTheDialog ? "/frozen-dialog" : "/frozen-wait")};
        Poco::File(h.home).createDirectories();
        Child setter({QUILLO_HEADLESS_BIN, "--set-account", url, "alice"}, h.home, h.log(), "secret\n",
                     keyring.env());
        ASSERT_EQ(0, setter.wait(60000)) << readFile(h.log());
        const std::size_t logged = TestSupport::readFileOrEmpty(clientLog(h)).size();
        const int logins = requestCount("/core/loginprofile");
        keyring.freeze(true);
        Child& program = startDesktop(h, keyring.env());
        // Set up and on its way to the keyring.
        ASSERT_TRUE(waitUntil(
            [&] {
                return TestSupport::readFileOrEmpty(clientLog(h)).find("SyncPath: ", logged) !=
                       std::string::npos;
            },
            30000))
            << report(h);
        if (untilTheDialog) {
            ASSERT_TRUE(waitUntil(
                [&] {
                    return !commandOutput("xdotool search --onlyvisible --name '^Warning$' 2>/dev/null")
                                .empty();
                },
                30000))
                << report(h);
            EXPECT_TRUE(contains(TestSupport::readFileOrEmpty(clientLog(h)), "the keyring did not answer"))
                << report(h);
            EXPECT_TRUE(dialogVisible()) << report(h);
            screenshot("keyring-did-not-answer.png");
        }
        program.signal(SIGTERM);
        EXPECT_EQ(0, program.wait(5000)) << report(h);
        keyring.freeze(false);
        EXPECT_EQ(logins, requestCount("/core/loginprofile")) << "no login without the password";
    }
}
