/*
 * Checks how process names are normalised and found, and how SteamVRWatcher keeps the alignment
 * helper overlay running only while its gate holds. Each pass looks for the server process and any
 * chosen app, then launches, refuses or closes the overlay. The fixture gives the server, the
 * overlay and the apps names ending in this process's id, so no other process can match. A fake
 * program that reports its working directory and open descriptors sits in the overlay's folder,
 * and both the poll period and the stray close wait are short. Tests drive single passes with
 * RunOnePass or the thread with Start and Stop, then read launch, close and error lines from the
 * log.
 */
#include "steamvr/steamvr_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "core/log.h"
#include "core/run_state.h"
#include "platform/desktop_windows.h"
#include "steamvr/process_helpers.h"
#include "tests/support/fake_program.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeProgram;

// The name is lower-cased and one trailing ".exe" is dropped, whatever its case. ".exe" alone
// stays as it is, and the non-ASCII "Ä" is left unchanged.
TEST(ProcessHelpers, NormalizeProcessName) {
    const std::pair<const char*, const char*> cases[] = {
        {"VRChat.exe", "vrchat"}, {"VRCHAT.EXE", "vrchat"},     {".exe", ".exe"},       {"a.exe", "a"},
        {"vrserver", "vrserver"}, {"Game.exe.exe", "game.exe"}, {"Ärger.EXE", "Ärger"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeProcessName(in), out) << in;
}

// Both the plain name and the upper-case name with ".exe" find the same processes, listed in
// ascending pid order.
TEST(ProcessHelpers, FindProcessIdsByEitherFormOfTheNameAndNotZombies) {
    testsupport::TempDir dir;
    const std::string name = "zz_s3_" + std::to_string(::getpid());
    FakeProgram a(dir.path() / "a", name), b(dir.path() / "b", name);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<int> expected =
        a.pid() < b.pid() ? std::vector<int>{a.pid(), b.pid()} : std::vector<int>{b.pid(), a.pid()};
    EXPECT_EQ(FindProcessIds(name), expected);
    EXPECT_EQ(FindProcessIds(upper + ".exe"), expected);
    EXPECT_TRUE(FindProcessIds(name + "x").empty());

    // Ended but not yet reaped: a zombie is not a running process.
    ::kill(a.pid(), SIGKILL);
    ASSERT_TRUE(testsupport::WaitFor([&] { return FindProcessIds(name).size() == 1; }));
    EXPECT_EQ(FindProcessIds(name), std::vector<int>{b.pid()});
    a.Kill();
    b.Kill();
}

// The watcher keeps a pointer to state, and state is declared before it, so the pointer refers to
// a constructed object.
class WatcherTest : public ::testing::Test {
  protected:
    WatcherTest() : watcher(&state) {
        LogFile.Open(dir.path() / "utility.log");
        const std::string suffix = std::to_string(::getpid());
        watcher.server_name = "zz_srv_" + suffix;
        watcher.overlay_name = "zz_ovl_" + suffix;
        watcher.overlay_folder = (dir.path() / "eyetracking" / "AlignmentHelper").string();
        // The stray-overlay test measures its timings against this 400 ms.
        watcher.stray_close_wait = 400ms;
        watcher.poll_period = 20ms;
        app_a = "zz_appa_" + suffix;
        app_b = "zz_appb_" + suffix;
        // The overlay program writes fake_proc.report in its folder, which the descriptor test
        // reads.
        testsupport::PlaceFakeProgram(watcher.overlay_folder, watcher.overlay_name,
                                      {"--report", "fake_proc.report"});
        state.enabled_alignment_helper = true;
        state.et_require_steamvr_presence = true;
    }
    // Stop comes first, so the thread and any overlay end before the log closes and the temporary
    // folder goes away.
    ~WatcherTest() override {
        watcher.Stop();
        LogFile.Close();
    }
    std::unique_ptr<FakeProgram> StartProgram(const std::string& name) {
        auto p = std::make_unique<FakeProgram>(dir.path() / ("run_" + name), name);
        EXPECT_TRUE(p->Start());
        return p;
    }
    std::string LogText() {
        LogFile.Flush();
        return testsupport::ReadText(dir.path() / "utility.log");
    }
    // The guard is taken because the watcher's thread reads these fields.
    void SetApps(const std::vector<std::string>& names, bool require) {
        std::lock_guard lock(state.guard);
        state.et_selected_apps.clear();
        for (const auto& n : names) state.et_selected_apps.push_back({n, "title"});
        state.et_require_steamvr_presence = require;
    }

    testsupport::TempDir dir;
    UI_Run_State state;
    SteamVRWatcher watcher;
    std::string app_a, app_b;
};

// The overlay needs the helper switched on and the server running. When presence is required and
// apps are chosen, one chosen app must also run. selected_app_running is true only when a chosen
// app actually runs.
TEST_F(WatcherTest, TheOverlayFollowsItsGate) {
    struct Case {
        const char* what;
        bool helper, server, require;
        std::vector<int> selected;  // 0 = app_a, 1 = app_b
        std::vector<int> running;
        bool overlay, app_flag;
    };
    const Case cases[] = {
        {"no apps chosen: SteamVR alone", true, true, true, {}, {}, true, false},
        {"the overlay always needs SteamVR", true, false, false, {}, {}, false, false},
        {"the second of two chosen apps runs", true, true, true, {0, 1}, {1}, true, true},
        {"the chosen app does not run", true, true, true, {0}, {}, false, false},
        {"presence not required", true, true, false, {0}, {}, true, false},
        {"switched off", false, true, true, {}, {}, false, false},
    };
    for (const Case& c : cases) {
        const std::string names[] = {app_a, app_b};
        std::vector<std::string> selected;
        // app_b is chosen in its upper-case ".EXE" form, so a match is made only after
        // normalising.
        for (int i : c.selected) selected.push_back(i == 0 ? app_a : NormalizeProcessName(app_b) + ".EXE");
        SetApps(selected, c.require);
        {
            std::lock_guard lock(state.guard);
            state.enabled_alignment_helper = c.helper;
        }
        std::vector<std::unique_ptr<FakeProgram>> programs;
        if (c.server) programs.push_back(StartProgram(watcher.server_name));
        for (int i : c.running) programs.push_back(StartProgram(names[i]));
        watcher.RunOnePass();
        EXPECT_EQ(watcher.vrserver_running.load(), c.server) << c.what;
        EXPECT_EQ(watcher.selected_app_running.load(), c.app_flag) << c.what;
        EXPECT_EQ(watcher.AlignmentHelperPid() != 0, c.overlay) << c.what;
        for (auto& p : programs) EXPECT_TRUE(p->Kill()) << c.what;
        // Closed after each case, so the next case starts with no overlay.
        watcher.CloseAlignmentHelper();
    }
}

TEST_F(WatcherTest, TheOverlayStartsInItsFolderWithNoInheritedDescriptorsAndComesBack) {
    auto server = StartProgram(watcher.server_name);
    watcher.RunOnePass();
    const int first = watcher.AlignmentHelperPid();
    ASSERT_NE(first, 0);
    const auto report = std::filesystem::path(watcher.overlay_folder) / "fake_proc.report";
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(report); }));
    // The report shows the overlay ran in its own folder with only descriptors 0 to 2 open, so the
    // log and other descriptors were not passed on.
    EXPECT_EQ(testsupport::ReadText(report), "cwd " + watcher.overlay_folder + "\nfd 0\nfd 1\nfd 2\n");

    // A second launch while it runs is refused.
    EXPECT_FALSE(watcher.LaunchAlignmentHelper());
    EXPECT_NE(LogText().find("Will not launch the alignment helper as it is already running"),
              std::string::npos);

    // Closed by the user: started again at the next pass.
    ::kill(first, SIGKILL);
    ASSERT_TRUE(testsupport::WaitFor([&] { return FindProcessIds(watcher.overlay_name).empty(); }));
    watcher.RunOnePass();
    EXPECT_NE(watcher.AlignmentHelperPid(), 0);
    EXPECT_NE(watcher.AlignmentHelperPid(), first);

    // SteamVR ends: the overlay is closed.
    server->Kill();
    watcher.RunOnePass();
    EXPECT_EQ(watcher.AlignmentHelperPid(), 0);
    EXPECT_TRUE(FindProcessIds(watcher.overlay_name).empty());
    const std::string log = LogText();
    EXPECT_EQ(testsupport::Count(log, "Alignment helper launched successfully"), 2);
    EXPECT_EQ(testsupport::Count(log, "Alignment helper closed"), 1);
}

TEST_F(WatcherTest, AnOverlayThatCannotStartIsTriedAgainAtEveryPass) {
    std::filesystem::remove(std::filesystem::path(watcher.overlay_folder) / watcher.overlay_name);
    auto server = StartProgram(watcher.server_name);
    watcher.RunOnePass();
    watcher.RunOnePass();
    EXPECT_EQ(watcher.AlignmentHelperPid(), 0);
    // The failed start is logged once per pass, which shows it is tried again each time.
    EXPECT_EQ(testsupport::Count(LogText(), "Failed to start alignment helper. Win32 error: 2\n"), 2)
        << LogText();
    server->Kill();
}

// A stray is a process carrying the overlay's name that the watcher did not launch. Launching asks
// its window to close, waits up to stray_close_wait, then kills it.
TEST_F(WatcherTest, AStrayOverlayIsAskedToCloseOrElseKilledBeforeANewOneStarts) {
    testsupport::XvfbDisplay display;
    // The stray's window needs an X display.
    if (!display.ok()) GTEST_SKIP() << "no Xvfb";
    struct Case {
        bool ignores_close;
        std::chrono::milliseconds at_least, below;
    };
    // Honouring the close ends it well before the grace time; ignoring it costs the grace time.
    for (const Case& c : {Case{false, 0ms, 380ms}, Case{true, 400ms, 3000ms}}) {
        std::vector<std::string> args{"--window", "Stray overlay"};
        if (c.ignores_close) args.push_back("--ignore-close");
        FakeProgram stray(dir.path() / "stray", watcher.overlay_name, args);
        ASSERT_TRUE(stray.Start());
        ASSERT_TRUE(testsupport::WaitFor([&] {
            for (const auto& w : platform::ListDesktopWindows())
                if (w.pid == stray.pid() && w.visible) return true;
            return false;
        })) << "running "
            << stray.Running() << " windows " << platform::ListDesktopWindows().size() << " ignores "
            << c.ignores_close;
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(watcher.LaunchAlignmentHelper());
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_TRUE(stray.child().WaitForExit(1000ms));
        EXPECT_EQ(FindProcessIds(watcher.overlay_name), std::vector<int>{watcher.AlignmentHelperPid()});
        watcher.CloseAlignmentHelper();
    }
}

TEST_F(WatcherTest, TheThreadPassesAtOnceAndStopWakesItFromItsWait) {
    // A 6 s period means only the first pass, which runs at once, can launch the overlay in time,
    // and Stop must cut the wait short.
    watcher.poll_period = 6000ms;
    auto server = StartProgram(watcher.server_name);
    watcher.Start();
    EXPECT_TRUE(watcher.running.load());
    ASSERT_TRUE(testsupport::WaitFor([&] { return watcher.AlignmentHelperPid() != 0; }));
    const auto begin = std::chrono::steady_clock::now();
    watcher.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3000ms);
    EXPECT_FALSE(watcher.running.load());
    EXPECT_EQ(watcher.AlignmentHelperPid(), 0);
    EXPECT_TRUE(FindProcessIds(watcher.overlay_name).empty());
    // The flags keep their last values; a second Stop does nothing.
    server->Kill();
    // No pass runs after Stop, so the flag still says the server is running.
    EXPECT_TRUE(watcher.vrserver_running.load());
    watcher.Stop();
    const std::string log = LogText();
    EXPECT_EQ(testsupport::Count(log, "Starting SteamVR watcher"), 1);
    EXPECT_EQ(testsupport::Count(log, "Ending SteamVR watcher"), 1);

    // Started again, it notices SteamVR is gone.
    watcher.poll_period = 20ms;
    watcher.Start();
    ASSERT_TRUE(testsupport::WaitFor([&] { return !watcher.vrserver_running.load(); }));
    watcher.Stop();
}

}  // namespace
