// The modal popups drawn headless: names and order, the request mechanism, the common frame
// and the headset confirmations' OK and Cancel paths, the memory and settings writes against
// the simulated headset through the real device thread.
#include "ui/popups.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "tests/support/fake_lighthouse_console.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/popup_driver.h"
#include "tests/support/program_lighthouse_jobs.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/ui.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimIdentity;
using testsupport::WaitFor;

// The serial that StartHeadset waits for the device thread to read back from the simulated headset
// plugged in SetUp.
constexpr char kSerial[] = "VO2E00001234";

// Each test starts from the same process-wide ui_run_state and ui_shared values. The popup
// services are routed to lambdas that record their messages, URLs and job starts, and a simulated
// headset is plugged in. Members are built in declaration order, so dir and the chdir into it come
// first and the device is built from sim and sysfs.
class PopupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Language 1 is the one whose button labels the tests click as "OK" and "Cancel". Tests
        // that switch language set it back, because the setting is global.
        SetLanguage(1);
        LogFile.Open(dir.file("utility.log"));
        UI_Run_State& s = ui_run_state;
        s.popup_request.clear();
        s.page = 2;
        s.restarting_to_bootloader = s.firmware_update_requested = false;
        // Slider and applied IPD both start at 64, so a Cancel can be seen putting the slider back
        // to 64.
        s.ipd_mm = 64;
        s.ipd_slider_value = 64;
        s.model_is_et = false;
        s.prox_offset = 0;
        s.sleep_enabled = false;
        s.hmd_fan_gen.clear();
        s.lighthouse_config_file.clear();
        s.memory_config_file.clear();
        ui_shared.saving_to_headset = false;
        ui_shared.restart_cameras_after_save = false;
        ui_shared.fan_test_running = false;
        // running must be true for the device thread to work; TearDown clears it before joining.
        ui_shared.running = true;

        PopupServices& services = ui.popup_services;
        services.device = &device;
        // Tests compare the recorded messages with texts such as GetText(4), the text a failed
        // headset write or an unreadable backup shows.
        services.message_box = [this](const std::string& text) { messages.push_back(text); };
        services.open_url = [this](const std::string& url) { calls.push_back(url); };
        services.start_camera_firmware_update = [this](UI_Run_State&) { calls.push_back("camera firmware"); };
        services.start_config_flash_job = [this](UI_Run_State&) { calls.push_back("config flash"); };
        // Records ipd_mm as it is when the job starts, so "ipd 70" proves OK stored the slider
        // value before starting the job.
        services.start_ipd_config_job = [this](UI_Run_State& s) {
            calls.push_back("ipd " + std::to_string(s.ipd_mm));
        };
        // Plugged here so that StartHeadset and every popup test see a connected headset.
        sim.Plug(SimIdentity::Normal);
    }

    void TearDown() override {
        // Cleared before the join so the device thread's loop can end; otherwise JoinDeviceThread
        // would wait on a running thread.
        ui_shared.running = false;
        device.JoinDeviceThread();
        // Reset because two tests set it to make the headset refuse writes, and the flag is
        // global.
        ui_shared.fan_test_running = false;
        LogFile.Close();
        // Fails the test if the simulated headset recorded any violation during it.
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }

    // The device thread with the serial known, as the frame loop would have fetched it.
    void StartHeadset() {
        device.StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device.threadStarted == 1; }));
        ASSERT_TRUE(WaitFor([&] {
            // The request is queued again on every poll, with a 2 ms pause, until the device
            // thread has stored the answered serial.
            device.Enqueue(reports::RequestSerial());
            std::this_thread::sleep_for(2ms);
            return device.serial.Get() == kSerial;
        }));
    }

    // Thin forwards to the PopupDriver, so tests read as frames, shows and clicks on labels.
    void Draw() { driver.Draw(); }
    void Frames(int n) { driver.Frames(n); }
    void Show(const char* name) { driver.Show(name); }
    bool Click(const std::string& label) { return driver.Click(label); }
    static ImGuiWindow* Drawn(const char* name) { return testsupport::PopupDriver::Drawn(name); }
    std::vector<std::string> OpenPopups() const { return testsupport::PopupDriver::OpenPopups(); }

    // Waits until the headset's area holds the entry (the device thread sends the queued blocks).
    bool HeadsetHolds(std::uint8_t tag, std::vector<std::uint8_t> value) {
        // The pair is compared whole with each tag and byte sequence in the simulated headset's
        // area. A wrong value under the right tag keeps the wait going until WaitFor gives up.
        const auto entry = std::make_pair(tag, std::move(value));
        return WaitFor([&] {
            const auto entries = sim.Data().config.entries();
            return std::find(entries.begin(), entries.end(), entry) != entries.end();
        });
    }

    // The settings file existing is the only sign of a save, so tests remove it before checking a
    // second save.
    bool SettingsSaved() const { return std::filesystem::exists(ui_run_state.settings_file); }

    testsupport::TempDir dir;
    // Relative paths such as "backup.json" and the settings file resolve inside the temporary
    // folder while the fixture lives.
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    // Built from sim, ui_shared and sysfs, so it must be declared after sim and sysfs.
    HeadsetDevice device{testsupport::SimDeviceConfig(sim, ui_shared, sysfs)};
    UI ui;
    testsupport::PopupDriver driver{ui};
    testsupport::ImGuiHarness& harness = driver.harness;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
};

TEST_F(PopupsTest, AllPopupsInTheirOrderEachWithItsWidthAndCentred) {
    struct Expected {
        const char* name;
        float width;  // 0: sized to its content
    };
    // Must match PopupDrawingOrder name for name and in count, which the assertions below check
    // first.
    const Expected expected[] = {
        {"Orlune Firmware", 0},
        {"Reinitialize Cameras", 0},
        {"Eyetracking Firmware", 505},
        {"Lighthouse Update", 505},
        {"Memory Update", 505},
        {"Restart SteamVR", 0},
        {"Reconnect Device", 0},
        {"IPD Change", 0},
        {"Ignore Setting", 0},
        {"Proximity Change", 0},
        {"Eyetracking Update Failed", 0},
        {"Idle Sleep Confirm", 0},
        {"Eyetracking Advanced Settings", 550},
        {"Alignment Helper Guide", 505},
        {"Utility Update Fix", 550},
        {"Orlune SteamVR Add-On", 550},
        {"Enroll Confirm", 550},
        {"Enable Alignment Helper", 505},
        {"Alignment Helper Requirements", 505},
        {"DFR Disable", 505},
        {"OpenXR Layers", 505},
        {"Eye Viewer Warning", 505},
        {"Accuracy Tips", 500},
        {"Label Model", 0},
        {"Remove Model", 0},
        {"Model Training", 0},
        {"DFR Settings Success", 0},
        {"DFR Settings Failure", 0},
        {"DFR Confirm", 0},
        {"DFR Apps", 550},
        {"Quad-View Settings", 505},
        {"Select Running Apps", 550},
    };
    const std::vector<const char*> order = PopupDrawingOrder();
    ASSERT_EQ(order.size(), std::size(expected));
    Frames(1);
    // One frame with no request proves no popup opens by itself.
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});  // closed until requested
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_STREQ(order[i], expected[i].name) << i;
        // Each request replaces the popup open before it.
        Show(expected[i].name);
        EXPECT_EQ(OpenPopups(), std::vector<std::string>{expected[i].name});
        const ImGuiWindow* w = Drawn(expected[i].name);
        ASSERT_NE(w, nullptr) << expected[i].name;
        // A width of 0 skips the check, since such popups are sized to their content.
        if (expected[i].width > 0) {
            EXPECT_FLOAT_EQ(w->Size.x, expected[i].width) << expected[i].name;
        }
        // Every popup, whatever its size, has its centre within one pixel of the same point (300,
        // 345).
        EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 300, 1) << expected[i].name;
        EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 345, 1) << expected[i].name;
        // The request is consumed once the popup has opened.
        EXPECT_EQ(ui_run_state.popup_request, "");
    }
}

TEST_F(PopupsTest, TheLastRequestOfAFrameWinsAndTheHeightFollowsTheContent) {
    // Two requests before a frame: only the second, IPD Change, opens.
    RequestPopup(ui_run_state, PopupName::OrluneFirmware);
    RequestPopup(ui_run_state, PopupName::IpdChange);
    // Several frames, so the window size taken from the content is settled before it is measured.
    Frames(3);
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{"IPD Change"});

    // More lines: taller, and still centred.
    const float before = Drawn("IPD Change")->Size.y;
    // An eye-tracking model adds the GetText(110) line, which makes the window taller; the last
    // line of the test checks that it is drawn.
    ui_run_state.model_is_et = true;
    Frames(3);
    const ImGuiWindow* w = Drawn("IPD Change");
    EXPECT_GT(w->Size.y, before);
    EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 345, 1);
    ASSERT_NE(harness.Find(GetText(110)), nullptr);
}

TEST_F(PopupsTest, OrluneFirmwareRestartsIntoTheBootloaderOnlyOnOk) {
    Show(PopupName::OrluneFirmware);
    // Cancel closes the popup without queueing a report or setting any restart flag.
    ASSERT_TRUE(Click("Cancel"));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_TRUE(device.reportQueue.empty());
    EXPECT_FALSE(ui_run_state.restarting_to_bootloader);

    Show(PopupName::OrluneFirmware);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    // OK queues exactly one report, whose first two bytes are 0x00 and 'B', and sets both restart
    // flags.
    ASSERT_EQ(device.reportQueue.size(), 1u);
    EXPECT_EQ(device.reportQueue.front()[0], 0x00);
    EXPECT_EQ(device.reportQueue.front()[1], 'B');
    EXPECT_TRUE(ui_run_state.restarting_to_bootloader);
    EXPECT_TRUE(ui_run_state.firmware_update_requested);
}

TEST_F(PopupsTest, JobConfirmationsStartTheirJobsOnlyOnOk) {
    struct Case {
        const char* popup;
        const char* job;
    } const cases[] = {
        {PopupName::EyetrackingFirmware, "camera firmware"},
        {PopupName::LighthouseUpdate, "config flash"},
    };
    // For each case, Cancel must start no job and leave the program running; OK must start only
    // that popup's own job and close the popup.
    for (const Case& c : cases) {
        calls.clear();
        Show(c.popup);
        ASSERT_TRUE(Click("Cancel")) << c.popup;
        EXPECT_EQ(calls, std::vector<std::string>{}) << c.popup;
        EXPECT_TRUE(ui_shared.running) << c.popup;
        Show(c.popup);
        ASSERT_TRUE(Click("OK")) << c.popup;
        EXPECT_EQ(calls, std::vector<std::string>{c.job}) << c.popup;
        EXPECT_EQ(OpenPopups(), std::vector<std::string>{}) << c.popup;
    }
}

// The device thread re-enumerates the camera; the program itself goes on, as the user.
TEST_F(PopupsTest, ReinitializeCamerasAsksTheDeviceThreadAndKeepsRunning) {
    Show(PopupName::ReinitializeCameras);
    ASSERT_TRUE(Click("Cancel"));
    // Cancel leaves the re-enumeration request unset.
    EXPECT_FALSE(device.uninstallCameraRequest);
    Show(PopupName::ReinitializeCameras);
    ASSERT_TRUE(Click("OK"));
    EXPECT_TRUE(device.uninstallCameraRequest);
    EXPECT_TRUE(ui_shared.running);
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    // Cleared so the request does not outlive this test.
    device.uninstallCameraRequest = 0;
}

TEST_F(PopupsTest, LighthouseUpdateNamesTheFileAndTheTargetAsTheyAre) {
    // The "%d" in the file name checks that the name is inserted as text, not read as a format
    // string.
    ui_run_state.lighthouse_config_file = (dir.path() / "backups" / "100%d_sure.json").string();
    device.lighthouseSerial.Set("LHR-12AB34CD");
    Show(PopupName::LighthouseUpdate);
    const WidgetRecord* details = harness.Find("##lighthouse-details");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->text, "Selected file: 100%d_sure.json\nTarget device: LHR-12AB34CD");
    ASSERT_TRUE(Click("Cancel"));
    // Under language 2 the same details come in that language, with the file name and serial
    // unchanged.
    SetLanguage(2);
    Show(PopupName::LighthouseUpdate);
    details = harness.Find("##lighthouse-details");
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->text, "選択したファイル：100%d_sure.json\n対象デバイス：LHR-12AB34CD");
    SetLanguage(1);
}

TEST_F(PopupsTest, IpdChangeAppliesTheSliderOnOkAndPutsItBackOnCancel) {
    ui_run_state.ipd_slider_value = 70;
    Show(PopupName::IpdChange);
    EXPECT_NE(harness.Find("Apply 70mm to your headset?"), nullptr);
    EXPECT_EQ(harness.Find(GetText(110)), nullptr);  // not an eye-tracking headset
    ASSERT_TRUE(Click("Cancel"));
    // Cancel puts the slider back to the applied 64 mm, saves nothing and starts no job.
    EXPECT_EQ(ui_run_state.ipd_slider_value, 64);
    EXPECT_EQ(ui_run_state.ipd_mm, 64);
    EXPECT_FALSE(SettingsSaved());
    EXPECT_EQ(calls, std::vector<std::string>{});

    ui_run_state.ipd_slider_value = 70;
    Show(PopupName::IpdChange);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(ui_run_state.ipd_mm, 70);
    // OK applies 70 mm, writes the settings file and starts the IPD job with the new value.
    EXPECT_TRUE(SettingsSaved());
    EXPECT_EQ(calls, std::vector<std::string>{"ipd 70"});
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
}

TEST_F(PopupsTest, IpdChangeAndLighthouseUpdateRunTheProgramsLighthouseJobs) {
    testsupport::FakeLighthouseConsole fake(dir.path() / "SteamVR");
    UI_Run_State& s = ui_run_state;
    s.lighthouse_console_path = fake.tool().string();
    s.steamvr_path = fake.folder().string();
    s.steamvr_folder_valid = true;
    device.lighthouseSerial.Set(testsupport::kLighthouseSerial);
    testsupport::ProgramLighthouseJobs jobs(device);
    // A PopupServices built with defaults supplies the program's real job starters; only these two
    // replace the recording lambdas.
    const PopupServices program;
    ui.popup_services.start_ipd_config_job = program.start_ipd_config_job;
    ui.popup_services.start_config_flash_job = program.start_config_flash_job;

    s.ipd_slider_value = 66;
    Show(PopupName::IpdChange);
    ASSERT_TRUE(Click("OK"));
    // The jobs run in the background, so each one is joined before its result is read.
    lighthouse_jobs.Join();
    // The configuration served back by the fake console carries the new default of 66 mm.
    EXPECT_NE(fake.Served().find("\"default_mm\": 66,"), std::string::npos);
    EXPECT_EQ(ui_shared.ipd_job_progress, 100);

    const std::string picked = (dir.path() / "picked.json").string();
    testsupport::WriteText(picked, testsupport::kLighthouseConfig);
    s.lighthouse_config_file = picked;
    Show(PopupName::LighthouseUpdate);
    ASSERT_TRUE(Click("OK"));
    lighthouse_jobs.Join();
    EXPECT_EQ(fake.Served(), testsupport::kLighthouseConfig);
    EXPECT_TRUE(ui_shared.steamvr_restart_needed);
    EXPECT_EQ(jobs.Messages(), std::vector<std::string>{});
    // Both jobs together ran the fake console four times, and neither showed a message.
    EXPECT_EQ(fake.Runs(), 4);

    // These fields are not reset by SetUp, so the test clears them itself.
    ui_shared.ipd_job_progress = 0;
    ui_shared.steamvr_restart_needed = false;
    s.lighthouse_console_path.clear();
    s.steamvr_path.clear();
    s.steamvr_folder_valid = false;
}

TEST_F(PopupsTest, MemoryUpdateRestoresTheBackupThenAsksForAReconnect) {
    StartHeadset();
    ui_run_state.memory_config_file = "missing_backup.json";
    Show(PopupName::MemoryUpdate);
    ASSERT_TRUE(Click("Cancel"));
    EXPECT_FALSE(ui_shared.saving_to_headset);
    // Cancel sends no report with the letter 'U' and does not start a save.
    EXPECT_EQ(sim.SentWithLetter('U').size(), 0u);  // nothing read or written before OK

    // A backup that cannot be read: text 4, and no reconnect.
    Show(PopupName::MemoryUpdate);
    ASSERT_TRUE(Click("OK"));
    // The save flag is set on OK even though the backup cannot be read.
    EXPECT_TRUE(ui_shared.saving_to_headset);
    EXPECT_EQ(messages, std::vector<std::string>{GetText(4)});
    // Two frames pass and no Reconnect Device popup follows the failure.
    Frames(2);
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});

    // A good backup goes into the headset; "Reconnect Device" opens in the next frame.
    std::filesystem::copy_file(std::string(ORLUNE_TEST_DATA_DIR) + "/memory_backup_factory.json",
                               "backup.json");
    ui_run_state.memory_config_file = "backup.json";
    // The area first holds entries other than the factory ones, so the restore can be seen
    // replacing them.
    sim.Update([](auto& d) {
        d.config.SetImage(testsupport::SimConfigArea::Build({{8, {'A', '1'}}, {3, {50}}}));
    });
    messages.clear();
    Show(PopupName::MemoryUpdate);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_EQ(ui_run_state.page, 2u);  // the page is not changed
    // The restored area reaches the headset once the device thread has sent the queued blocks.
    auto sorted = [](testsupport::SimConfigArea::Entries e) {
        std::sort(e.begin(), e.end());
        return e;
    };
    const auto factory = sorted(testsupport::SimConfigArea().entries());
    EXPECT_TRUE(WaitFor([&] { return sorted(sim.Data().config.entries()) == factory; }));
    Frames(2);
    // The reconnect popup, with its GetText(108) body, opens only after the restored area has
    // reached the headset.
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{"Reconnect Device"});
    EXPECT_NE(harness.Find(GetText(108)), nullptr);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
}

TEST_F(PopupsTest, ProximityChangeWritesTheHeadsetOnOkAndSavesTheFileEvenWhenThatFails) {
    StartHeadset();
    ui_run_state.prox_offset = -3;
    Show(PopupName::ProximityChange);
    EXPECT_NE(harness.Find("Save the proximity offset -3 to your headset?"), nullptr);
    ASSERT_TRUE(Click("Cancel"));
    EXPECT_EQ(ui_run_state.prox_offset, -3);  // the edited value stays
    EXPECT_EQ(ui_run_state.page, 2u);
    EXPECT_EQ(sim.Data().config.commits(), 0);
    EXPECT_FALSE(SettingsSaved());

    Show(PopupName::ProximityChange);
    ASSERT_TRUE(Click("OK"));
    // OK switches to page 0, while Cancel left the page at 2.
    EXPECT_EQ(ui_run_state.page, 0u);
    EXPECT_TRUE(ui_shared.saving_to_headset);
    // -3 as a 16-bit two's complement value is 0xFFFD; stored low byte first, that gives {0xFD,
    // 0xFF} under tag 14.
    EXPECT_TRUE(HeadsetHolds(14, {0xFD, 0xFF}));
    // Exactly one commit, so the area is committed once for the write.
    EXPECT_EQ(sim.Data().config.commits(), 1);
    EXPECT_TRUE(SettingsSaved());
    EXPECT_EQ(messages, std::vector<std::string>{});

    // The headset refuses (its fan test runs): text 4, and the file is written all the same.
    std::filesystem::remove(ui_run_state.settings_file);
    // With the fan test flagged, the headset refuses the write.
    ui_shared.fan_test_running = true;
    Show(PopupName::ProximityChange);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(messages, std::vector<std::string>{GetText(4)});
    // The settings file is written even though the headset write failed.
    EXPECT_TRUE(SettingsSaved());
}

TEST_F(PopupsTest, IdleSleepConfirmSavesAndRestartsTheCamerasOnlyWhenTheHeadsetTookIt) {
    StartHeadset();
    // Cancel undoes the advanced page's toggle.
    ui_run_state.sleep_enabled = true;
    Show(PopupName::IdleSleepConfirm);
    ASSERT_TRUE(Click("Cancel"));
    // Cancel undoes the toggle on the advanced page and writes nothing to the headset.
    EXPECT_FALSE(ui_run_state.sleep_enabled);
    EXPECT_EQ(sim.Data().config.commits(), 0);

    // A failed write: text 4, no file, no camera restart.
    ui_run_state.sleep_enabled = true;
    ui_shared.fan_test_running = true;
    Show(PopupName::IdleSleepConfirm);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(messages, std::vector<std::string>{GetText(4)});
    // A refused write saves no file and schedules no camera restart, but still leaves the page at
    // 0.
    EXPECT_FALSE(SettingsSaved());
    EXPECT_FALSE(ui_shared.restart_cameras_after_save);
    EXPECT_EQ(ui_run_state.page, 0u);

    ui_shared.fan_test_running = false;
    messages.clear();
    Show(PopupName::IdleSleepConfirm);
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(messages, std::vector<std::string>{});
    EXPECT_TRUE(ui_shared.saving_to_headset);
    // Only a write the headset accepted schedules the camera restart and saves the file; tag 15
    // then holds 1 for sleep enabled.
    EXPECT_TRUE(ui_shared.restart_cameras_after_save);
    EXPECT_TRUE(SettingsSaved());
    EXPECT_TRUE(HeadsetHolds(15, {1}));
}

TEST_F(PopupsTest, EyetrackingUpdateFailedOffersTheSupportAddressAndCloses) {
    Show(PopupName::EyetrackingUpdateFailed);
    // Clicking the address hands a mailto URL to open_url and leaves the popup open; only OK
    // closes it.
    ASSERT_TRUE(Click("support@vantorell.com"));
    EXPECT_EQ(calls, std::vector<std::string>{"mailto:support@vantorell.com"});
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{"Eyetracking Update Failed"});
    ASSERT_TRUE(Click("OK"));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
}

TEST_F(PopupsTest, TitlesStayEnglishWhileTheBodiesFollowTheLanguage) {
    SetLanguage(2);
    ui_run_state.ipd_slider_value = 70;
    Show(PopupName::IpdChange);
    // The popup's title stays "IPD Change" under language 2.
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{"IPD Change"});
    EXPECT_NE(harness.Find(replace_placeholder(109, "70")), nullptr);
    // The substituted body under language 2 begins with "70mm".
    EXPECT_EQ(replace_placeholder(109, "70").rfind("70mm", 0), 0u);
    // Guards that the translated Cancel label differs, so the click below proves the button uses
    // the translated label.
    ASSERT_NE(GetText(56), "Cancel");
    ASSERT_TRUE(Click(GetText(56)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    // The translated Cancel puts the slider back just as the English one does.
    EXPECT_EQ(ui_run_state.ipd_slider_value, 64);
    SetLanguage(1);
}

// "Eyetracking Firmware" starts the real camera update: with no cameras in DFU mode on this
// machine, it asks the headset to switch them.
TEST(PopupServicesDefaults, CameraFirmwareUpdateAsksTheCamerasIntoDfuMode) {
    testsupport::TempDir dir;
    LogFile.Open(dir.file("utility.log"));
    PopupServices services;
    // A default PopupServices targets the global headset_device, so this test cleans up the global
    // state it changes.
    EXPECT_EQ(services.device, &headset_device);
    UI_Run_State state;
    // The real start with no camera in DFU mode marks the update pending, waits for DFU, and
    // queues only the request to enter DFU mode.
    services.start_camera_firmware_update(state);
    EXPECT_TRUE(state.camera_update_pending);
    EXPECT_EQ(headset_device.waitingForCameraDfu, 1);
    {
        // Held while reading and clearing, because queueMutex guards reportQueue, which the device
        // thread also reads.
        std::lock_guard lock(headset_device.queueMutex);
        EXPECT_EQ(std::vector<Report>(headset_device.reportQueue.begin(), headset_device.reportQueue.end()),
                  std::vector<Report>{reports::EnterCameraDfu()});
        headset_device.reportQueue.clear();
    }
    // Reset so no later test finds the device still waiting for DFU or in a mode set here.
    headset_device.waitingForCameraDfu = 0;
    headset_device.SetMode(DeviceMode::None);
    LogFile.Close();
}

}  // namespace
