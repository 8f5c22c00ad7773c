// SteamVR in the frame loop as the program wires it (UI::frame_services): the start-up step,
// the 15 s round off the UI thread, the warnings page with "Resolve" and "Ignore", the add-on
// prompt followed by "Restart SteamVR", and the two guides, against fake SteamVR tools.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "steamvr/steamvr_settings.h"
#include "steamvr/steamvr_tools.h"
#include "tests/support/fake_steamvr.h"
#include "tests/support/fake_texture_uploader.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/gif_animation.h"
#include "ui/popups.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ids = std::vector<std::int32_t>;

// Each test runs in its own temporary folder, made the working directory, with fake SteamVR tools,
// a simulated headset, a headless ImGui harness and a fake texture uploader. SetUp resets the
// global run state and shared UI flags because the program keeps them across tests.
class SteamVRUiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old working directory is kept so TearDown can restore it; meanwhile, relative paths
        // resolve inside the temporary folder.
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        // The install tests expect vrpathreg to be given folders under dir, such as
        // dir/steamvr/OrluneSteamVR.
        testsupport::PlaceDriverFolders(dir.path());
        fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "images", dir.path() / "images");
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        test_ui.localize_tables();

        UI_Run_State& s = ui_run_state;
        s.settings_file = dir.file("orlune_settings.json");
        s.firmware_file = dir.file("latest.orlunefw");
        s.camera_firmware_file = dir.file("eyetracking_firm.dfu");
        // The SteamVR folder points at the fake one while the Steam config path is cleared, so a
        // round has to find and save it; the start-up test checks that it does.
        s.steamvr_path = steamvr.Folder().string();
        s.steam_config_path.clear();
        s.steamvr_folder_valid = false;
        s.active_locale = 1;
        s.page = 0;
        s.popup_request.clear();
        s.steamvr_checks_done = false;
        s.last_steamvr_check = 0;
        s.addon_prompt_shown = false;
        s.guide_gif_loaded = false;
        s.eyetracking_driver_registered = s.steamvr_addon_registered = false;
        {
            // These fields are shared with the check thread under s.guard.
            std::lock_guard lock(s.guard);
            s.active_warnings.clear();
            s.ignored_warnings.clear();
            s.steamvr_settings_path.clear();
        }
        ui_shared.running = true;
        ui_shared.steamvr_restart_needed = false;
        ui_shared.refresh_job_progress = ui_shared.ipd_job_progress = 0;
        ui_shared.pending_refresh_code = -1;
        WindowHiddenToTray = false;
        UiScale = 1.0f;

        // Messages are collected under a mutex because the tool worker may add one while the test
        // reads them.
        auto box = [this](const std::string& text) {
            std::lock_guard lock(messages_mutex);
            messages.push_back(text);
        };
        // One collector serves three senders: the SteamVR tools, the popups and the frame loop's
        // message box, which drops its second argument.
        SetSteamVRMessageBox(box);
        test_ui.popup_services.message_box = box;
        test_ui.popup_services.device = device.get();
        SetTextureUploader(&uploader);

        // The program's own SteamVR wiring on a headless frame.
        const FrameServices program = test_ui.frame_services();
        // The services start empty and take only the SteamVR members of the program's own, so a
        // pass does nothing beyond SteamVR and drawing.
        services = NullFrameServices();
        services.locate_lighthouse_console = program.locate_lighthouse_console;
        services.steamvr_checks = program.steamvr_checks;
        services.draw_page = program.draw_page;
        services.popups = program.popups;
        services.banner_labels = program.banner_labels;
        // Time is the fixture's clock, so tests move it by hand. From 1000000, adding 14 starts no
        // round, and adding 1 more starts one at 1000015.
        services.now_seconds = [this] { return clock; };
        // sleep_ms ignores its argument, so no pass ever waits.
        services.sleep_ms = [](int) {};
        services.message_box = [box](const std::string& text, const std::string&) { box(text); };
        device->SetMode(DeviceMode::Normal);
    }

    void TearDown() override {
        // The check thread is joined and the tool worker drained before anything else is reset,
        // since both may still write run state or send messages.
        JoinSteamVRChecks();
        SteamVRToolWorkerInstance().WaitIdle();
        free_gif();
        SetTextureUploader(nullptr);
        SetSteamVRMessageBox(nullptr);
        ui_shared.running = false;
        ui_shared.steamvr_restart_needed = false;
        ui_run_state.guide_gif_loaded = false;
        LogFile.Close();
        fs::current_path(old_cwd);
    }

    // The loop is built on first use, after a test has set files, flags and fake tool modes, so
    // start() sees them.
    FrameLoop& Loop() {
        if (!loop) loop = std::make_unique<FrameLoop>(test_ui, ui_run_state, *device, runtime, services);
        return *loop;
    }
    void Pass() { Loop().pass(); }
    // A popup opened in this pass is measured in the next ones (auto size) before it takes clicks.
    void Settle() {
        for (int i = 0; i < 3; ++i) Pass();
    }
    // Passes until the round started by the first of them has ended.
    void PassAndFinishChecks() {
        // The first pass starts a round, the join waits for its results, and the second pass acts
        // on them; for example, it opens the add-on prompt.
        Pass();
        JoinSteamVRChecks();
        Pass();
    }
    bool Click(const std::string& label) {
        // The harness draws frames with Pass while it clicks the widget labelled label.
        return imgui.ClickThrough(label, [this] { Pass(); });
    }
    // Passes until the condition holds (the tool worker and the check thread work between them).
    bool PassUntil(const std::function<bool()>& done) {
        // Each try draws a frame before checking done, so results from the tool worker or the
        // check thread show up between tries.
        return testsupport::WaitFor([&] {
            Pass();
            return done();
        });
    }
    // The boxes so far; the tool worker adds to them.
    std::vector<std::string> Messages() {
        std::lock_guard lock(messages_mutex);
        // A copy is returned, so the caller reads a snapshot while the worker may keep adding.
        return messages;
    }
    static bool Open(const char* name) {
        // Active is set by the window's latest Begin, so a popup counts as open only if it was
        // drawn in the latest pass.
        ImGuiWindow* w = ImGui::FindWindowByName(name);
        return w && w->Active;
    }
    Ids Active() {
        std::lock_guard lock(ui_run_state.guard);
        return ui_run_state.active_warnings;
    }
    Json SettingsNow() {
        std::string error;
        // The parse error string is not checked; a failed parse shows up as missing values in the
        // caller's checks.
        return Json::parse(testsupport::ReadText(steamvr.SettingsFile()), error);
    }

    testsupport::TempDir dir;
    fs::path old_cwd;
    testsupport::FakeSteamVR steamvr{dir.path() / "steam" / "SteamVR", dir.path() / "steam" / "config"};
    testsupport::SysfsTree sysfs;
    testsupport::SimHeadset sim;
    // sysfs and sim are declared above device, so they already exist when device is built from
    // them.
    std::unique_ptr<HeadsetDevice> device =
        std::make_unique<HeadsetDevice>(testsupport::SimDeviceConfig(sim, ui_shared, sysfs));
    testsupport::ImGuiHarness imgui{ImVec2(600, 690)};
    testsupport::FakeTextureUploader uploader;
    UI test_ui;
    eyetracking::EyeTrackingRuntimeControl runtime;
    FrameServices services;
    // loop is declared after the objects it references, so it is destroyed before them.
    std::unique_ptr<FrameLoop> loop;
    std::uint64_t clock = 1000000;
    std::mutex messages_mutex;
    std::vector<std::string> messages;
};

TEST_F(SteamVRUiTest, StartUpFindsASavedFolderValidAndASlowToolNeverHoldsUpAFrame) {
    testsupport::WriteText(steamvr.SettingsFile(), "{}");
    // vrpathreg is made slow, so the round outlasts many frames.
    steamvr.SetMode("vrpathreg", "slow:500");
    ASSERT_TRUE(Loop().start());
    EXPECT_TRUE(ui_run_state.steamvr_folder_valid) << "a saved, valid folder counts as valid at start";
    EXPECT_EQ(ui_run_state.lighthouse_console_path, steamvr.LighthouseConsole().string());

    const auto begin = std::chrono::steady_clock::now();
    Pass();  // starts the round
    int passes = 1;
    // Passes run until the round ends, with a 20 s bound so a stuck round fails the test instead
    // of hanging it.
    while (SteamVRChecksRunning()) {
        Pass();
        ++passes;
        // Still running after the pass: the main page drew before the registration was known.
        if (SteamVRChecksRunning()) {
            EXPECT_FALSE(ui_run_state.addon_prompt_shown);
        }
        ASSERT_LT(std::chrono::steady_clock::now() - begin, 20s);
    }
    // More than 10 passes during one round show that the frames went on while vrpathreg was slow.
    EXPECT_GT(passes, 10) << "frames went on while vrpathreg was slow";
    JoinSteamVRChecks();
    EXPECT_EQ(Active(), (Ids{0, 2, 3}));
    EXPECT_EQ(ui_run_state.steam_config_path, steamvr.Config().string());
    // A fresh state loaded from the same file shows that the config path found in the round was
    // saved to disk.
    UI_Run_State saved;
    saved.settings_file = ui_run_state.settings_file;
    ASSERT_TRUE(LoadSettings(saved));
    EXPECT_EQ(saved.steam_config_path, steamvr.Config().string());
    // Nothing was registered on the program's own.
    EXPECT_TRUE(steamvr.Registered().empty());
    // Each vrpathreg call had only "show" as its argument, so the round only asked and never
    // registered anything.
    for (const auto& call : steamvr.Calls("vrpathreg")) EXPECT_EQ(call.args, std::vector<std::string>{"show"});

    // The next round comes 15 s later.
    steamvr.ClearCalls();
    steamvr.SetMode("vrpathreg", "ok");
    // 14 s after the first round, a pass starts nothing; the 15th second starts the next round.
    clock += 14;
    Pass();
    EXPECT_FALSE(SteamVRChecksRunning());
    clock += 1;
    Pass();
    JoinSteamVRChecks();
    EXPECT_EQ(steamvr.Calls("vrpathreg").size(), 2u) << "the two driver checks (the folder is known)";
}

TEST_F(SteamVRUiTest, AddOnPromptInstallsThenRestartSteamVRUntilOk) {
    ASSERT_TRUE(Loop().start());
    PassAndFinishChecks();  // checks done, add-on not registered: the page asks
    Settle();
    ASSERT_TRUE(Open("Orlune SteamVR Add-On"));
    // The prompt alone registers nothing.
    EXPECT_TRUE(steamvr.Registered().empty()) << "nothing before the user's OK";
    ASSERT_TRUE(Click("OK"));
    // The install runs on the tool worker, so passes go on until its result opens "Restart
    // SteamVR".
    ASSERT_TRUE(PassUntil([&] { return Open("Restart SteamVR"); }));
    EXPECT_EQ(steamvr.Registered(), std::vector<std::string>{(dir.path() / "steamvr" / "OrluneSteamVR").string()});
    EXPECT_TRUE(ui_run_state.steamvr_addon_registered);
    EXPECT_TRUE(ui_shared.steamvr_restart_needed);
    EXPECT_FALSE(Open("Orlune SteamVR Add-On"));
    // It stays until its OK clears what asks for it.
    for (int i = 0; i < 3; ++i) Pass();
    EXPECT_TRUE(Open("Restart SteamVR"));
    // Progress is set to 100 so the check below can see the Restart OK reset it to 0.
    ui_shared.refresh_job_progress = 100;
    ASSERT_TRUE(Click("OK"));
    Pass();
    Pass();
    EXPECT_FALSE(Open("Restart SteamVR"));
    EXPECT_FALSE(ui_shared.steamvr_restart_needed);
    EXPECT_EQ(ui_shared.refresh_job_progress.load(), 0);
    EXPECT_TRUE(Messages().empty());
}

// A round whose vrpathreg hangs until its bound tells nothing about the registrations: the
// flags keep what the last answer said, and no add-on prompt comes of it.
TEST_F(SteamVRUiTest, ARoundWhoseVrpathregHangsRaisesNoAddOnPrompt) {
    // The registered list already holds the add-on folder, so the first round finds the add-on
    // registered.
    testsupport::WriteText(steamvr.Bin() / "registered",
                           (dir.path() / "steamvr" / "OrluneSteamVR").string() + "\n");
    ASSERT_TRUE(Loop().start());
    PassAndFinishChecks();
    ASSERT_TRUE(ui_run_state.steamvr_addon_registered);
    ASSERT_FALSE(ui_run_state.addon_prompt_shown);

    // The timeout is shortened so the hung vrpathreg gives up after 300 ms; it is restored
    // afterwards so later tests get the normal bound.
    SetSteamVRToolTimeout(std::chrono::milliseconds(300));
    steamvr.SetMode("vrpathreg", "hang");
    steamvr.ClearCalls();
    // Adding 15 s makes the next pass start a new round.
    clock += 15;
    Pass();  // starts the round
    ASSERT_TRUE(PassUntil([&] { return !SteamVRChecksRunning(); }));
    JoinSteamVRChecks();
    SetSteamVRToolTimeout(kSteamVRToolTimeout);
    Settle();
    EXPECT_FALSE(steamvr.Calls("vrpathreg").empty()) << "the round asked";
    EXPECT_TRUE(ui_run_state.steamvr_addon_registered);
    EXPECT_FALSE(ui_run_state.addon_prompt_shown);
    EXPECT_FALSE(Open("Orlune SteamVR Add-On"));
}

// The failure is said in a box, not only logged; the popup has closed, no restart is asked.
TEST_F(SteamVRUiTest, FailedAddOnInstallSaysWhyAndAsksNoRestart) {
    ASSERT_TRUE(Loop().start());
    PassAndFinishChecks();
    Settle();
    ASSERT_TRUE(Open("Orlune SteamVR Add-On"));
    // The fake vrpathreg is set to fail the install; the failure text checked below comes from it.
    steamvr.SetMode("vrpathreg", "stdout");
    ASSERT_TRUE(Click("OK"));
    ASSERT_TRUE(PassUntil([&] { return !Messages().empty(); }));
    const std::vector<std::string> said = Messages();
    ASSERT_EQ(said.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the message begins with
    // "Install failed: ".
    EXPECT_EQ(said[0].rfind("Install failed: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("Error: the fake vrpathreg was told to fail"), std::string::npos) << said[0];
    Pass();
    EXPECT_FALSE(Open("Orlune SteamVR Add-On"));
    EXPECT_FALSE(Open("Restart SteamVR"));
    EXPECT_FALSE(ui_shared.steamvr_restart_needed);
}

// Both installs run vrpathreg off the UI thread: the frames go on while it runs (the add-on's
// popup has closed; the driver's button takes no second click), and "Restart SteamVR" follows
// once the folder is registered.
TEST_F(SteamVRUiTest, AnInstallNeverHoldsUpAFrame) {
    struct Case {
        const char* name;
        const char* folder;
        std::function<bool()> ask;  // false: could not ask
        // flag is a pointer to a member, so one loop body can read either atomic flag as
        // ui_run_state.*c.flag.
        std::atomic<bool> UI_Run_State::*flag;
    };
    const Case cases[] = {
        {"add-on prompt", "steamvr/OrluneSteamVR",
         [&] {
             Settle();
             return Open("Orlune SteamVR Add-On") && Click("OK");
         },
         &UI_Run_State::steamvr_addon_registered},
        {"main page's driver button", "eyetracking/GazeDriver", [&] { return Click(GetText(67)); },
         &UI_Run_State::eyetracking_driver_registered},
    };
    device->serial.Set("VO2E00001234");  // the eye-tracking edition shows the driver's row
    ASSERT_TRUE(Loop().start());
    PassAndFinishChecks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In "hold" mode vrpathreg keeps running until Release, so the test can draw frames while
        // an install is in progress.
        steamvr.SetMode("vrpathreg", "hold");
        ASSERT_TRUE(c.ask());
        ASSERT_TRUE(PassUntil([&] { return steamvr.Holding("vrpathreg"); }));
        Settle();
        EXPECT_TRUE(steamvr.Holding("vrpathreg")) << "the frames went on while vrpathreg ran";
        EXPECT_FALSE(Open("Orlune SteamVR Add-On"));
        if (c.flag == &UI_Run_State::eyetracking_driver_registered) {
            // While the driver install runs, its button is drawn disabled, so it cannot take a
            // second click.
            EXPECT_TRUE(imgui.Find(GetText(67)) && imgui.Find(GetText(67))->disabled)
                << "one install at a time";
        }
        steamvr.Release("vrpathreg");
        ASSERT_TRUE(PassUntil([&] { return Open("Restart SteamVR"); }));
        EXPECT_TRUE(ui_run_state.*c.flag);
        EXPECT_EQ(steamvr.Registered().back(), (dir.path() / c.folder).string());
        Settle();
        ASSERT_TRUE(Click("OK"));
        ASSERT_TRUE(PassUntil([&] { return !Open("Restart SteamVR"); }));
        fs::remove(steamvr.Bin() / "vrpathreg.release");
    }
    // Two registrations are expected, one from each case.
    EXPECT_EQ(steamvr.Registered().size(), 2u);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(SteamVRUiTest, WarningsPageResolvesAndIgnoresEachRowByItsOwnId) {
    testsupport::WriteText(steamvr.SettingsFile(),
                           R"({"steamvr": {"motionSmoothing": true, "supersampleManualOverride": true, "other": 7},)"
                           R"( "power": {"turnOffScreensTimeout": 10}})");
    // With the add-on prompt marked as shown, no prompt covers the page's buttons.
    ui_run_state.addon_prompt_shown = true;
    ASSERT_TRUE(Loop().start());
    PassAndFinishChecks();
    ASSERT_EQ(Active(), (Ids{0, 3}));
    ui_run_state.page = 2;
    Pass();
    // Each row's buttons carry the warning id after "##", so rows get distinct ImGui ids; row 2 is
    // absent because it is not active.
    ASSERT_NE(imgui.Find("Resolve##0"), nullptr);
    ASSERT_NE(imgui.Find("Ignore##3"), nullptr);
    EXPECT_EQ(imgui.Find("Resolve##2"), nullptr);

    // Resolve row 0: written, restart asked, checks cleared; the row goes with the next round.
    ASSERT_TRUE(Click("Resolve##0"));
    // Resolve writes the settings file within the click, so the file can be read right away.
    const Json file = SettingsNow();
    EXPECT_FALSE(file["steamvr"]["motionSmoothing"].bool_value());
    EXPECT_TRUE(file["steamvr"]["motionSmoothing"].is_bool());
    EXPECT_EQ(file["steamvr"]["other"].int_value(), 7);
    EXPECT_EQ(file["power"]["turnOffScreensTimeout"].int_value(), 10) << "only row 0's setting changed";
    EXPECT_TRUE(ui_shared.steamvr_restart_needed);
    EXPECT_EQ(Active(), (Ids{0, 3})) << "until the next round";
    // This pass starts a new round, and after the join row 0 is gone.
    Pass();
    JoinSteamVRChecks();
    EXPECT_EQ(Active(), (Ids{3}));
    Settle();
    ASSERT_TRUE(Open("Restart SteamVR"));
    ASSERT_TRUE(Click("OK"));
    Pass();

    // Ignore row 3, then Cancel: nothing changes.
    ASSERT_TRUE(Click("Ignore##3"));
    Settle();
    ASSERT_TRUE(Open("Ignore Setting"));
    ASSERT_TRUE(Click("Cancel"));
    Pass();
    EXPECT_FALSE(Open("Ignore Setting"));
    EXPECT_TRUE(ui_run_state.ignored_warnings.empty());

    // Ignore row 3, then OK: saved, and the page returns to the main page once the list is empty.
    ASSERT_TRUE(Click("Ignore##3"));
    Settle();
    ASSERT_TRUE(Click("OK"));
    // OK saves the ignored id at once, as the reload from disk below shows.
    EXPECT_EQ(ui_run_state.ignored_warnings, (Ids{3}));
    UI_Run_State saved;
    saved.settings_file = ui_run_state.settings_file;
    ASSERT_TRUE(LoadSettings(saved));
    EXPECT_EQ(saved.ignored_warnings, (Ids{3}));
    Pass();
    JoinSteamVRChecks();
    EXPECT_EQ(Active(), Ids{});
    // With the list empty, this pass moves the page back to 0.
    Pass();
    EXPECT_EQ(ui_run_state.page, 0u);
    EXPECT_TRUE(Messages().empty());
}

TEST_F(SteamVRUiTest, IgnoringAnIdAlreadyIgnoredLeavesThePopupOpen) {
    ui_run_state.addon_prompt_shown = true;
    ui_run_state.ignored_warnings = {3};
    ASSERT_TRUE(Loop().start());
    // The popup is opened through popup_request with id 3 as the candidate, without clicking a
    // row.
    ui_run_state.ignore_candidate = 3;
    ui_run_state.popup_request = "Ignore Setting";
    Settle();
    ASSERT_TRUE(Click("OK"));
    Pass();
    // Ignoring an id already in the list leaves the popup open and adds no duplicate.
    EXPECT_TRUE(Open("Ignore Setting"));
    EXPECT_EQ(ui_run_state.ignored_warnings, (Ids{3}));
    ASSERT_TRUE(Click("Cancel"));
    Pass();
    EXPECT_FALSE(Open("Ignore Setting"));
}

TEST_F(SteamVRUiTest, FailedResolveSaysSoAndTheRowStays) {
    testsupport::WriteText(steamvr.SettingsFile(), R"({"steamvr": {"motionSmoothing": true, "supersampleManualOverride": true}, "power": {"turnOffScreensTimeout": 60}})");
    ui_run_state.addon_prompt_shown = true;
    ASSERT_TRUE(Loop().start());
    PassAndFinishChecks();
    ui_run_state.page = 2;
    Pass();
    fs::remove(steamvr.SettingsFile());
    // A directory now sits where the settings file was, so the write fails.
    fs::create_directory(steamvr.SettingsFile());
    ASSERT_TRUE(Click("Resolve##0"));
    // Two message boxes are expected: text 19, then text 5.
    EXPECT_EQ(Messages(), (std::vector<std::string>{GetText(19), GetText(5)}));
    EXPECT_FALSE(ui_shared.steamvr_restart_needed);
    EXPECT_EQ(Active(), (Ids{0}));
    EXPECT_NE(imgui.Find("Resolve##0"), nullptr);
    // "< Back" leaves the page with the warning still there.
    ASSERT_TRUE(Click("< Back"));
    EXPECT_EQ(ui_run_state.page, 0u);
}

TEST_F(SteamVRUiTest, AGuideReopenedLoadsAgainAndStartsFromItsFirstFrame) {
    ui_run_state.addon_prompt_shown = true;
    ASSERT_TRUE(Loop().start());
    struct Case {
        const char* popup;
        float width, height;
    };
    // Each guide's image is expected at its own size in pixels.
    for (const Case c : {Case{"Alignment Helper Guide", 380, 260}, Case{"Utility Update Fix", 490, 322}}) {
        SCOPED_TRACE(c.popup);
        // uploader.created counts the textures made so far; each check compares against this
        // baseline.
        const int loads = uploader.created;
        ui_run_state.popup_request = c.popup;
        Pass();
        Pass();
        ASSERT_TRUE(Open(c.popup));
        EXPECT_EQ(uploader.created, loads + 1) << "loaded once when it opened";
        const WidgetRecord* image = imgui.Find("##guide-image");
        ASSERT_NE(image, nullptr);
        EXPECT_FLOAT_EQ(image->max.x - image->min.x, c.width);
        EXPECT_FLOAT_EQ(image->max.y - image->min.y, c.height);
        // Let it run past its first frame, then close.
        ASSERT_GT(gif_animation.frames.size(), 1u);
        // GIF delays are in hundredths of a second, so a first delay of 8 means waiting 80 ms plus
        // a 50 ms margin.
        std::this_thread::sleep_for(std::chrono::milliseconds(gif_animation.delays[0] * 10 + 50));
        Pass();
        EXPECT_GT(gif_animation.current, 0);
        ASSERT_TRUE(Click("OK"));
        Pass();
        EXPECT_FALSE(Open(c.popup));
        EXPECT_FALSE(ui_run_state.guide_gif_loaded);
        // Closing the guide frees its texture and clears the loaded flag, so reopening it must
        // load the animation again.
        EXPECT_EQ(gif_animation.texture, 0u);
        // Reopened after a while longer than a frame's delay: loaded again, at frame 0.
        std::this_thread::sleep_for(400ms);
        ui_run_state.popup_request = c.popup;
        Pass();
        ASSERT_TRUE(Open(c.popup));
        EXPECT_EQ(uploader.created, loads + 2);
        EXPECT_EQ(gif_animation.current, 0);
        ASSERT_TRUE(Click("OK"));
        Pass();
    }
}

}  // namespace
