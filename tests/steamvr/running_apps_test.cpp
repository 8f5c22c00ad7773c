/*
 * Tests the scan that builds one entry per process owning a visible, unowned, titled desktop
 * window, the helper that finds and cuts a process's window title, and the setup-hint states that
 * scans mark when a watched application starts and reset when it ends. The first test starts fake
 * programs under a virtual X display, waits until their windows are mapped, then scans once and
 * checks the global list by normalized process name. The fixture clears and reseeds the hint
 * states before each test and stops the watcher thread afterwards, so the watcher test can start
 * it, switch the model code and rely on the join.
 */
#include "steamvr/running_apps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/ui_shared.h"
#include "steamvr/process_helpers.h"
#include "tests/support/fake_program.h"
#include "tests/support/wait.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeProgram;

// The name is taken from the first entry, so callers must pass at least one name.
platform::ProcessInfo Process(int pid, std::vector<std::string> names) {
    platform::ProcessInfo p;
    p.pid = pid;
    p.name = names.front();
    p.names = std::move(names);
    return p;
}

TEST(RunningApps, OneEntryPerProcessWithAVisibleUnownedTitledWindow) {
    testsupport::XvfbDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no Xvfb";
    testsupport::TempDir dir;
    // The test's own pid makes names and titles unique, so windows or processes from other runs
    // are not mistaken for these.
    const std::string tag = std::to_string(::getpid());
    struct Program {
        std::string name;
        std::vector<std::string> args;
        bool listed;
        std::string title;
    };
    const std::string long_title(300, 'x');
    // Each row is an executable name, its arguments, whether the scan must list it, and the title
    // the entry must carry: unmapped, transient and untitled windows keep a process out, the
    // two-window row expects the window given last, and a 300-character title comes back as 256.
    const Program table[] = {
        {"zz_vis_" + tag, {"--window", "Visible " + tag}, true, "Visible " + tag},
        {"zz_unm_" + tag, {"--window", "Hidden", "--unmapped"}, false, ""},
        {"zz_own_" + tag, {"--window", "Dialog", "--transient"}, false, ""},
        {"zz_not_" + tag, {"--window", ""}, false, ""},
        {"zz_two_" + tag, {"--window", "Second", "--window", "First"}, true, "First"},
        {"zz_long_" + tag, {"--window", long_title}, true, std::string(256, 'x')},
        {"OrluneHID", {"--window", "The utility itself"}, false, ""},
        {"VRChat.exe", {"--window", "VRChat " + tag}, true, "VRChat " + tag},
    };
    std::vector<std::unique_ptr<FakeProgram>> programs;
    int i = 0;
    for (const Program& p : table) {
        // Each program runs from its own numbered folder under the temporary directory.
        programs.push_back(std::make_unique<FakeProgram>(dir.path() / std::to_string(i++), p.name, p.args));
        ASSERT_TRUE(programs.back()->Start());
    }
    // Two processes of one executable give two entries.
    programs.push_back(std::make_unique<FakeProgram>(dir.path() / "again", table[0].name, table[0].args));
    ASSERT_TRUE(programs.back()->Start());
    // Every program that maps a titled window has done so (the dialog counts too).
    ASSERT_TRUE(testsupport::WaitFor([&] {
        int shown = 0;
        for (const auto& w : platform::ListDesktopWindows()) shown += w.visible && !w.title.empty() ? 1 : 0;
        // Eight titled windows become visible: one each for the visible, dialog, long-title,
        // utility and .exe rows and the repeated process, plus two for the two-window row.
        return shown >= 8;
    }));

    // A stale entry first, so the test shows that a scan replaces the list instead of adding to
    // it.
    RunningApps = {{"stale", "entry"}};
    ScanRunningApps();
    auto entries_of = [&](const std::string& name) {
        std::vector<AppEntry> found;
        for (const auto& e : RunningApps)
            if (e.processName == name) found.push_back(e);
        return found;
    };
    for (const Program& p : table) {
        // Entries are stored under the normalized name, so the expected names go through the same
        // normalization; the .exe row is found under its lower-case name without the extension.
        const auto found = entries_of(NormalizeProcessName(p.name));
        if (!p.listed) {
            EXPECT_TRUE(found.empty()) << p.name;
            continue;
        }
        // Only the first row runs twice, so only it expects two entries.
        ASSERT_EQ(found.size(), p.name == table[0].name ? 2u : 1u) << p.name;
        EXPECT_EQ(found[0].windowTitle, p.title) << p.name;
    }
    EXPECT_TRUE(entries_of("stale").empty());
    EXPECT_EQ(entries_of("vrchat").size(), 1u);
    for (auto& p : programs) p->Kill();

    // Nothing with a window left: the list is replaced by an empty one.
    ScanRunningApps();
    // With every program killed, the scan leaves no entry behind, not even from the previous scan.
    EXPECT_TRUE(entries_of(NormalizeProcessName(table[0].name)).empty());
}

TEST(RunningApps, TitlesAreCutByCharactersNotBytes) {
    std::string title;
    for (int i = 0; i < 300; ++i) title += "\xE3\x81\x82";  // one three-byte character
    const std::vector<platform::DesktopWindow> windows{{1, 42, true, false, title}};
    std::string found;
    ASSERT_TRUE(FindPidWindowTitle(windows, 42, found));
    // 300 characters are cut to 256, which is 256 × 3 = 768 bytes; a cut at 256 bytes would split
    // a character.
    EXPECT_EQ(found.size(), 256u * 3);
    // No window belongs to pid 43, so the lookup reports failure.
    EXPECT_FALSE(FindPidWindowTitle(windows, 43, found));
}

class SetupHintTest : public ::testing::Test {
  protected:
    SetupHintTest() {
        SetupHintAppStates.clear();
        // Each test starts from a freshly seeded set, so flags set by an earlier test do not leak
        // in.
        SeedSetupHintAppStates();
    }
    ~SetupHintTest() override {
        // The watcher's loop stops on ui_shared.running, so the flag is cleared before the join.
        ui_shared.running = false;
        JoinSetupHintWatcher();
    }
    // The flag is atomic because the watcher thread writes it while the test reads it.
    bool Running(const char* name) { return GetSetupHintAppState(name).running.load(); }
};

TEST_F(SetupHintTest, ScansMarkStartsAndForgetTheHintWhenTheAppEnds) {
    ASSERT_EQ(SetupHintAppStates.size(), 3u);
    EXPECT_EQ(GetSetupHintAppState("VRChat.exe").name, "VRChat.exe");
    // The process name differs in case from the seeded name, so the match ignores case.
    const std::vector<platform::ProcessInfo> vrchat{Process(10, {"vrchat.EXE"}), Process(11, {"bash"})};
    const std::vector<platform::ProcessInfo> none{Process(11, {"bash"})};

    EXPECT_FALSE(ScanSetupHintApps(true, vrchat));
    EXPECT_TRUE(Running("VRChat.exe"));
    EXPECT_FALSE(Running("Resonite.exe"));
    GetSetupHintAppState("VRChat.exe").notified = true;  // the frame loop showed the hint
    // The same process seen again is still one run, so notified is left as it is.
    ScanSetupHintApps(true, vrchat);
    EXPECT_TRUE(GetSetupHintAppState("VRChat.exe").notified.load());  // still the same run: no second hint

    // A failed or empty snapshot changes nothing.
    ScanSetupHintApps(false, none);
    ScanSetupHintApps(true, {});
    EXPECT_TRUE(Running("VRChat.exe"));

    // A successful snapshot without the application ends its run and clears notified.
    ScanSetupHintApps(true, none);
    EXPECT_FALSE(Running("VRChat.exe"));
    EXPECT_FALSE(GetSetupHintAppState("VRChat.exe").notified.load());  // the next start gives a new hint

    // The name is compared whole, with ".exe": a native "vrchat" is not the Windows application.
    ScanSetupHintApps(true, {Process(12, {"vrchat"})});
    EXPECT_FALSE(Running("VRChat.exe"));
}

TEST_F(SetupHintTest, TheWatcherScansRealProcessesOnlyForTheEyeTrackingEdition) {
    testsupport::TempDir dir;
    // Only the VO2E model code makes the watcher scan real processes.
    ui_shared.SetModelCode("VO2E");
    ui_shared.running = true;
    // A 10 ms period keeps the waits in this test short.
    StartSetupHintWatcher(10ms);
    FakeProgram resonite(dir.path() / "r", "Resonite.exe");
    ASSERT_TRUE(resonite.Start());
    ASSERT_TRUE(testsupport::WaitFor([&] { return Running("Resonite.exe"); }));
    // Meanwhile the frame loop's side, as it would run on its own thread.
    GetSetupHintAppState("Resonite.exe").notified = true;
    ui_shared.SetModelCode("VO2");
    std::this_thread::sleep_for(50ms);
    resonite.Kill();
    std::this_thread::sleep_for(50ms);
    // Under VO2 no scan runs, so the kill goes unseen.
    EXPECT_TRUE(Running("Resonite.exe"));  // no scan for another headset: the states keep their values
    ui_shared.SetModelCode("VO2E");
    // Back under VO2E the next scan finds the process gone and resets both flags.
    ASSERT_TRUE(testsupport::WaitFor([&] { return !Running("Resonite.exe"); }));
    EXPECT_FALSE(GetSetupHintAppState("Resonite.exe").notified.load());

    // Shutdown: with the default period the join still returns at once.
    ui_shared.running = false;
    JoinSetupHintWatcher();
    ui_shared.running = true;
    StartSetupHintWatcher();
    const auto begin = std::chrono::steady_clock::now();
    ui_shared.running = false;
    JoinSetupHintWatcher();
    // The join must not wait out the default period between scans, so it finishes well within a
    // second.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
}

}  // namespace
