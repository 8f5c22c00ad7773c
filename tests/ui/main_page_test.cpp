// The main page driven through the headless harness: clicks and drags on the probed items,
// reports checked where they arrive (the simulated headset behind the real device thread),
// settings checked in the state and in the settings file.
#include "ui/main_page.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <functional>
#include <memory>
#include <thread>

#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/fan_generation.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "steamvr/steamvr_tools.h"
#include "steamvr/steamvr_watcher.h"
#include "tests/support/fake_lighthouse_console.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/program_lighthouse_jobs.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

using testsupport::ImGuiHarness;
using testsupport::SimIdentity;
using testsupport::WaitFor;

// The serial the simulated headset reports; SetUp waits for it, and tests use it as the key into
// state.hmd_fan_gen.
constexpr char kSerial[] = "VO2E00001234";
// The colour the refresh-rate test looks for among the drawn vertices to tell whether a rate
// button is highlighted.
const ImVec4 kHighlighted(0.96f, 0.71f, 0.18f, 0.65f);

// Clears every shared busy flag and progress value that can lock the page; it runs in both SetUp
// and TearDown, so a job left over from one test cannot grey out the next test's controls.
void ResetJobBytes() {
    for (auto* flag : {&ui_shared.refresh_job_busy, &ui_shared.ipd_job_busy, &ui_shared.flash_job_busy,
                       &ui_shared.fan_test_running, &ui_shared.saving_to_headset,
                       &ui_shared.restart_cameras_after_save, &ui_shared.steamvr_restart_needed,
                       &ui_shared.memory_config_busy})
        *flag = false;
    ui_shared.save_progress = 0;
    ui_shared.refresh_job_progress = 0;
    ui_shared.ipd_job_progress = 0;
}

// Drives the real page against a real device thread whose headset is simulated; the page's outside
// services are swapped for lambdas that record calls into the fields below, so tests check those
// records instead of blocking or touching the system.
class MainPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log goes into the test's temporary folder, which in_dir has also made the working
        // directory.
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        ResetJobBytes();
        saved_services = main_page_services;
        // The real services are saved first and put back in TearDown, because main_page_services
        // is global.
        main_page_services.message_box = [this](const std::string& text) { messages.push_back(text); };
        main_page_services.sleep_ms = [this](int ms) { sleeps.push_back(ms); };
        main_page_services.now_seconds = [this] { return now; };
        main_page_services.usb_device_revision = [this](const std::string& vendor, const std::string& product) {
            revision_polls.push_back(vendor + ":" + product);
            return camera_revision;
        };
        main_page_services.choose_folder = [this](const std::string&) { return picked_folder; };
        // By default the driver install reports nothing registered; tests that need a registration
        // replace this lambda.
        main_page_services.install_eyetracking_driver = [](UI_Run_State&) { return false; };
        main_page_services.start_refresh_rate_job = [this](UI_Run_State& s) { refresh_starts.push_back(s.refresh_rate); };

        state.steamvr_folder_valid = true;
        state.steamvr_checks_done = true;
        state.steamvr_addon_registered = true;
        state.model_is_gen2 = true;
        state.active_locale = 1;
        state.steamvr_path = "/steam/SteamVR";

        // The headset is plugged in before the device is made; SetUp then waits for the thread to
        // start and for the serial to be read, so every frame drawn sees a known headset.
        sim.Plug(SimIdentity::Normal);
        ui_shared.running = true;
        device = std::make_unique<HeadsetDevice>(testsupport::SimDeviceConfig(sim, ui_shared, sysfs));
        device->StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device->threadStarted == 1; }));
        ASSERT_TRUE(testsupport::WaitForSerial(*device, kSerial));
        harness.Frame(draw);  // the warm-up frame before any click
    }

    void TearDown() override {
        // The folder picker's thread is joined first; clearing running lets the device thread
        // leave its loop before it is joined, and only then are the protocol violations the
        // simulator recorded during the test checked.
        page.join_folder_picker();
        ui_shared.running = false;
        device->JoinDeviceThread();
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
        main_page_services = saved_services;
        ResetJobBytes();
        SetLanguage(1);
        LogFile.Close();
    }

    // The device thread sends the queue in order: a marker queued now has gone out after
    // everything that the page queued before it.
    void WaitUntilSent() {
        // marker_ starts at 100, so the first marker sent is 101; as a uint8_t it wraps to 0 after
        // 255.
        const std::uint8_t marker = ++marker_;
        device->Enqueue(reports::SetRefreshRate(marker));
        ASSERT_TRUE(WaitFor([&] { return sim.Data().refreshCode == marker; }));
    }
    std::vector<std::vector<std::uint8_t>> Sent(char letter) {
        // Returns the records of one report letter only after everything queued so far has reached
        // the simulator.
        WaitUntilSent();
        return sim.SentWithLetter(letter);
    }
    void ClearSent() {
        // Flushing first means reports queued before this call cannot arrive after the records are
        // cleared and be counted by the next check.
        WaitUntilSent();
        sim.ClearRecords();
    }

    // Press on an item at a point, move the mouse to another while held, release.
    void Drag(ImVec2 from, ImVec2 to) {
        // Each step gets its own frame so ImGui sees hover, press, move and release as separate
        // events; pressing in the same frame as the move would not activate the item.
        harness.MoveMouse(from);
        harness.Frame(draw);
        harness.SetMouseDown(true);
        harness.Frame(draw);
        harness.MoveMouse(to);
        harness.Frame(draw);
        harness.SetMouseDown(false);
        harness.Frame(draw);
    }
    // 0 aims at the slider's left edge and 1 at its right edge; values above 1 drag past the end
    // to pin the maximum, as 1.5 on the brightness slider gives 150.
    void DragSliderTo(const std::string& label, float fraction_or_beyond) {
        const WidgetRecord item = *harness.Find(label);
        const float y = ImGuiHarness::Centre(item).y;
        Drag(ImGuiHarness::Centre(item), ImVec2(item.min.x + (item.max.x - item.min.x) * fraction_or_beyond, y));
    }
    bool Click(const std::string& label) { return harness.Click(label, draw); }

    // Ctrl+click turns a slider into a text field; the typed value is entered with Enter.
    void TypeIntoSlider(const std::string& label, const std::string& text) {
        // Keyboard navigation must be on for the slider's text field to accept keys; Ctrl is held
        // only for the click that turns the slider into a field.
        harness.EnableKeyboardNavigation();
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        ASSERT_TRUE(Click(label));
        io.KeyCtrl = false;
        io.KeysDown[ImGuiKey_Backspace] = false;
        // Select all of the field's text, then replace it.
        for (int i = 0; i < 6; ++i) {
            // Backspace is mapped to its own KeysDown index, then pressed and released over two
            // frames so each of the six counts as a separate key press.
            io.KeyMap[ImGuiKey_Backspace] = ImGuiKey_Backspace;
            io.KeysDown[ImGuiKey_Backspace] = true;
            harness.Frame(draw);
            io.KeysDown[ImGuiKey_Backspace] = false;
            harness.Frame(draw);
        }
        harness.Type(text);
        harness.Frame(draw);
        // Enter commits the typed text; the page then sees the value and applies its range to it.
        harness.PressKey(ImGuiKey_Enter, draw);
        harness.Frame(draw);
    }

    // Every text drawn in one frame, up to the first other window (a tooltip) that ends.
    std::string DrawnText() {
        // LogToBuffer captures every text drawn while it runs; the buffer is copied before
        // LogFinish ends the capture.
        std::string text;
        harness.Frame([&] {
            ImGui::LogToBuffer();
            draw();
            text = GImGui->LogBuffer.c_str();
            ImGui::LogFinish();
        });
        return text;
    }

    // Reads back the settings file the page writes, to check what was persisted rather than only
    // the in-memory state.
    Json SavedSettings() { return ReadJsonFile(state.settings_file, 1); }

    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    std::unique_ptr<HeadsetDevice> device;
    UI page;
    UI_Run_State state;
    // 600 by 690 is the same size as the screenshot test's window at scale 1.
    ImGuiHarness harness{ImVec2(600, 690)};
    // The lambda reads state and the device each time it runs, so changes a test makes between
    // frames show in the next frame.
    std::function<void()> draw = [this] { page.main_page(state, *device); };

    MainPageServices saved_services;
    std::vector<std::string> messages;
    std::vector<std::int32_t> refresh_starts;  // the refresh rates the page started the job with
    std::vector<int> sleeps;
    std::vector<std::string> revision_polls;
    std::string camera_revision;
    std::string picked_folder;
    // The fake clock starts at 1,000,000 seconds; the camera polling test steps it forward from
    // there.
    std::uint64_t now = 1'000'000;
    std::uint8_t marker_ = 100;
};

// Each row applies one brightness and checks the single 'I' report, the overdrive flag and any fan
// report; above 100 the fan is forced to 100, sent as 100 on generation 1 and halved to 50 on
// generation 2, while at 100 or below no fan report goes out and fan_speed stays 70.
TEST_F(MainPageTest, BrightnessValuesAndTheOverdriveRange) {
    const struct {
        std::int32_t value;
        int fan_generation;
        // For example, {2, 30} is 2 × 256 + 30 = 542, the value sent for 150.
        std::vector<std::uint8_t> raw;  // big-endian
        bool overdrive;
        int fan_sent;  // -1: no fan report
    } rows[] = {
        {-20, 1, {0, 6}, false, -1},  {0, 1, {0, 50}, false, -1},   {75, 1, {0, 212}, false, -1},
        {100, 1, {1, 10}, false, -1}, {101, 1, {1, 15}, true, 100}, {101, 2, {1, 15}, true, 50},
        {150, 1, {2, 30}, true, 100}, {150, 2, {2, 30}, true, 50},
    };
    for (const auto& row : rows) {
        state.hmd_fan_gen[kSerial] = row.fan_generation;
        state.fan_speed = 70;
        // The fan is reset to 70 and the sent records cleared for each row, so every check sees
        // only that row's reports.
        ClearSent();
        ApplyBrightness(state, *device, row.value);
        const auto brightness = Sent('I');
        ASSERT_EQ(brightness.size(), 1u) << row.value;
        // The first two bytes are the report number and the letter ('I'), as the drag test's full
        // report {0, 'I', 2, 30} shows; only the value bytes are compared.
        EXPECT_EQ(std::vector<std::uint8_t>(brightness[0].begin() + 2, brightness[0].end()), row.raw) << row.value;
        EXPECT_EQ(state.overdrive, row.overdrive) << row.value;
        const auto fan = sim.SentWithLetter('F');
        if (row.fan_sent < 0) {
            EXPECT_TRUE(fan.empty()) << row.value;
            EXPECT_EQ(state.fan_speed, 70) << row.value;
            EXPECT_EQ(state.brightness, row.value);
        } else {
            ASSERT_EQ(fan.size(), 1u) << row.value;
            EXPECT_EQ(fan[0][2], row.fan_sent) << row.value;
            EXPECT_EQ(state.fan_speed, 100) << row.value;
            EXPECT_EQ(state.overdrive_brightness, row.value);
        }
    }
}

// The rows show generation 2 halving with integer division (75 gives 37), generations 0 and 1
// unchanged, 500 capped at 100, and -3 on generation 2 giving 20, the same as 40.
TEST_F(MainPageTest, FanPercentPerGeneration) {
    const struct {
        std::int32_t setting, generation, sent;
    } rows[] = {{75, 2, 37}, {75, 1, 75}, {40, 2, 20}, {100, 2, 50}, {100, 0, 100}, {500, 1, 100}, {-3, 2, 20}};
    for (const auto& row : rows)
        EXPECT_EQ(FanPercentFor(row.setting, row.generation), row.sent) << row.setting << " " << row.generation;
}

// Dragging past the slider's end gives 150: overdrive turns on, the fan goes to 100 and is sent as
// 50 for generation 2, and the fan slider is disabled while overdrive lasts.
TEST_F(MainPageTest, DraggingBrightnessIntoOverdriveSetsTheFanAndLocksItsSlider) {
    state.hmd_fan_gen[kSerial] = 2;
    state.fan_speed = 60;
    ClearSent();
    DragSliderTo("##brightness", 1.5f);
    EXPECT_EQ(state.effective_brightness, 150);
    EXPECT_TRUE(state.overdrive);
    EXPECT_EQ(state.overdrive_brightness, 150);
    EXPECT_EQ(state.fan_speed, 100);
    const auto brightness = Sent('I');
    ASSERT_FALSE(brightness.empty());
    EXPECT_EQ(brightness.back(), (std::vector<std::uint8_t>{0, 'I', 2, 30}));
    const auto fan = sim.SentWithLetter('F');
    ASSERT_FALSE(fan.empty());
    EXPECT_EQ(fan.back()[2], 50);  // generation 2
    EXPECT_TRUE(harness.Find("##fan_speed")->disabled);
    EXPECT_NE(DrawnText().find("\t(Overdrive)"), std::string::npos);

    // Back to the normal range: the fan is not restored.
    ClearSent();
    DragSliderTo("##brightness", 0.0f);
    EXPECT_EQ(state.effective_brightness, -20);
    EXPECT_FALSE(state.overdrive);
    EXPECT_EQ(state.brightness, -20);
    EXPECT_EQ(state.fan_speed, 100);
    EXPECT_EQ(Sent('I').back(), (std::vector<std::uint8_t>{0, 'I', 0, 6}));
    EXPECT_FALSE(harness.Find("##fan_speed")->disabled);
    EXPECT_EQ(DrawnText().find("(Overdrive)"), std::string::npos);
}

TEST_F(MainPageTest, OverdriveNoteOnlyInEnglish) {
    state.overdrive = true;
    // Languages 0 and 3 are tried as well as 2; the note is drawn only for language 1.
    for (auto [language, shown] : {std::pair{1, true}, {2, false}, {3, false}, {0, false}}) {
        SetLanguage(language);
        EXPECT_EQ(DrawnText().find("\t(Overdrive)") != std::string::npos, shown) << language;
    }
}

// The press lands 2 pixels inside the left edge, so the first recorded setting is the minimum, 40;
// each frame of the drag records fan_speed, and every change must appear as its own report, halved
// for generation 2 (40 is sent as 20 and 100 as 50).
TEST_F(MainPageTest, FanSliderSendsEveryChangeHalvedForGeneration2) {
    state.hmd_fan_gen[kSerial] = 2;
    ClearSent();
    const WidgetRecord fan = *harness.Find("##fan_speed");
    const float y = ImGuiHarness::Centre(fan).y;
    harness.MoveMouse(ImVec2(fan.min.x + 2, y));
    harness.Frame(draw);
    harness.SetMouseDown(true);
    harness.Frame(draw);
    std::vector<int> settings{state.fan_speed};
    for (float f : {0.3f, 0.6f, 1.2f}) {
        harness.MoveMouse(ImVec2(fan.min.x + (fan.max.x - fan.min.x) * f, y));
        harness.Frame(draw);
        settings.push_back(state.fan_speed);
    }
    harness.SetMouseDown(false);
    harness.Frame(draw);
    EXPECT_EQ(settings.front(), 40);
    EXPECT_EQ(settings.back(), 100);
    std::vector<int> sent;
    for (const auto& r : Sent('F')) sent.push_back(r[2]);
    std::vector<int> expected;
    for (int s : settings) expected.push_back(s / 2);
    EXPECT_EQ(sent, expected);
}

// No fan generation is set for kSerial here, and the typed 500 is both stored and sent as 100.
TEST_F(MainPageTest, TypedSliderValuesAreClamped) {
    ClearSent();
    TypeIntoSlider("##fan_speed", "500");
    EXPECT_EQ(state.fan_speed, 100);
    const auto fan = Sent('F');
    ASSERT_FALSE(fan.empty());
    EXPECT_EQ(fan.back()[2], 100);

    // A typed IPD of 200 is held to 75 and, like a drag, asks for the IPD confirmation popup.
    TypeIntoSlider("##ipd", "200");
    EXPECT_EQ(state.ipd_slider_value, 75);
    EXPECT_EQ(state.popup_request, "IPD Change");
}

// The left edge gives 48; the drag only moves the slider value, and ipd_mm stays at 64.
TEST_F(MainPageTest, IpdReleaseAfterAnEditAsksForItsConfirmation) {
    DragSliderTo("##ipd", 0.0f);
    EXPECT_EQ(state.ipd_slider_value, 48);
    EXPECT_EQ(state.popup_request, "IPD Change");
    EXPECT_EQ(state.ipd_mm, 64);  // only the popup's OK changes it

    // Either a model other than gen 2 or an invalid SteamVR folder disables the slider: dragging
    // to its right edge then leaves 48 and asks for no popup.
    for (auto [gen2, valid] : {std::pair{false, true}, {true, false}}) {
        state.popup_request.clear();
        state.model_is_gen2 = gen2;
        state.steamvr_folder_valid = valid;
        harness.Frame(draw);
        EXPECT_TRUE(harness.Find("##ipd")->disabled);
        DragSliderTo("##ipd", 1.0f);
        EXPECT_EQ(state.ipd_slider_value, 48);
        EXPECT_EQ(state.popup_request, "");
    }
}

// The start colour (0.5, 0.25, 0) keeps its hue when dragged to full saturation and value, which
// gives (1, 0.5, 0).
TEST_F(MainPageTest, LedColourPickerSendsTheColour) {
    state.color_r = 0.5f;
    state.color_g = 0.25f;
    state.color_b = 0.0f;
    harness.Frame(draw);
    ClearSent();
    const WidgetRecord picker = *harness.Find("##mycolor");
    // Pressed inside the saturation-value square, dragged past its top-right corner: full
    // saturation and value at the colour's hue.
    Drag(ImVec2(picker.min.x + 20, picker.min.y + 20), ImVec2(picker.max.x + 300, picker.min.y - 300));
    EXPECT_FLOAT_EQ(state.color_r, 1.0f);
    EXPECT_NEAR(state.color_g, 0.5f, 1e-5);
    EXPECT_FLOAT_EQ(state.color_b, 0.0f);
    const auto led = Sent('L');
    ASSERT_FALSE(led.empty());
    // 0.5 × 255 = 127.5 is sent as 127.
    EXPECT_EQ(led.back(), (std::vector<std::uint8_t>{0, 'L', 255, 127, 0}));
    EXPECT_EQ(sim.Data().led, (std::array<int, 3>{255, 127, 0}));
}

// The button with text 164 needs the lighthouse serial; without it the page shows text 22 in a
// message box, still records rate 1, and never starts the job.
TEST_F(MainPageTest, RefreshRateWithoutTheLighthouseSerialShowsText22) {
    int starts = 0;
    main_page_services.start_refresh_rate_job = [&](UI_Run_State&) { ++starts; };
    ASSERT_TRUE(Click(GetText(164)));
    EXPECT_EQ(messages, std::vector<std::string>{GetText(22)});
    EXPECT_EQ(state.refresh_rate, 1);
    EXPECT_EQ(starts, 0);
    EXPECT_FALSE(ui_shared.refresh_job_busy);
}

// Clicking 163 twice checks that choosing the rate already chosen starts the job again; the codes
// 0, 0 and 1 follow the clicks in order.
TEST_F(MainPageTest, RefreshRateStartsTheJobAlsoForTheChosenRate) {
    device->lighthouseSerial.Set("LHR-0A1B2C3D");
    std::vector<std::int32_t> codes;
    main_page_services.start_refresh_rate_job = [&](UI_Run_State& s) {
        codes.push_back(s.refresh_rate);
        ui_shared.refresh_job_busy = true;  // as the job's starter does
    };
    for (const TextId button : {163, 163, 164}) {
        ASSERT_TRUE(Click(GetText(button))) << button;
        harness.Frame(draw);
        // The job's row replaces the buttons and the page locks until the job ends.
        EXPECT_EQ(harness.Find(GetText(button)), nullptr);
        EXPECT_TRUE(harness.Find("##fan_speed")->disabled);
        // Clearing the flag stands in for the job's end, so the buttons return before the next
        // click.
        ui_shared.refresh_job_busy = false;
        harness.Frame(draw);
    }
    EXPECT_EQ(codes, (std::vector<std::int32_t>{0, 0, 1}));
    EXPECT_EQ(state.refresh_rate, 1);
    EXPECT_TRUE(messages.empty());
}

// The real job starter is restored from saved_services and runs against a fake lighthouse console;
// after the jobs are joined, the served configuration must carry the 1920 eye width and the
// headset's configuration area must gain entry 13 with value 1.
TEST_F(MainPageTest, RefreshRateRunsTheProgramsLighthouseJobIntoTheHeadset) {
    testsupport::ScopedChdir in_dir(dir.path());
    testsupport::FakeLighthouseConsole fake(dir.path() / "SteamVR");
    state.lighthouse_console_path = fake.tool().string();
    state.steamvr_path = fake.folder().string();
    device->lighthouseSerial.Set(testsupport::kLighthouseSerial);
    testsupport::ProgramLighthouseJobs jobs(*device);
    main_page_services.start_refresh_rate_job = saved_services.start_refresh_rate_job;

    ASSERT_TRUE(Click(GetText(164)));  // 90 Hz
    lighthouse_jobs.Join();
    EXPECT_EQ(jobs.Messages(), std::vector<std::string>{});
    EXPECT_EQ(state.refresh_code, 1u);
    EXPECT_NE(fake.Served().find("\"eye_target_width_in_pixels\": 1920"), std::string::npos);
    EXPECT_EQ(ui_shared.refresh_job_progress, 100);
    EXPECT_EQ(ui_shared.pending_refresh_code, 1);
    EXPECT_TRUE(WaitFor([&] {
        const auto entries = sim.Data().config.entries();
        return std::find(entries.begin(), entries.end(), std::make_pair(std::uint8_t{13}, std::vector<std::uint8_t>{1})) !=
               entries.end();
    }));
    // The pending code is shared, so it is cleared here for the tests that follow.
    ui_shared.pending_refresh_code = -1;
}

TEST_F(MainPageTest, RefreshButtonsHighlightTheChosenRateAndNeedTheSteamVrFolder) {
    // The mouse is moved off the window so a hover colour cannot be taken for the highlight; rates
    // 0 and 1 each light a button, rate 2 lights none.
    harness.MoveMouse(ImVec2(-100, -100));
    for (auto [rate, lit] : {std::pair{0, true}, {1, true}, {2, false}}) {
        state.refresh_rate = rate;
        harness.Frame(draw);
        EXPECT_EQ(harness.VerticesOfColor(kHighlighted).empty(), !lit) << rate;
    }
    // With no valid SteamVR folder both rate buttons are disabled: a click on one leaves the rate
    // at 2, starts no job, and text 11 is drawn.
    state.steamvr_folder_valid = false;
    harness.Frame(draw);
    EXPECT_TRUE(harness.Find(GetText(163))->disabled);
    EXPECT_TRUE(harness.Find(GetText(164))->disabled);
    ASSERT_TRUE(Click(GetText(163)));
    EXPECT_EQ(state.refresh_rate, 2);
    EXPECT_EQ(refresh_starts, std::vector<std::int32_t>{});
    harness.MoveMouse(ImVec2(-100, -100));  // a tooltip's window would end the text capture
    EXPECT_NE(DrawnText().find(GetText(11)), std::string::npos);
}

// Save (text 59) writes fan_speed 66 both into the settings file and into the headset's
// configuration area as entry 3.
TEST_F(MainPageTest, SaveSettingsWritesTheHeadsetAndTheFileThenAnimates) {
    state.fan_speed = 66;
    state.color_r = 1.0f;
    ASSERT_TRUE(Click(GetText(59)));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(SavedSettings()["fan_speed"].int_value(), 66);
    WaitUntilSent();
    const auto area = sim.Data().config.entries();
    const auto fan = std::find_if(area.begin(), area.end(), [](const auto& e) { return e.first == 3; });
    ASSERT_NE(fan, area.end());
    EXPECT_EQ(fan->second, std::vector<std::uint8_t>{66});

    // The animation: 50 drawn frames after the click's; the page is locked meanwhile.
    EXPECT_TRUE(ui_shared.saving_to_headset);
    int frames = 0;
    // The loop stops at 100 frames so a stuck animation fails on the count instead of hanging; no
    // sleep is recorded because no camera restart was asked for.
    while (ui_shared.saving_to_headset && frames < 100) {
        harness.Frame(draw);
        EXPECT_TRUE(harness.Find("##localebtn")->disabled);
        ++frames;
    }
    EXPECT_EQ(frames, 50);
    EXPECT_EQ(ui_shared.save_progress, 0);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(MainPageTest, AFailedSaveShowsText4AndStillWritesTheFile) {
    // The save still writes the settings file and starts the animation, but shows text 4 in a
    // message box.
    ui_shared.fan_test_running = true;  // the save refuses while the fan test runs
    state.et_enabled = true;
    ASSERT_TRUE(Click(GetText(59)));
    EXPECT_EQ(messages, std::vector<std::string>{GetText(4)});
    EXPECT_TRUE(SavedSettings()["eyetracking"]["et_enabled"].bool_value());
    EXPECT_TRUE(ui_shared.saving_to_headset);
}

TEST_F(MainPageTest, AnimationEndRestartsTheCamerasWhenAsked) {
    ui_shared.saving_to_headset = true;
    ui_shared.restart_cameras_after_save = true;
    // With 50 frames taking the animation from 0 to its end, as the save test shows, progress 96
    // needs two more frames.
    ui_shared.save_progress = 96;
    harness.Frame(draw);
    EXPECT_TRUE(ui_shared.saving_to_headset);
    harness.Frame(draw);
    EXPECT_FALSE(ui_shared.saving_to_headset);
    EXPECT_FALSE(ui_shared.restart_cameras_after_save);
    // Ending with the restart flag set waits 1000 ms through the sleep service, then sends one 'C'
    // report.
    EXPECT_EQ(sleeps, std::vector<int>{1000});
    EXPECT_EQ(Sent('C').size(), 1u);
}

// Any stored language other than 2, such as 3, switches to 2; 2 switches to 1, and the choice is
// saved to the file each time.
TEST_F(MainPageTest, LanguageButtonSwitchesTextsAndSaves) {
    const struct {
        std::int32_t stored, next;
    } rows[] = {{1, 2}, {2, 1}, {3, 2}};
    for (const auto& row : rows) {
        state.active_locale = row.stored;
        SetLanguage(row.stored);
        harness.Frame(draw);
        ASSERT_TRUE(Click("##localebtn")) << row.stored;
        EXPECT_EQ(state.active_locale, row.next);
        EXPECT_EQ(CurrentLanguage, row.next);
        EXPECT_EQ(SavedSettings()["active_locale"].int_value(), row.next);
        harness.Frame(draw);
        EXPECT_NE(harness.Find(GetText(59)), nullptr);  // the Save button in the new language
    }
    EXPECT_NE(GetText(59), "Save Settings");  // Japanese now
}

TEST_F(MainPageTest, VersionButtonOpensTheAdvancedPage) {
    ASSERT_TRUE(Click("##version"));
    EXPECT_EQ(state.page, 1u);
}

// Each lock condition on its own must grey all six controls and keep a click on the language
// button from changing the locale; it is cleared after each row, together with saving_to_headset,
// so the next row starts unlocked.
TEST_F(MainPageTest, AnyLockConditionGreysEveryControl) {
    const struct {
        const char* name;
        std::function<void(HeadsetDevice&, bool)> set;
    } rows[] = {
        {"camera reinitialisation", [](HeadsetDevice& d, bool on) { d.uninstallCameraRequest = on; }},
        {"refresh job", [](HeadsetDevice&, bool on) { ui_shared.refresh_job_busy = on; }},
        {"saving", [](HeadsetDevice&, bool on) { ui_shared.saving_to_headset = on; }},
        {"IPD job", [](HeadsetDevice&, bool on) { ui_shared.ipd_job_busy = on; }},
        {"configuration flash", [](HeadsetDevice&, bool on) { ui_shared.flash_job_busy = on; }},
        {"waiting for DFU cameras", [](HeadsetDevice& d, bool on) { d.waitingForCameraDfu = on; }},
    };
    const std::vector<std::string> always{"##fan_speed", "##brightness", "##mycolor", GetText(65), "##version",
                                          "##localebtn"};
    for (const auto& row : rows) {
        row.set(*device, true);
        // Progress is reset for each row so the saving animation cannot end in the middle of the
        // checks.
        ui_shared.save_progress = 0;
        harness.Frame(draw);
        for (const auto& label : always) {
            const WidgetRecord* item = harness.Find(label);
            ASSERT_NE(item, nullptr) << row.name << " " << label;
            EXPECT_TRUE(item->disabled) << row.name << " " << label;
        }
        EXPECT_FALSE(Click("##localebtn") && state.active_locale != 1) << row.name;
        row.set(*device, false);
        ui_shared.saving_to_headset = false;
        harness.Frame(draw);
        for (const auto& label : always) EXPECT_FALSE(harness.Find(label)->disabled) << row.name << " " << label;
    }
}

// The update button "##1" appears only when the file's version is greater, part by part: 1.4.13,
// 1.5.0 and 2.0.0 beat 1.4.12, while an equal or lower version, a non-numeric file version or an
// empty headset version offer nothing.
TEST_F(MainPageTest, FirmwareUpdateButtonWhenTheFileIsNewer) {
    const struct {
        const char* headset;
        const char* file;
        bool offered;
    } rows[] = {
        {"1.4.12", "1.4.12", false}, {"1.4.12", "1.4.13", true}, {"1.4.12", "1.5.0", true},
        {"1.4.12", "2.0.0", true},   {"1.4.12", "1.3.99", false}, {"1.4.12", "junk", false},
        {"", "9.9.9", false},        {"1.4", "0.0.1", true},
    };
    for (const auto& row : rows) {
        device->firmwareVersion.Set(row.headset);
        state.firmware_version = row.file;
        harness.Frame(draw);
        EXPECT_EQ(harness.Find("##1") != nullptr, row.offered) << row.headset << " " << row.file;
    }
    device->firmwareVersion.Set("1.4.12");
    state.firmware_version = "1.5.0";
    harness.Frame(draw);
    ASSERT_TRUE(Click("##1"));
    EXPECT_EQ(state.popup_request, "Orlune Firmware");
}

// The camera update button "##2" needs both a file revision greater than the cameras' and a
// registered eye-tracking driver; an empty or non-numeric file revision offers nothing.
TEST_F(MainPageTest, CameraFirmwareUpdateButtonWhenTheFileIsNewer) {
    state.model_is_et = true;
    const struct {
        const char* camera;
        const char* file;
        bool registered;
        bool offered;
    } rows[] = {
        {"119", "120", true, true}, {"120", "120", true, false}, {"119", "120", false, false},
        {"119", "", true, false},   {"119", "abc", true, false},
    };
    for (const auto& row : rows) {
        device->cameraFirmwareRevision.Set(row.camera);
        state.camera_firmware_version = row.file;
        state.eyetracking_driver_registered = row.registered;
        harness.Frame(draw);
        EXPECT_EQ(harness.Find("##2") != nullptr, row.offered) << row.camera << " " << row.file << row.registered;
    }
    state.camera_firmware_version = "120";
    state.eyetracking_driver_registered = true;
    harness.Frame(draw);
    ASSERT_TRUE(Click("##2"));
    EXPECT_EQ(state.popup_request, "Eyetracking Firmware");
}

// Trace: a poll at 1,000,000; none 4 seconds later; one at 5 seconds; none while an update is
// pending; one when it is no longer pending, which returns 119; then none at all, since the
// revision is known.
TEST_F(MainPageTest, CameraRevisionIsPolledEveryFiveSecondsUntilKnown) {
    state.model_is_et = true;
    const struct {
        std::uint64_t at;
        bool pending;
        const char* answer;
        int polls;
    } steps[] = {
        {1'000'000, false, "", 1}, {1'000'004, false, "", 1},     {1'000'005, false, "", 2},
        {1'000'011, true, "", 2},  {1'000'011, false, "119", 3}, {1'000'020, false, "120", 3},
    };
    revision_polls.clear();
    for (const auto& step : steps) {
        now = step.at;
        state.camera_update_pending = step.pending;
        camera_revision = step.answer;
        harness.Frame(draw);
        EXPECT_EQ(static_cast<int>(revision_polls.size()), step.polls) << step.at;
    }
    // The query string is the vendor and product joined by the recording lambda with a colon.
    EXPECT_EQ(revision_polls.back(), "VID_35BD:PID_0202");
    EXPECT_EQ(device->cameraFirmwareRevision.Get(), "119");
    EXPECT_NE(DrawnText().find(GetText(42) + " v119"), std::string::npos);
}

TEST_F(MainPageTest, EyetrackingBlock) {
    state.model_is_et = true;
    device->cameraFirmwareRevision.Set("119");

    // Driver missing: the install button; an install that registers nothing asks for nothing.
    harness.Frame(draw);
    EXPECT_NE(DrawnText().find(GetText(167)), std::string::npos);
    ASSERT_TRUE(Click(GetText(67)));
    // The install runs on the SteamVR tool worker, so the flag is checked only once that worker is
    // idle.
    SteamVRToolWorkerInstance().WaitIdle();
    EXPECT_FALSE(ui_shared.steamvr_restart_needed);
    // The install runs on the SteamVR tool worker; a registration asks for the restart.
    std::atomic<int> installs = 0;
    main_page_services.install_eyetracking_driver = [&](UI_Run_State&) { return ++installs == 2; };
    for (const bool registered : {false, true}) {
        ASSERT_TRUE(Click(GetText(67)));
        SteamVRToolWorkerInstance().WaitIdle();
        EXPECT_EQ(ui_shared.steamvr_restart_needed, registered);
    }

    // Driver registered: the settings button opens the eye-tracking page.
    state.eyetracking_driver_registered = true;
    harness.Frame(draw);
    // Text 331 opens page 3; each click on the runtime switch toggles et_enabled and saves it to
    // the file straight away.
    ASSERT_TRUE(Click(GetText(331)));
    EXPECT_EQ(state.page, 3u);

    ASSERT_TRUE(Click("##et_runtime_enabled"));
    EXPECT_TRUE(state.et_enabled);
    EXPECT_TRUE(SavedSettings()["eyetracking"]["et_enabled"].bool_value());
    ASSERT_TRUE(Click("##et_runtime_enabled"));
    EXPECT_FALSE(SavedSettings()["eyetracking"]["et_enabled"].bool_value());
}

// With "Require SteamVR Presence" on, the status follows the SteamVR watcher's flags: the
// camera search shows only once SteamVR (and a selected application, when some are chosen) runs.
TEST_F(MainPageTest, EyetrackingStatusFollowsTheSteamVrWatcher) {
    // Rows: no vrserver means no search text; vrserver alone shows it while no application is
    // chosen; a chosen application must also be running.
    state.model_is_et = true;
    state.eyetracking_driver_registered = true;
    state.et_require_steamvr_presence = true;
    // The search flag is shared and is set for the whole test, then reset along with the watcher's
    // flags at the end so later tests do not inherit them.
    eyetracking::runtime_control.camera_search_running = 1;
    struct Row {
        bool vrserver, app;
        std::vector<AppEntry> apps;
        bool searching;
    } rows[] = {
        {false, false, {}, false},
        {true, false, {}, true},
        {true, false, {{"beatsaber", "Beat Saber"}}, false},
        {true, true, {{"beatsaber", "Beat Saber"}}, true},
    };
    for (const Row& row : rows) {
        steamvr_watcher.vrserver_running = row.vrserver;
        steamvr_watcher.selected_app_running = row.app;
        {
            // The application list is written only while holding state.guard.
            std::lock_guard lock(state.guard);
            state.et_selected_apps = row.apps;
        }
        EXPECT_EQ(DrawnText().find(GetText(199)) != std::string::npos, row.searching)
            << row.vrserver << row.app << row.apps.size();
    }
    eyetracking::runtime_control.camera_search_running = 0;
    steamvr_watcher.vrserver_running = steamvr_watcher.selected_app_running = false;
}

// The add-on prompt waits until the SteamVR checks are done, is requested once, and after the
// request is cleared later frames do not ask again.
TEST_F(MainPageTest, AddOnPromptOncePerRun) {
    state.steamvr_addon_registered = false;
    state.steamvr_checks_done = false;
    harness.Frame(draw);
    EXPECT_EQ(state.popup_request, "");
    state.steamvr_checks_done = true;
    harness.Frame(draw);
    EXPECT_EQ(state.popup_request, "Orlune SteamVR Add-On");
    state.popup_request.clear();
    harness.Frame(draw);
    EXPECT_EQ(state.popup_request, "");
}

// The rows show a last part named exactly SteamVR kept, any other last part replaced by its parent
// (so lowercase steamvr gives /games), and a single relative name kept; the lighthouse console
// path always hangs below the chosen folder.
TEST(SteamVrFolder, PickedFolderIsTestedThroughItsSteamVrFolder) {
    const std::pair<const char*, const char*> rows[] = {
        {"/games/SteamVR", "/games/SteamVR"},
        {"/games/SteamVR/bin", "/games/SteamVR"},
        {"/games/steamvr", "/games"},
        {"SteamVR", "SteamVR"},
        {"folder", "folder"},
    };
    for (auto [picked, folder] : rows) {
        const SteamVrFolderChoice choice = SteamVrFolderFor(picked);
        EXPECT_EQ(choice.folder, folder) << picked;
        EXPECT_EQ(choice.lighthouse_console_path, std::string(folder) + "/tools/lighthouse/bin/linux64/lighthouse_console");
    }
}

TEST_F(MainPageTest, FolderPickerStoresAValidFolderCanonically) {
    // A fake SteamVR folder with a lighthouse console script and a bin folder, plus a symlink to
    // it, so the picker sees both a real path and a linked one.
    const auto steamvr = dir.path() / "Steam" / "SteamVR";
    testsupport::WriteText(steamvr / "tools/lighthouse/bin/linux64/lighthouse_console", "#!/bin/sh\n");
    std::filesystem::create_directories(steamvr / "bin");
    std::filesystem::create_symlink(steamvr, dir.path() / "link");

    const struct {
        std::string picked;
        bool valid;
        std::string stored;
    } rows[] = {
        {(dir.path() / "link/bin").string(), true, steamvr.string()},  // through its parent, canonical
        {(steamvr / "bin").string(), true, steamvr.string()},
        {(dir.path() / "missing/SteamVR").string(), false, (dir.path() / "missing/SteamVR").string()},
    };
    for (const auto& row : rows) {
        // The settings file is deleted before each row so its existence shows whether that row's
        // pick was saved.
        std::filesystem::remove(state.settings_file);
        picked_folder = row.picked;
        state.steamvr_checks_done = true;
        ASSERT_TRUE(Click(GetText(65)));
        // The page goes on drawing meanwhile, and reads the flag the picker's thread clears.
        state.steamvr_addon_registered = false;
        state.addon_prompt_shown = false;
        ASSERT_TRUE(WaitFor([&] {
            harness.Frame(draw);
            return !state.folder_picker_open;
        }));
        // The picker's thread is joined before its results are read.
        page.join_folder_picker();
        EXPECT_EQ(state.steamvr_folder_valid, row.valid) << row.picked;
        EXPECT_EQ(state.steamvr_path, row.stored) << row.picked;
        EXPECT_FALSE(state.steamvr_checks_done);
        EXPECT_EQ(std::filesystem::exists(state.settings_file), row.valid) << row.picked;
    }

    // Cancel: only the two flags change.
    picked_folder.clear();
    state.steam_config_path = "/config";
    state.steamvr_checks_done = true;
    ASSERT_TRUE(Click(GetText(65)));
    // Here the wait only reads the flag and draws no frames.
    ASSERT_TRUE(WaitFor([&] { return !state.folder_picker_open; }));
    page.join_folder_picker();
    EXPECT_EQ(state.steamvr_path, (dir.path() / "missing/SteamVR").string());
    EXPECT_EQ(state.steam_config_path, "");
    EXPECT_FALSE(state.steamvr_checks_done);
}

}  // namespace
