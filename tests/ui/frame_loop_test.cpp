// The frame loop driven one pass at a time: headless ImGui, a clock of the test's, and the
// real device object against the simulated headset (its thread's passes run on the test thread).
#include "ui/frame_loop.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <map>

#include "core/entry.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "device/fan_generation.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "steamvr/environment_checks.h"
#include "tests/support/drm_tree.h"
#include "tests/support/fake_pactl.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/ui.h"

namespace {

using testsupport::SimIdentity;

// Names of the windows of the open popups (modal popups are windows of their own name).
std::vector<std::string> OpenPopups() {
    std::vector<std::string> out;
    for (const ImGuiPopupData& p : GImGui->OpenPopupStack) out.push_back(p.Window ? p.Window->Name : "");
    return out;
}

// Ids of the open popups, and the id that a popup opened in the host window gets.
std::vector<ImGuiID> OpenPopupIds() {
    std::vector<ImGuiID> out;
    for (const ImGuiPopupData& p : GImGui->OpenPopupStack) out.push_back(p.PopupId);
    return out;
}
ImGuiID HostPopupId(const char* name) { return ImHashStr(name, 0, ImHashStr("##nothing", 0)); }

constexpr std::uint32_t kNone = 0, kNormal = 1, kBootloader = 2, kCameraDfu = 3, kFault = 4;

TEST(FrameLoopDecisions, BusyCoversTheJobsThatKeepTheWindowDrawing) {
    UiShared shared;
    EXPECT_FALSE(JobBusy(shared, kNormal, 0));
    EXPECT_FALSE(JobBusy(shared, kCameraDfu, 0));
    EXPECT_FALSE(JobBusy(shared, kNone, 3));
    EXPECT_TRUE(JobBusy(shared, kBootloader, 0));
    EXPECT_TRUE(JobBusy(shared, kFault, 0));
    // A running camera update: its stall watchdog must never see a hidden window's gap.
    EXPECT_TRUE(JobBusy(shared, kCameraDfu, 1));
    for (std::atomic<bool>* job : {&shared.refresh_job_busy, &shared.ipd_job_busy, &shared.flash_job_busy,
                                   &shared.saving_to_headset}) {
        *job = true;
        EXPECT_TRUE(JobBusy(shared, kNormal, 0));
        *job = false;
    }
    shared.memory_config_busy = true;  // not one of them
    EXPECT_FALSE(JobBusy(shared, kNormal, 0));
}

TEST(FrameLoopDecisions, IdleWhenMinimisedOrHiddenWithNothingBusy) {
    struct Case {
        bool busy, iconified, hidden, visible, idle;
    } cases[] = {
        {false, false, false, true, false}, {false, true, false, true, true},  {false, false, true, false, true},
        {false, false, true, true, false},  {true, true, false, true, false}, {true, false, true, false, false},
        {false, false, false, false, false},  // unmapped but never hidden by us
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowIdle(c.busy, c.iconified, c.hidden, c.visible), c.idle)
            << c.busy << c.iconified << c.hidden << c.visible;
    EXPECT_EQ(PacingFor(true).swap_interval, 1);
    EXPECT_EQ(PacingFor(true).sleep_ms, 1);
    EXPECT_EQ(PacingFor(false).swap_interval, 4);
    EXPECT_EQ(PacingFor(false).sleep_ms, 100);
}

TEST(FrameLoopDecisions, ASwapThatReturnsAtOnceIsPacedToTheRefresh) {
    using us = std::chrono::microseconds;
    struct Case {
        long long since_last;
        int interval, hz;
        long long rest;
    } cases[] = {
        {0, 1, 60, 16'666},      {10'000, 1, 60, 6'666}, {16'666, 1, 60, 0},  // one refresh
        {40'000, 1, 60, 0},                                                    // a slow frame waits no more
        {1'000, 4, 60, 65'666},                                                // the idle window's interval
        {1'000, 1, 144, 5'944},  {1'000, 1, 0, 15'666},                        // unknown rate: 60 Hz
        {0, 0, 60, 0},                                                         // no sync asked for
    };
    for (const Case& c : cases)
        EXPECT_EQ(SwapPacingRest(us(c.since_last), c.interval, c.hz), us(c.rest))
            << c.since_last << " " << c.interval << " " << c.hz;
}

// Passes of a loop on a clock of the test's: each frame takes its work time, then the pacer
// swaps it, then the pass rests 1 ms. A display with vertical sync returns from the swap at
// the next refresh; one without returns at once.
struct PacedRun {
    std::vector<SwapPacer::Clock::time_point> swaps, returns;
};

PacedRun RunPacer(const std::vector<int>& work_ms, bool vsync, int interval, int hz,
                  const std::vector<int>& swap_ms = {}) {
    using namespace std::chrono;
    using Clock = SwapPacer::Clock;
    const Clock::time_point origin{seconds(1000)};
    const microseconds refresh(1'000'000LL / (hz > 0 ? hz : 60));
    Clock::time_point t = origin + microseconds(100);
    PacedRun run;
    SwapPacer pacer;
    SwapPacer::Hooks hooks;
    hooks.now = [&] { return t; };
    hooks.wait_until = [&](Clock::time_point until) { t = std::max(t, until); };
    hooks.swap = [&] {
        run.swaps.push_back(t);
        if (vsync) t = origin + refresh * (interval * ((t - origin) / refresh / interval + 1));
        if (!vsync && run.swaps.size() <= swap_ms.size()) t += milliseconds(swap_ms[run.swaps.size() - 1]);
        run.returns.push_back(t);
    };
    for (int ms : work_ms) {
        t += milliseconds(ms);
        pacer.present(hooks, interval, hz);
        t += milliseconds(1);
    }
    return run;
}

TEST(FrameLoopDecisions, TwoSwapsAreNeverCloserThanTheirRefreshPeriods) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        std::vector<int> work_ms;
        int interval, hz;
    } cases[] = {
        {"quick frames", {1, 1, 1, 1, 1, 1}, 1, 60},
        {"a late frame, then quick ones", {1, 1, 30, 1, 1, 1}, 1, 60},
        {"late frames in a row", {1, 25, 40, 2, 20, 1, 1}, 1, 60},
        {"frames just under a period", {15, 15, 15, 15}, 1, 60},
        {"the idle window's interval after a late frame", {1, 90, 1, 1}, 4, 60},
        {"a fast display", {1, 10, 1, 1}, 1, 144},
        {"an unknown rate", {1, 30, 1, 1}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const microseconds period(1'000'000LL * c.interval / (c.hz > 0 ? c.hz : 60));
        const PacedRun run = RunPacer(c.work_ms, false, c.interval, c.hz);
        ASSERT_EQ(run.swaps.size(), c.work_ms.size());
        for (std::size_t i = 1; i < run.swaps.size(); ++i)
            EXPECT_GE(run.swaps[i] - run.swaps[i - 1], period) << "swap " << i;
    }
}

// Where the swap itself puts the picture on the screen, a slow one is late on the screen too:
// its successor is held from when it returned (to within the pacer's 1 ms margin).
TEST(FrameLoopDecisions, ASlowSwapsSuccessorIsHeldFromItsReturn) {
    using namespace std::chrono;
    const microseconds refresh(1'000'000 / 60);
    for (const int slow : {5, 12, 30}) {
        SCOPED_TRACE(slow);
        const PacedRun run = RunPacer({1, 1, 1, 1, 1}, false, 1, 60, {1, 1, slow, 1, 1});
        for (std::size_t i = 1; i < run.returns.size(); ++i)
            EXPECT_GE(run.returns[i] - run.returns[i - 1], refresh - milliseconds(1)) << "swap " << i;
    }
}

// A swap that waits for the refresh itself is not held on top of that: every refresh shows a
// frame, late ones aside.
TEST(FrameLoopDecisions, ASwapThatWaitsForTheRefreshIsNotHeldAsWell) {
    using namespace std::chrono;
    const microseconds refresh(1'000'000 / 60);
    for (const int work : {1, 8, 14}) {
        SCOPED_TRACE(work);
        const PacedRun run = RunPacer(std::vector<int>(8, work), true, 1, 60);
        for (std::size_t i = 1; i < run.returns.size(); ++i)
            EXPECT_EQ(run.returns[i] - run.returns[i - 1], refresh) << "swap " << i;
    }
}

TEST(FrameLoopDecisions, BannerByPriorityWithoutDismissedKinds) {
    BannerConditions all;
    all.program_file_replaced = true;
    all.app_version_mismatch = all.extended_display = all.cameras_not_detected = all.steamvr_warnings = true;
    all.eyetracking_without_gpu = all.cameras_failed = all.eyetracking_data_unusable = all.model_not_loaded = true;
    std::vector<std::int32_t> dismissed;
    std::vector<std::uint32_t> order;
    for (std::uint32_t kind; (kind = ChooseBanner(all, dismissed)) != 0;) {
        order.push_back(kind);
        dismissed.push_back(static_cast<std::int32_t>(kind));
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{9, 2, 8, 3, 1, 4, 5, 7, 6}));
    EXPECT_EQ(ChooseBanner(BannerConditions{}, {}), 0u);
    BannerConditions one;
    one.model_not_loaded = true;
    EXPECT_EQ(ChooseBanner(one, {2, 8}), 6u);
}

class FrameLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The runtime's log and imgui.ini would otherwise land in the build folder.
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);  // main installs the texts before the loop starts
        state.settings_file = dir.file("orlune_settings.json");
        state.firmware_file = dir.file("latest.orlunefw");
        state.camera_firmware_file = dir.file("eyetracking_firm.dfu");
        state.active_locale = 1;
        ui_shared.running = true;
        ui_shared.low_activity = false;
        ui_shared.pending_refresh_code = -1;
        WindowHiddenToTray = false;
        UiScale = 1.0f;

        DeviceThreadConfig config;
        config.hid = &sim;
        config.ui = &ui_shared;
        config.sysfs_root = sysfs.root();
        config.now_seconds = [this] { return clock; };
        config.sleep_ms = [](int) {};
        device = std::make_unique<HeadsetDevice>(config);

        services = NullFrameServices();
        services.now_seconds = [this] { return clock; };
        services.sleep_ms = [this](int ms) { sleeps.push_back(ms); };
        services.iconified = [this] { return iconified; };
        services.visible = [this] { return visible; };
        services.begin_frame = [this] {
            ++frames;
            ImGui::NewFrame();
        };
        services.end_frame = [this](int interval) {
            swap_interval = interval;
            ImGui::Render();
        };
        services.message_box = [this](const std::string& text, const std::string& caption) {
            messages.push_back(caption + ": " + text);
        };
        services.toast = [this](const std::string& text, const std::string& title, std::function<void()>) {
            toasts.push_back(title + " / " + text);
        };
        services.start_runtime = [this](eyetracking::EyeTrackingRuntimeControl& control) {
            ++runtime_starts;
            control.stop = 0;
            control.running = 1;
            return true;
        };
        services.draw_page = [this](const std::string& page) {
            pages.push_back(page);
            if (on_page) on_page(page);
        };
        services.popups = [this] { ++popup_calls; };
        services.start_fan_generation_test = [this] { ++jobs["fan"]; };
        services.set_headset_mic_volume = [this] { ++jobs["mic"]; };
        services.steamvr_checks = [this] { ++jobs["steamvr"]; };
        services.is_app_version_mismatch = [this] {
            ++jobs["version"];
            return false;
        };
        services.detect_extended_display = [this] { ++jobs["display"]; };
        services.content_scale = [this](float& x, float& y) {
            ++jobs["scale"];
            x = scale_x;
            y = scale_y;
        };
        services.apply_scale = [this] { ++jobs["apply_scale"]; };
        services.ensure_window = [this] {
            ++window_asks;
            return window_made;
        };
        services.release_window = [this] { ++releases; };
        services.start_fetch_user_files = [this] { ++jobs["files"]; };
    }

    void TearDown() override {
        ui_shared.running = false;
        ui_shared.pending_refresh_code = 0;
        ui_shared.SetModelCode("");
        WindowHiddenToTray = false;
        LogFile.Close();
        std::filesystem::current_path(old_cwd);
    }

    FrameLoop& Loop() {
        if (!loop) loop = std::make_unique<FrameLoop>(test_ui, state, *device, runtime, services);
        return *loop;
    }
    // The loop's start, then the device's own start against the simulated headset.
    void Start() {
        ASSERT_TRUE(Loop().start());
        if (sim.Identity() != SimIdentity::Absent) device->ThreadStart();
    }
    // One pass of the device thread, then one of the frame loop.
    void Pass() {
        device->Pass();
        Loop().pass();
    }
    // Clicks an item of the last drawn pass: a pass to hover, one pressed, one released.
    bool Click(const std::string& label) {
        const WidgetRecord* item = imgui.Find(label);
        if (!item) return false;
        imgui.MoveMouse(testsupport::ImGuiHarness::Centre(*item));
        Loop().pass();
        imgui.SetMouseDown(true);
        Loop().pass();
        imgui.SetMouseDown(false);
        Loop().pass();
        return true;
    }
    std::vector<std::vector<std::uint8_t>> Queued() {
        std::lock_guard lock(device->queueMutex);
        return {device->reportQueue.begin(), device->reportQueue.end()};
    }

    testsupport::TempDir dir;
    std::filesystem::path old_cwd;
    testsupport::SysfsTree sysfs;
    testsupport::SimHeadset sim;
    testsupport::ImGuiHarness imgui{ImVec2(600, 690)};
    UI test_ui;
    UI_Run_State state;
    eyetracking::EyeTrackingRuntimeControl runtime;
    std::unique_ptr<HeadsetDevice> device;
    FrameServices services;
    std::unique_ptr<FrameLoop> loop;

    std::uint64_t clock = 1000000;
    bool iconified = false, visible = true;
    bool window_made = true;  // what ensure_window answers
    int window_asks = 0, releases = 0;
    float scale_x = 1, scale_y = 1;
    int frames = 0, swap_interval = 0, runtime_starts = 0, popup_calls = 0;
    std::vector<int> sleeps;
    std::vector<std::string> messages, toasts, pages;
    std::map<std::string, int> jobs;
    std::function<void(const std::string&)> on_page;
};

TEST_F(FrameLoopTest, StartWritesDefaultsAndReportsUnreadableFiles) {
    testsupport::WriteText(state.firmware_file, "x");
    testsupport::WriteText(state.camera_firmware_file, "x");
    services.load_firmware_image = [] { return false; };
    services.read_dfu_file_version = [] { return true; };
    state.active_locale = 0;
    services.detect_system_language = [] { return 2; };
    scale_x = 3.5f;  // clamped
    scale_y = 1.5f;
    ui_shared.pending_refresh_code = 7;
    ASSERT_TRUE(Loop().start());
    EXPECT_TRUE(std::filesystem::is_regular_file(state.settings_file));
    EXPECT_EQ(messages, (std::vector<std::string>{GetText(87) + ": " + GetText(2)}));
    EXPECT_TRUE(state.firmware_file_present);
    EXPECT_TRUE(state.camera_firmware_file_present);
    EXPECT_EQ(state.active_locale, 2);
    EXPECT_EQ(CurrentLanguage, 2);
    EXPECT_EQ(state.content_scale_x, 2.0f);
    EXPECT_EQ(state.content_scale_y, 1.5f);
    EXPECT_EQ(ui_shared.pending_refresh_code, -1);
    EXPECT_EQ(state.training_start, clock);
    EXPECT_NE(testsupport::ReadText(dir.file("utility.log")).find("Updated window scale: 2 x 1.5"), std::string::npos);
    SetLanguage(1);
}

TEST_F(FrameLoopTest, StartLoadsTheFirmwareFileThroughTheProgramsWiring) {
    const std::string saved_file = ui_run_state.firmware_file;
    ui_run_state.firmware_file = state.firmware_file;
    services.load_firmware_image = test_ui.frame_services().load_firmware_image;
    std::filesystem::copy_file(std::string(ORLUNE_TEST_DATA_DIR) + "/firmware/v1.5.0-700-bytes.orlunefw",
                               state.firmware_file);
    ASSERT_TRUE(Loop().start());
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_EQ(ui_run_state.firmware_version, "1.5.0");
    EXPECT_EQ(ui_run_state.firmware_payload.size(), 700u);

    // A file changed after it was made: text 2, and the image already loaded stays.
    std::string bytes = testsupport::ReadText(state.firmware_file);
    bytes[20] ^= 0x01;
    testsupport::WriteText(state.firmware_file, bytes);
    loop.reset();
    ASSERT_TRUE(Loop().start());
    EXPECT_EQ(messages, (std::vector<std::string>{GetText(87) + ": " + GetText(2)}));
    EXPECT_EQ(ui_run_state.firmware_version, "1.5.0");

    ui_run_state.firmware_file = saved_file;
    ui_run_state.firmware_version.clear();
    ui_run_state.firmware_payload.clear();
    ui_run_state.firmware_load_address = 0;
}

// The four environment checks as the program wires them, against fixtures: the locale
// variables, "app-ver-info" in the working folder, a DRM tree and a fake pactl on PATH. The
// wiring works on the program's own state and headset, which the test puts back afterwards.
class FrameLoopEnvironmentTest : public FrameLoopTest {
  protected:
    void SetUp() override {
        FrameLoopTest::SetUp();
        saved_version_text = ui_shared.version_text;
        saved_sources = environment_sources;
        saved_locale = ui_run_state.active_locale;
        const FrameServices program = test_ui.frame_services();
        services.detect_system_language = program.detect_system_language;
        services.set_headset_mic_volume = program.set_headset_mic_volume;
        services.is_app_version_mismatch = program.is_app_version_mismatch;
        services.detect_extended_display = program.detect_extended_display;
        services.banner_labels = [](std::uint32_t kind) { return BannerLabels{"banner " + std::to_string(kind), ""}; };
    }
    void TearDown() override {
        ui_shared.version_text = saved_version_text;
        environment_sources = saved_sources;
        ui_run_state.active_locale = saved_locale;
        ui_run_state.extended_display_detected = false;
        headset_device.firmwareVersion.Set("");
        SetLanguage(1);
        FrameLoopTest::TearDown();
    }

    testsupport::ScopedEnv env;
    testsupport::FakePactl pactl;
    testsupport::DrmTree drm;
    std::string saved_version_text;
    EnvironmentSources saved_sources;
    std::int32_t saved_locale = 0;
};

TEST_F(FrameLoopEnvironmentTest, TheLanguageOfTheSessionIsTheFirstChoice) {
    env.Set("LC_ALL", std::nullopt);
    env.Set("LC_MESSAGES", std::nullopt);
    env.Set("LANG", "ja_JP.UTF-8");
    ui_run_state.active_locale = 0;
    state.active_locale = 0;
    ASSERT_TRUE(Loop().start());
    EXPECT_EQ(state.active_locale, 2);
    EXPECT_EQ(CurrentLanguage, 2);
}

TEST_F(FrameLoopEnvironmentTest, ANewHeadsetShownAsADesktopMonitorWithAnOlderInstallAndItsMicrophone) {
    testsupport::WriteText(dir.path() / "app-ver-info", "1.3.0\n");  // the installed version, beside us
    ui_shared.version_text = "1.3.0";
    drm.Add({"card0-DP-1", true, true, testsupport::BuildEdid("DEL", 0xA0B1)});
    drm.Add({"card0-DP-2", true, true, testsupport::HeadsetEdid()});
    environment_sources.sysfs_root = drm.root();
    environment_sources.non_desktop = [](const std::string&) { return std::optional<bool>(false); };
    pactl.SetSourcesFromFile(std::string(ORLUNE_TEST_DATA_DIR) + "/pactl/sources-with-headset.json");
    headset_device.firmwareVersion.Set("0.2.12");  // what the program's own headset reported

    sim.SetAutoRestart(false);
    sim.Plug(SimIdentity::Normal);
    Start();
    ASSERT_TRUE(testsupport::PassUntil([&] { Pass(); }, [&] { return !state.hmd_history.empty(); }));
    ASSERT_EQ(state.hmd_history.size(), 1u);

    // The version file holds a line break more than the running version: a mismatch.
    EXPECT_TRUE(state.app_version_mismatch);
    EXPECT_TRUE(ui_run_state.extended_display_detected);
    EXPECT_EQ(state.banner, 2u);
    EXPECT_EQ(pactl.Calls(), (std::vector<std::string>{
                                 "LC_ALL=C [-f] [json] [list] [sources]",
                                 "LC_ALL=C [--] [set-source-volume] "
                                 "[alsa_input.usb-Vantorell_Orlune_Audio-00.mono-fallback] [54%]"}));

    // SteamVR took the headset as non-desktop: the next display check clears the flag.
    environment_sources.non_desktop = [](const std::string& c) { return std::optional<bool>(c == "card0-DP-2"); };
    testsupport::WriteText(dir.path() / "app-ver-info", "1.3.0");
    clock += 30;
    Pass();
    EXPECT_FALSE(ui_run_state.extended_display_detected);
    EXPECT_FALSE(state.app_version_mismatch);
}

// The program's own wiring: a file at the program's path that is not the running image is an
// update, said in the session's language, and its button starts that file in the mode that takes
// over the running instance.
TEST_F(FrameLoopEnvironmentTest, AnUpdatedProgramFileIsSaidInJapaneseAndStartedToTakeOver) {
    testsupport::WriteText(dir.path() / "app-ver-info", "2.0.0");  // the new version's, beside it
    ui_shared.version_text = "1.3.0";
    const std::filesystem::path started = dir.path() / "started";
    test_ui.program_file = dir.path() / "OrluneHID";
    // It writes its arguments, whole once it is done.
    testsupport::WriteText(test_ui.program_file, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" '" +
                                                     started.string() + "'\n");
    std::filesystem::permissions(test_ui.program_file, std::filesystem::perms::owner_all);
    const FrameServices program = test_ui.frame_services();
    services.is_program_file_replaced = program.is_program_file_replaced;
    services.restart_program = program.restart_program;
    services.banner_labels = program.banner_labels;
    SetLocalizeTablesHook([this] { test_ui.localize_tables(); });
    SetLanguage(2);
    SetLocalizeTablesHook(nullptr);
    state.active_locale = 2;

    Start();
    device->SetMode(DeviceMode::Normal);
    Loop().pass();
    Loop().pass();
    EXPECT_TRUE(state.program_file_replaced);
    EXPECT_FALSE(state.app_version_mismatch);
    EXPECT_EQ(state.banner, 9u);
    ASSERT_TRUE(Click("再起動"));
    ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(started); }));
    EXPECT_EQ(testsupport::ReadText(started), std::string(kAfterUpdateFlag) + "\n");
}

TEST_F(FrameLoopTest, StartPicksTheSelectedModel) {
    struct Case {
        const char* selected;
        bool in_store;
        const char* model_path;
        int lookups;
    } cases[] = {
        {"", false, "", 0},
        {"s3://bucket/a.model", false, "", 0},
        {"mine.model", true, "", 1},
        {"gone.model", false, "gone.model", 1},
    };
    for (const Case& c : cases) {
        int lookups = 0;
        services.select_stored_model = [&](const std::string& name) {
            ++lookups;
            EXPECT_EQ(name, c.selected);
            return c.in_store;
        };
        state.et_selected_model = c.selected;
        state.model_path.clear();
        SaveSettings(state);
        loop.reset();
        ASSERT_TRUE(Loop().start());
        EXPECT_EQ(state.model_path, c.model_path) << c.selected;
        EXPECT_EQ(lookups, c.lookups) << c.selected;
    }
}

TEST_F(FrameLoopTest, StartWithACorruptSettingsFileKeepsTheDefaultsAndSays) {
    testsupport::WriteText(state.settings_file, "{ not json");
    EXPECT_TRUE(Loop().start());
    EXPECT_EQ(messages, (std::vector<std::string>{GetText(87) + ": " + GetText(1)}));
    EXPECT_EQ(state.fan_speed, 80);
}

// Only a missing file gets the defaults: a folder at the name is said as an unreadable file
// is, and no save of the run writes over it.
TEST_F(FrameLoopTest, StartWithAFolderAtTheSettingsNameSaysSoAndWritesNothing) {
    testsupport::WriteText(state.settings_file + "/kept", "x");
    EXPECT_TRUE(Loop().start());
    EXPECT_EQ(messages, (std::vector<std::string>{GetText(87) + ": " + GetText(1)}));
    state.fan_speed = 77;
    EXPECT_FALSE(SaveSettings(state));
    EXPECT_EQ(testsupport::ReadText(state.settings_file + "/kept"), "x");
    EXPECT_NE(testsupport::ReadText(dir.file("utility.log")).find("Cannot read the settings file"), std::string::npos);
}

// A stop that comes while a box of the start is open (the stop also ends the box) leaves every
// later step of the start undone; one that came before the start leaves all of it.
TEST_F(FrameLoopTest, AStopDuringTheStartLeavesItsLaterStepsUndone) {
    using Steps = std::vector<std::string>;
    const std::map<std::string, std::string> box_of = {
        {GetText(87) + ": " + GetText(1), "settings"},
        {GetText(87) + ": " + GetText(2), "firmware"},
        {GetText(87) + ": " + GetText(3), "camera firmware"},
    };
    const struct Case {
        std::string stop_in;  // the box open when the stop comes; empty: before the start
        Steps steps;          // the steps after the settings that the start reaches
    } cases[] = {
        {"", {}},
        {"settings", {}},
        {"firmware", {"models", "language", "scale", "lighthouse", "firmware"}},
        {"camera firmware", {"models", "language", "scale", "lighthouse", "firmware", "camera firmware"}},
    };
    Steps steps, boxes;
    const Case* now = nullptr;
    services.message_box = [&](const std::string& text, const std::string& caption) {
        boxes.push_back(box_of.at(caption + ": " + text));
        if (boxes.back() == now->stop_in) ui_shared.running = false;
    };
    services.install_model_callbacks = [&] { steps.push_back("models"); };
    services.detect_system_language = [&] {
        steps.push_back("language");
        return 1;
    };
    services.content_scale = [&](float& x, float& y) {
        steps.push_back("scale");
        x = y = 1;
    };
    services.locate_lighthouse_console = [&] { steps.push_back("lighthouse"); };
    services.load_firmware_image = [&] {
        steps.push_back("firmware");
        return now->stop_in != "firmware";  // its box shows in the firmware case only
    };
    services.read_dfu_file_version = [&] {
        steps.push_back("camera firmware");
        return false;
    };
    testsupport::WriteText(state.firmware_file, "x");
    testsupport::WriteText(state.camera_firmware_file, "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop_in);
        now = &c;
        steps.clear();
        boxes.clear();
        std::filesystem::remove(state.settings_file);
        if (c.stop_in == "settings") testsupport::WriteText(state.settings_file, "{ not json");
        state.active_locale = 0;
        ui_shared.running = !c.stop_in.empty();
        loop.reset();
        EXPECT_FALSE(Loop().start());
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(boxes, c.stop_in.empty() ? Steps{} : Steps{c.stop_in});
        // Neither the defaults nor the detected language are written out past the stop (a file
        // that does not read is kept aside).
        EXPECT_EQ(std::filesystem::exists(state.settings_file), !c.steps.empty());
    }
    SetLanguage(1);
}

// A headset that sends no fan readings: the real fan test gives up (its 30 s shortened), is not
// started again on the same connection, puts the fan back to the user's speed and says so once;
// the sliders and saves it held come back. A new connection tries again.
TEST_F(FrameLoopTest, FanTestGivenUpIsNotRestartedOnTheSameConnection) {
    FanTestOptions options;
    options.sleep_ms = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    options.settle_ms = 0;
    options.sample_limit_ms = 500;
    services.start_fan_generation_test = [&] {
        ++jobs["fan"];
        StartFanGenerationTest(state, *device, options);
    };
    state.fan_speed = 55;
    sim.SetTelemetryPeriod(std::chrono::milliseconds(0));
    sim.Plug(SimIdentity::Normal);
    Start();
    using testsupport::WaitFor;
    ASSERT_TRUE(WaitFor([&] {
        Pass();
        return jobs["fan"] > 0;
    })) << "the fan test was never started";
    ASSERT_TRUE(WaitFor([&] {
        device->Pass();  // the headset keeps talking while the test waits
        return !ui_shared.fan_test_running;
    })) << "the fan test never gave up";
    FanTestThread.join();

    // Each of these passes sees the test ended, until the fan is back at the user's speed.
    EXPECT_TRUE(WaitFor([&] {
        Pass();
        const auto fan = sim.SentWithLetter('F');
        return !fan.empty() && fan.back()[2] == 55;
    })) << "the fan was left at the test's speed";
    Pass();
    EXPECT_EQ(jobs["fan"], 1) << "started again on the same connection";
    EXPECT_FALSE(ui_shared.fan_test_running);
    const std::string log = testsupport::ReadText(dir.file("utility.log"));
    EXPECT_EQ(testsupport::Count(log, "Aborting fan test: no fan samples"), 1);
    EXPECT_TRUE(state.hmd_fan_gen.empty());

    // Unplugged and back: a new connection, a new try.
    sim.Unplug();
    ASSERT_TRUE(WaitFor([&] {
        Pass();
        return !device->Handle();
    }));
    sim.Plug(SimIdentity::Normal);
    EXPECT_TRUE(WaitFor([&] {
        Pass();
        return jobs["fan"] == 2;
    })) << "a new connection did not try again";
    ui_shared.running = false;
    if (FanTestThread.joinable()) FanTestThread.join();
}

TEST_F(FrameLoopTest, AsksForVersionThenSerialAndGreetsANewHeadsetOnce) {
    sim.SetAutoRestart(false);
    sim.Plug(SimIdentity::Normal);
    Start();
    ASSERT_EQ(device->mode.load(), kNormal);
    ASSERT_TRUE(testsupport::PassUntil([&] { Pass(); }, [&] { return !device->serial.Get().empty(); }));
    ASSERT_EQ(device->serial.Get(), "VO2E00001234");
    // The version came first, and the serial was asked for only once it was known.
    const auto versions = sim.SentWithLetter('*');
    const auto serials = sim.SentWithLetter('&');
    ASSERT_FALSE(versions.empty());
    ASSERT_FALSE(serials.empty());
    const auto sent = sim.Sent();
    std::size_t first_serial = 0, last_version = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].bytes.size() > 1 && sent[i].bytes[1] == '&' && !first_serial) first_serial = i;
        if (sent[i].bytes.size() > 1 && sent[i].bytes[1] == '*') last_version = i;
    }
    EXPECT_LT(last_version, first_serial);
    EXPECT_EQ(serials.front(), (std::vector<std::uint8_t>{0x00, '&'}));

    Pass();
    Pass();
    EXPECT_EQ(ui_shared.ModelCode(), "VO2E");
    EXPECT_TRUE(state.model_is_et);
    EXPECT_TRUE(state.model_is_gen2);
    EXPECT_EQ(state.hmd_history, (std::vector<std::string>{"VO2E00001234"}));
    EXPECT_NE(testsupport::ReadText(state.settings_file).find("VO2E00001234"), std::string::npos);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "\xF0\x9F\x8E\x89 " + GetText(181) + " / " + GetText(183));
    EXPECT_EQ(jobs["mic"], 1);
    // No fan generation known: the test is started on each pass until it runs.
    EXPECT_GE(jobs["fan"], 1);
    const int fan_starts = jobs["fan"];
    ui_shared.fan_test_running = true;
    Pass();
    EXPECT_EQ(jobs["fan"], fan_starts);
    ui_shared.fan_test_running = false;
    state.hmd_fan_gen["VO2E00001234"] = 1;
    Pass();
    EXPECT_EQ(jobs["fan"], fan_starts);

    // Unplugged: the model stays the eye-tracking edition until another code is known.
    sim.Unplug();
    for (int i = 0; i < 3; ++i) Pass();
    EXPECT_TRUE(state.model_is_et);
    EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(FrameLoopTest, HeadsetWithoutEyeTrackingGetsTheGeneralGreeting) {
    sim.Update([](testsupport::SimHeadsetData& d) { d.serial = "VO1A0042"; });
    sim.Plug(SimIdentity::Normal);
    Start();
    ASSERT_TRUE(testsupport::PassUntil([&] { Pass(); }, [&] { return !toasts.empty(); }));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], "\xF0\x9F\x8E\x89 " + GetText(181) + " / " + GetText(182));
    EXPECT_EQ(ui_shared.ModelCode(), "VO1");
    EXPECT_FALSE(state.model_is_et);
    EXPECT_FALSE(state.model_is_gen2);
}

TEST_F(FrameLoopTest, FirmwareRequestEndsWhenTheHeadsetReturnsInNormalMode) {
    sim.SetAutoRestart(false);
    sim.Plug(SimIdentity::Normal);
    Start();
    ASSERT_TRUE(testsupport::PassUntil([&] { Pass(); }, [&] { return !device->serial.Get().empty(); }));
    state.firmware_update_requested = true;
    state.restarting_to_bootloader = true;
    Pass();
    EXPECT_TRUE(state.firmware_update_requested) << "still in normal mode before it drops off the bus";
    sim.Unplug();
    for (int i = 0; i < 3; ++i) Pass();
    EXPECT_TRUE(device->disconnected);
    EXPECT_TRUE(state.firmware_update_requested);
    sim.ClearRecords();
    sim.Plug(SimIdentity::Normal);
    for (int i = 0; i < 5; ++i) Pass();
    EXPECT_EQ(device->mode.load(), kNormal);
    EXPECT_FALSE(state.firmware_update_requested);
    EXPECT_FALSE(state.restarting_to_bootloader);
    EXPECT_FALSE(sim.SentWithLetter('*').empty()) << "the version is asked again";
}

TEST_F(FrameLoopTest, VersionIsAskedOnEveryPassAlsoWhileIdleAndNeverDuringAFirmwareRequest) {
    Start();
    device->SetMode(DeviceMode::Normal);
    WindowHiddenToTray = true;
    visible = false;
    for (int i = 0; i < 3; ++i) Loop().pass();
    EXPECT_EQ(frames, 0);
    const auto version = std::vector<std::uint8_t>(reports::RequestVersion());
    EXPECT_EQ(Queued(), (std::vector<std::vector<std::uint8_t>>(3, version)));
    {
        std::lock_guard lock(device->queueMutex);
        device->reportQueue.clear();
    }
    state.firmware_update_requested = true;
    Loop().pass();
    EXPECT_TRUE(Queued().empty());
}

TEST_F(FrameLoopTest, HiddenWindowIdlesUnlessAJobOrARefreshCodeIsPending) {
    sim.Plug(SimIdentity::Normal);
    Start();
    Pass();
    Pass();
    EXPECT_EQ(frames, 2);
    EXPECT_FALSE(ui_shared.low_activity);
    EXPECT_EQ(sleeps.back(), 100);  // drawn but inactive
    EXPECT_EQ(swap_interval, 4);

    WindowHiddenToTray = true;
    visible = false;
    sleeps.clear();
    Pass();
    Pass();
    EXPECT_EQ(frames, 2) << "nothing drawn while hidden and idle";
    EXPECT_TRUE(ui_shared.low_activity);
    EXPECT_EQ(sleeps, (std::vector<int>{kIdleWaitMs, kIdleWaitMs}));

    // A refresh code waits: the passes draw until it is sent.
    ui_shared.pending_refresh_code = 2;
    ui_shared.refresh_job_progress = 100;
    Pass();
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(ui_shared.pending_refresh_code, -1);
    EXPECT_EQ(Queued().back(), (std::vector<std::uint8_t>{0x00, 'd', 2}));
    EXPECT_EQ(state.popup_request, "");  // opened in this pass
    Pass();
    EXPECT_EQ(frames, 3);

    // A busy job keeps drawing at the fast pace.
    ui_shared.refresh_job_progress = 0;
    ui_shared.saving_to_headset = true;
    Pass();
    EXPECT_EQ(frames, 4);
    EXPECT_FALSE(ui_shared.low_activity);
    EXPECT_EQ(sleeps.back(), 1);
    EXPECT_EQ(swap_interval, 1);
    ui_shared.saving_to_headset = false;

    // Visible again: no longer hidden to the tray.
    visible = true;
    Pass();
    EXPECT_FALSE(WindowHiddenToTray);
    EXPECT_EQ(frames, 5);
}

// The rest after a drawn frame is the window system's wait, so new input or the program's stop
// ends it; only services without one sleep.
TEST_F(FrameLoopTest, ADrawnPassRestsInTheWaitThatInputAndTheStopEnd) {
    std::vector<int> waits;
    services.wait_events = [&](int ms) { waits.push_back(ms); };
    sim.Plug(SimIdentity::Normal);
    Start();
    struct Case {
        const char* name;
        ImVec2 mouse;
        int rest_ms;
    } cases[] = {
        {"pointer moving over the window", ImVec2(300, 300), 1},
        {"pointer away", ImVec2(-1, -1), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imgui.MoveMouse(c.mouse);
        Pass();  // the hover is found at a frame's start and read before the next one
        Pass();
        waits.clear();
        if (c.mouse.x >= 0) imgui.MoveMouse(ImVec2(c.mouse.x + 1, c.mouse.y));
        Pass();
        EXPECT_EQ(waits, (std::vector<int>{c.rest_ms}));
    }
    EXPECT_TRUE(sleeps.empty());
}

// Over the window, input keeps the loop at the active pace; a pointer that rests there, with
// nothing changing, is no more activity than one away from the window.
TEST_F(FrameLoopTest, APointerRestingOverTheWindowIsNoActivity) {
    sim.Plug(SimIdentity::Normal);
    Start();
    struct Case {
        const char* name;
        std::function<void(int pass)> input;  // before each pass
        bool active;
    } cases[] = {
        {"pointer away", [&](int) { imgui.MoveMouse(ImVec2(-1, -1)); }, false},
        {"pointer resting over the window", [&](int) { imgui.MoveMouse(ImVec2(300, 300)); }, false},
        {"pointer moving over the window",
         [&](int pass) { imgui.MoveMouse(ImVec2(300 + static_cast<float>(pass), 300)); }, true},
        {"button held over the window", [&](int) { imgui.SetMouseDown(true); }, true},
        {"text typed over the window", [&](int) { imgui.Type("a"); }, true},
        {"wheel turned over the window", [&](int) { ImGui::GetIO().MouseWheel = 1; }, true},
        {"pointer resting again", [&](int) { imgui.MoveMouse(ImVec2(300, 300)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imgui.MoveMouse(ImVec2(300, 300));
        imgui.SetMouseDown(false);
        for (int pass = 0; pass < 3; ++pass) Pass();  // what came before has settled
        for (int pass = 0; pass < 5; ++pass) {
            c.input(pass);
            Pass();
            if (pass < 2) continue;  // the input is read by the frame after the one that saw it
            EXPECT_EQ(Loop().last_pass().active, c.active) << "pass " << pass;
            EXPECT_EQ(sleeps.back(), c.active ? 1 : 100);
            EXPECT_EQ(swap_interval, c.active ? 1 : 4);
        }
    }
    imgui.SetMouseDown(false);
}

// The first frame of a start is drawn at the active pace, so that what follows it (a layout
// that settles, a page that changes) is not an idle rest away; then the pointer decides.
TEST_F(FrameLoopTest, TheFirstDrawnPassIsActive) {
    sim.Plug(SimIdentity::Normal);
    struct Case {
        const char* name;
        bool into_tray;
    } cases[] = {{"shown start", false}, {"start into the tray, then shown", true}};
    Start();
    imgui.MoveMouse(ImVec2(-1, -1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.reset();  // a new start
        WindowHiddenToTray = c.into_tray;
        visible = !c.into_tray;
        ASSERT_TRUE(Loop().start());
        Pass();
        if (c.into_tray) {
            EXPECT_FALSE(Loop().last_pass().drawn);
            visible = true;
            Pass();
        }
        EXPECT_TRUE(Loop().last_pass().drawn);
        EXPECT_TRUE(Loop().last_pass().active);
        EXPECT_EQ(swap_interval, 1);
        EXPECT_EQ(sleeps.back(), 1);
        Pass();
        EXPECT_FALSE(Loop().last_pass().active);
        EXPECT_EQ(swap_interval, 4);
        EXPECT_EQ(sleeps.back(), 100);
    }
}

// A start into the tray: idle passes never ask for the window; the first pass that must draw
// does, and draws nothing when the window could not be made.
TEST_F(FrameLoopTest, OnlyADrawnPassMakesTheWindowAndNoneDrawsWithoutIt) {
    sim.Plug(SimIdentity::Normal);
    WindowHiddenToTray = true;
    visible = false;
    Start();
    Pass();
    Pass();
    EXPECT_EQ(window_asks, 0);
    EXPECT_EQ(frames, 0);

    ui_shared.saving_to_headset = true;
    window_made = false;
    Pass();
    EXPECT_EQ(window_asks, 1);
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(pages.empty());

    window_made = true;
    Pass();
    EXPECT_EQ(window_asks, 2);
    EXPECT_EQ(frames, 1);
    ui_shared.saving_to_headset = false;
}

// Idle in the tray, the window gives back what a start into the tray never made, once, after it
// has stayed so for a few seconds; a minimised window keeps it (the task bar shows it), and
// each drawn pass (a job while hidden) starts the wait again and makes the window anew.
TEST_F(FrameLoopTest, AWindowIdleInTheTrayIsReleasedOnceAFewSecondsOn) {
    constexpr int kWait = static_cast<int>(kReleaseHiddenWindowSeconds);
    struct Case {
        const char* name;
        bool minimised;    // else hidden to the tray
        int seconds;       // idle passes, a second apart
        int drawn_after;   // the second of a drawn pass; -1 for none
        int releases;
        int window_asks;
    } cases[] = {
        {"hidden long enough", false, kWait + 3, -1, 1, 0},
        {"hidden too briefly", false, kWait - 1, -1, 0, 0},
        {"minimised", true, kWait + 3, -1, 0, 0},
        {"a drawn pass starts the wait again", false, kWait + 2, 3, 0, 1},
        {"released, drawn, released again", false, 2 * kWait + 4, kWait + 2, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop.reset();
        releases = window_asks = frames = 0;
        WindowHiddenToTray = visible = iconified = false;
        Start();
        Pass();
        ASSERT_EQ(frames, 1);
        window_asks = 0;
        if (c.minimised) {
            iconified = true;
        } else {
            WindowHiddenToTray = true;
            visible = false;
        }
        for (int second = 0; second <= c.seconds; ++second) {
            ui_shared.saving_to_headset = second == c.drawn_after;
            Pass();
            EXPECT_EQ(loop->last_pass().drawn, second == c.drawn_after) << second;
            ++clock;
        }
        ui_shared.saving_to_headset = false;
        EXPECT_EQ(releases, c.releases);
        EXPECT_EQ(window_asks, c.window_asks);
    }
}

TEST_F(FrameLoopTest, CameraUpdateSurvivesAHiddenWindowButNotAStall) {
    sim.Plug(SimIdentity::Normal);
    Start();
    device->SetMode(DeviceMode::CameraDfu);
    state.dfu_state = 1;
    state.dfu_progress_time = clock;
    // The camera page moves the stamp whenever it sees progress (here: on every drawn pass).
    on_page = [this](const std::string& page) {
        if (page == "dfu") state.dfu_progress_time = clock;
    };
    WindowHiddenToTray = true;
    visible = false;
    for (int i = 0; i < 15; ++i) {
        clock += 1;
        Loop().pass();
    }
    EXPECT_EQ(state.dfu_state.load(), 1u) << "a hidden window never fails a running update";
    EXPECT_FALSE(ui_shared.low_activity);

    on_page = nullptr;  // no progress any more
    clock += 9;
    Loop().pass();
    EXPECT_EQ(state.dfu_state.load(), 1u);
    clock += 1;
    Loop().pass();
    EXPECT_EQ(state.dfu_state.load(), 3u);
}

TEST_F(FrameLoopTest, CamerasThatNeverEnterDfuModeReopenTheHeadset) {
    sim.Plug(SimIdentity::Normal);
    Start();
    state.camera_update_pending = true;
    state.dfu_state = 7;
    device->waitingForCameraDfu = 1;
    state.camera_dfu_wait_start = clock;
    clock += 5;
    Loop().pass();
    EXPECT_TRUE(messages.empty());
    clock += 1;
    Loop().pass();
    EXPECT_EQ(messages, (std::vector<std::string>{GetText(87) + ": " + GetText(6)}));
    EXPECT_FALSE(device->waitingForCameraDfu);
    EXPECT_FALSE(state.camera_update_pending);
    EXPECT_EQ(state.dfu_state.load(), 0u);
    EXPECT_TRUE(device->disconnected);
    EXPECT_TRUE(device->skipDfuCheckOnReconnect);
    EXPECT_EQ(device->Handle(), nullptr);
    EXPECT_EQ(device->mode.load(), kNone);
}

TEST_F(FrameLoopTest, PeriodicJobsRunAtTheirPeriodsOnDrawnPassesOnly) {
    sim.Plug(SimIdentity::Normal);
    Start();
    jobs.clear();
    Loop().pass();  // the first pass runs every check
    EXPECT_EQ(jobs, (std::map<std::string, int>{{"display", 1}, {"scale", 2}, {"steamvr", 1}, {"version", 1}}));
    jobs.clear();
    clock += 2;
    Loop().pass();
    EXPECT_TRUE(jobs.empty());
    clock += 1;  // 3 s
    Loop().pass();
    EXPECT_EQ(jobs, (std::map<std::string, int>{{"scale", 1}}));
    jobs.clear();
    clock += 12;  // 15 s
    Loop().pass();
    EXPECT_EQ(jobs["steamvr"], 1);
    EXPECT_EQ(jobs["version"], 0);
    jobs.clear();
    clock += 5;  // 20 s
    Loop().pass();
    EXPECT_EQ(jobs["display"], 1);
    jobs.clear();
    clock += 10;  // 30 s, but the window is idle: no timer runs
    iconified = true;
    Loop().pass();
    EXPECT_TRUE(jobs.empty());
    iconified = false;
    Loop().pass();
    EXPECT_EQ(jobs["version"], 1);

    // The wall clock set back: every check runs at the next drawn pass and takes the new time.
    jobs.clear();
    clock -= 3600;
    Loop().pass();
    EXPECT_EQ(jobs, (std::map<std::string, int>{{"display", 1}, {"scale", 2}, {"steamvr", 1}, {"version", 1}}));
    EXPECT_EQ(state.last_version_check, clock);
    jobs.clear();
    clock += 1;
    Loop().pass();
    EXPECT_TRUE(jobs.empty());
}

TEST_F(FrameLoopTest, ScaleChangeRebuildsAtTheNextPass) {
    Start();
    Loop().pass();
    EXPECT_EQ(jobs["apply_scale"], 0);
    scale_x = scale_y = 1.5f;
    clock += 3;
    Loop().pass();
    EXPECT_TRUE(state.scale_changed);
    EXPECT_EQ(UiScale.load(), 1.5f);
    Loop().pass();
    EXPECT_EQ(jobs["apply_scale"], 1);
    EXPECT_FALSE(state.scale_changed);
    // The display check reads the scale without asking for a rebuild.
    scale_x = scale_y = 1.0f;
    clock += 20;
    state.last_scale_check = clock;
    Loop().pass();
    EXPECT_EQ(UiScale.load(), 1.0f);
    EXPECT_FALSE(state.scale_changed);
}

// A window system that reports a scale of 0 or NaN gets the start-up clamp, never a font
// rebuild at scale 0 or NaN.
TEST_F(FrameLoopTest, ScaleOfTheWindowSystemIsClampedAsAtStartUp) {
    Start();
    Loop().pass();
    const struct {
        float reported, used;
    } rows[] = {{0.0f, 1.0f}, {1.5f, 1.5f}, {std::nanf(""), 1.0f}, {3.0f, 2.0f}, {-1.0f, 1.0f}, {1.25f, 1.25f}};
    for (const auto& row : rows) {
        scale_x = scale_y = row.reported;
        clock += 3;
        Loop().pass();
        Loop().pass();
        EXPECT_EQ(UiScale.load(), row.used) << row.reported;
        EXPECT_EQ(state.content_scale_x, row.used) << row.reported;
        EXPECT_EQ(state.content_scale_y, row.used) << row.reported;
    }
}

TEST_F(FrameLoopTest, ModelFilesArePolledWhileTrainingOrNotYetFetched) {
    Start();
    state.model_is_et = true;
    bool fetched = false;
    services.model_files_fetched = [&] { return fetched; };
    loop.reset();
    ASSERT_TRUE(Loop().start());
    state.model_is_et = true;  // start keeps it; the serial is unknown here
    Loop().pass();
    EXPECT_EQ(jobs["files"], 0);
    clock += 15;
    Loop().pass();
    EXPECT_EQ(jobs["files"], 1);
    fetched = true;
    clock += 15;
    Loop().pass();
    EXPECT_EQ(jobs["files"], 1);
    state.model_training = true;
    state.training_start = clock;
    clock += 15;
    Loop().pass();
    EXPECT_EQ(jobs["files"], 2);
    clock = state.training_start + 7200;
    std::filesystem::remove(state.settings_file);
    Loop().pass();
    EXPECT_FALSE(state.model_training);
    EXPECT_TRUE(std::filesystem::exists(state.settings_file)) << "saved";
}

TEST_F(FrameLoopTest, PageFollowsTheDeviceModeAndThePageIndex) {
    Start();
    struct Case {
        std::uint32_t mode, page;
        std::vector<std::string> drawn;
    } cases[] = {
        {kBootloader, 0, {"bootloader"}},
        {kFault, 3, {"device_error"}},
        {kCameraDfu, 1, {"dfu"}},
        {kNone, 0, {}},
        {kNormal, 0, {"main"}},
        {kNormal, 1, {"advanced"}},
        {kNormal, 3, {"eyetracking"}},
        {kNormal, 4, {"dfr"}},
        {kNormal, 2, {"steamvr_warnings"}},  // no warnings: drawn once, then page 0
    };
    for (const Case& c : cases) {
        device->SetMode(static_cast<DeviceMode>(c.mode));
        state.page = c.page;
        pages.clear();
        popup_calls = 0;
        Loop().pass();
        EXPECT_EQ(pages, c.drawn) << c.mode << "/" << c.page;
        EXPECT_EQ(popup_calls, 1);
    }
    EXPECT_EQ(state.page, 0u);

    // A page that changes the index hands over within the same frame.
    device->SetMode(DeviceMode::Normal);
    on_page = [this](const std::string& page) {
        if (page == "main") state.page = 3;
    };
    pages.clear();
    Loop().pass();
    EXPECT_EQ(pages, (std::vector<std::string>{"main", "eyetracking"}));
}

TEST_F(FrameLoopTest, WithoutAHeadsetTheDeviceValuesAreResetAndNoPageIsDrawn) {
    Start();
    device->disconnected = 1;
    device->firmwareVersion.Set("1.0");
    device->cameraPresence = 2;
    device->usageStats[1] = 5;
    state.bootloader_page_reset = false;
    state.restarting_to_bootloader = true;
    Loop().pass();
    Loop().pass();
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(popup_calls, 0);
    EXPECT_TRUE(device->firmwareVersion.Get().empty());
    EXPECT_EQ(device->cameraPresence.load(), 0u);
    EXPECT_EQ(device->usageStats[1].load(), -1);
    EXPECT_EQ(device->statsPhase.load(), 3u);
    EXPECT_TRUE(state.bootloader_page_reset);
    EXPECT_EQ(OpenPopups(), (std::vector<std::string>{"Restarting"}));
}

TEST_F(FrameLoopTest, PopupRequestOpensOnceAndTheLastRequestWins) {
    Start();
    device->SetMode(DeviceMode::Normal);
    on_page = [this](const std::string&) {
        if (pages.size() == 1) {
            state.popup_request = "IPD Change";
            state.popup_request = "Orlune Firmware";
        }
    };
    Loop().pass();
    EXPECT_EQ(state.popup_request, "Orlune Firmware");
    Loop().pass();
    EXPECT_TRUE(state.popup_request.empty());
    EXPECT_EQ(OpenPopupIds(), (std::vector<ImGuiID>{HostPopupId("Orlune Firmware")}));
    // An open popup makes the next pass active.
    Loop().pass();
    EXPECT_TRUE(Loop().last_pass().active);
    EXPECT_EQ(sleeps.back(), 1);
}

TEST_F(FrameLoopTest, BannerIsChosenDrawnAndDismissed) {
    Start();
    device->SetMode(DeviceMode::Normal);
    services.banner_labels = [](std::uint32_t kind) {
        return BannerLabels{"banner " + std::to_string(kind), kind == 1 ? "Show 100%%" : ""};
    };
    // Keep the periodic checks from clearing the conditions.
    services.is_app_version_mismatch = [] { return true; };
    loop.reset();
    ASSERT_TRUE(Loop().start());
    state.app_version_mismatch = true;
    state.extended_display_detected = true;
    {
        std::lock_guard lock(state.guard);
        state.active_warnings = {3};
    }
    Loop().pass();
    EXPECT_EQ(state.banner, 2u);
    // Clicking "x" dismisses kind 2 for the rest of the run.
    ASSERT_TRUE(Click("x"));
    EXPECT_EQ(state.dismissed_banners, (std::vector<std::int32_t>{2}));
    Loop().pass();
    EXPECT_EQ(state.banner, 8u);
    state.dismissed_banners.push_back(8);
    Loop().pass();
    EXPECT_EQ(state.banner, 1u);
    // Its button (a localized text: "%%" shows as "%") leads to the warnings page.
    ASSERT_TRUE(Click("Show 100%"));
    EXPECT_EQ(state.page, 2u);
}

// An update put a new program file at the path this copy runs from: the copy says so where the
// user looks (the banner with a headset, the awaiting page without one), never that the update
// went wrong (the version file beside is the new one's), and its button starts the new file once.
TEST_F(FrameLoopTest, AReplacedProgramFileIsSaidInPlaceOfTheMismatchAndRestartsUntilTheNewCopyTakesOver) {
    for (const bool headset : {true, false}) {
        SCOPED_TRACE(headset ? "with a headset" : "without a headset");
        bool replaced = false, starts = false;
        int restarts = 0;
        services.is_app_version_mismatch = [this] {
            ++jobs["version"];
            return true;
        };
        services.is_program_file_replaced = [&] { return replaced; };
        services.restart_program = [&] {
            ++restarts;
            return starts;
        };
        services.banner_labels = [](std::uint32_t kind) {
            const char* button = kind == 9 ? "Restart" : kind == 2 ? "View >" : "";
            return BannerLabels{"banner " + std::to_string(kind), button};
        };
        state.dismissed_banners.clear();
        state.last_version_check = 0;
        loop.reset();
        Start();
        device->SetMode(headset ? DeviceMode::Normal : DeviceMode::None);
        device->disconnected = headset ? 0 : 1;
        const std::string notice = GetPhrase(Phrase::ProgramFileReplaced);
        const auto pass = [&] {
            imgui.ClearRecords();
            Loop().pass();
        };
        pass();
        pass();
        EXPECT_EQ(state.banner, 2u) << "before the update, the mismatch is said";
        EXPECT_EQ(imgui.Find(notice), nullptr);

        replaced = true;
        jobs.clear();
        clock += 30;
        pass();
        pass();
        EXPECT_TRUE(state.program_file_replaced);
        EXPECT_FALSE(state.app_version_mismatch);
        EXPECT_EQ(jobs["version"], 0) << "the version file of the new program is not asked";
        EXPECT_EQ(state.banner, 9u);
        EXPECT_EQ(imgui.Find("View >"), nullptr);
        EXPECT_EQ(imgui.Find(notice) != nullptr, !headset) << "the awaiting page holds the notice";
        EXPECT_NE(testsupport::ReadText(dir.file("utility.log")).find("The program file was replaced"),
                  std::string::npos);

        // A start that fails leaves the button; one that succeeds is not asked for again while
        // the new copy may still take this one's place.
        ASSERT_TRUE(Click("Restart"));
        EXPECT_EQ(restarts, 1);
        pass();
        ASSERT_NE(imgui.Find("Restart"), nullptr);
        starts = true;
        ASSERT_TRUE(Click("Restart"));
        EXPECT_EQ(restarts, 2);
        pass();
        EXPECT_EQ(imgui.Find("Restart"), nullptr);
        EXPECT_EQ(state.banner, 9u) << "the notice stays until this copy ends";
        EXPECT_EQ(restarts, 2);
        clock += kRestartTakeoverSeconds - 1;
        pass();
        EXPECT_EQ(imgui.Find("Restart"), nullptr) << "the new copy still has time";

        // This copy still runs as that time ends: the new one did not take over (it failed or
        // gave up), and the update still needs a restart.
        clock += 1;
        pass();
        ASSERT_NE(imgui.Find("Restart"), nullptr);
        EXPECT_NE(testsupport::ReadText(dir.file("utility.log")).find("has not taken this instance's place"),
                  std::string::npos);
        ASSERT_TRUE(Click("Restart"));
        EXPECT_EQ(restarts, 3);
        pass();
        EXPECT_EQ(imgui.Find("Restart"), nullptr);

        // Until the new program file is gone (a removal after the update): then nothing is said.
        replaced = false;
        clock += 30;
        pass();
        pass();
        EXPECT_FALSE(state.program_file_replaced);
        EXPECT_EQ(state.banner, 2u);
    }
}

TEST_F(FrameLoopTest, EyeTrackingRuntimeFollowsTheEditionAndShowsItsErrorOncePerPeriod) {
    Start();
    state.model_is_et = true;
    state.et_enabled = true;
    {
        std::lock_guard lock(runtime.control_mutex);
        runtime.last_error = "boom";
    }
    Loop().pass();
    Loop().pass();
    EXPECT_EQ(runtime_starts, 1);
    EXPECT_EQ(messages, (std::vector<std::string>{"Eyetracking Error: boom"}));
    state.et_enabled = false;
    Loop().pass();
    state.et_enabled = true;
    Loop().pass();
    EXPECT_EQ(messages.size(), 2u);

    // Another headset's code: the runtime is asked to stop and left to clear running itself.
    device->serial.Set("VO1A0042");
    Loop().pass();  // the runtime step comes before the new code is derived
    EXPECT_FALSE(state.model_is_et);
    EXPECT_EQ(runtime.stop.load(), 0);
    Loop().pass();
    EXPECT_EQ(runtime.stop.load(), 1);
    EXPECT_EQ(runtime.running.load(), 1);
    runtime.running = 0;
    Loop().pass();
    EXPECT_EQ(runtime_starts, 1);
}

}  // namespace
