// The device-mode pages inside the frame loop, driven through their stories with the headless
// harness: the real device object against the simulated headset (its thread's passes run on
// the test thread), the real DFU job against the simulated camera, a clock of the test's.
#include "ui/device_pages.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "core/texts.h"
#include "device/camera_dfu.h"
#include "device/firmware_image.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "platform/clock.h"
#include "tests/support/firmware_file.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/sim_dfu_camera.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/frame_loop.h"
#include "ui/popups.h"
#include "ui/ui.h"

namespace {

using testsupport::SimIdentity;
using testsupport::SysfsTree;

// Each test runs with the temp dir as its working directory. The real device object talks to
// SimHeadset, and the frame loop is built on first use. The one atomic clock feeds the device
// config, the frame services and the page services, so adding to `clock` moves all three together.
// Tests call Start before Pass; TearDown stops any DFU job and puts the globals back.
class DevicePagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());  // crash reports land beside the "executable"
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        state.settings_file = dir.file("orlune_settings.json");
        state.firmware_file = dir.file("latest.orlunefw");
        state.camera_firmware_file = dir.file("eyetracking_firm.dfu");
        state.active_locale = 1;
        ui_shared.running = true;
        ui_shared.low_activity = false;
        ui_shared.pending_refresh_code = -1;
        UiScale = 1.0f;
        DeviceThreadConfig config;
        config.hid = &sim;
        config.ui = &ui_shared;
        config.sysfs_root = sysfs.root();
        // Sleeps return at once, and time moves only when a test adds to `clock`, so timeouts are
        // stepped exactly.
        config.now_seconds = [this] { return clock.load(); };
        config.sleep_ms = [](int) {};
        device = std::make_unique<HeadsetDevice>(config);

        services = NullFrameServices();
        services.now_seconds = [this] { return clock.load(); };
        services.sleep_ms = [](int) {};
        // Clearing the harness records before each frame means Find and Shown see only the most
        // recent frame's items.
        services.begin_frame = [this] {
            imgui.ClearRecords();
            ImGui::NewFrame();
        };
        // Message boxes are collected instead of shown, so nothing blocks a pass.
        services.message_box = [this](const std::string& text, const std::string&) { messages.push_back(text); };
        // The program's dispatch of these pages (UI::frame_services), on this test's objects.
        services.draw_page = [this](const std::string& page) {
            // Every dispatched name is recorded, including names drawn by nothing here such as
            // "main", so tests can check pages.back().
            pages.push_back(page);
            if (page == "bootloader") test_ui.bootloader_page(state, *device);
            if (page == "dfu") test_ui.dfu_page(state, *device);
            if (page == "device_error") test_ui.device_error_page(state, *device);
        };

        // Restored in TearDown because device_page_services is global and outlives the fixture.
        saved_services = device_page_services;
        device_page_services.now_seconds = [this] { return clock.load(); };
        device_page_services.open_url = [this](const std::string& url) { urls.push_back(url); };
        // Counts starts and records flash_progress as it was at the moment of starting. Setting
        // flash_state to 1 makes later frames see a flash under way without any real flash.
        device_page_services.start_firmware_flash = [this](UI_Run_State& s, HeadsetDevice&) {
            ++flash_starts;
            flash_progress_at_start = s.flash_progress;
            s.flash_state = 1;
        };
        // Both camera services run the real update code, against the simulated camera through
        // Environment().
        device_page_services.start_camera_firmware_update = [this](UI_Run_State& s, HeadsetDevice& d) {
            StartCameraFirmwareUpdate(s, d, Environment());
        };
        device_page_services.start_camera_dfu_update = [this](UI_Run_State& s, const std::string& path) {
            StartCameraDfuUpdate(s, path, Environment());
        };
    }

    void TearDown() override {
        // Environment hands a DFU job this flag as its running flag. Clearing it before the join
        // lets a job still under way stop, so the join can finish.
        job_running = false;
        if (state.dfu_thread.joinable()) state.dfu_thread.join();
        device_page_services = saved_services;
        ui_shared.running = false;
        ui_shared.pending_refresh_code = 0;
        ui_shared.SetModelCode("");
        LogFile.Close();
        std::filesystem::current_path(old_cwd);
    }

    // The job's sleeps advance the simulated camera by the same number of milliseconds instead of
    // waiting, so a DFU run costs no real time.
    DfuEnvironment Environment() {
        DfuEnvironment env;
        env.usb = &camera;
        env.running = &job_running;
        env.sleep_ms = [this](int ms) { camera.Advance(ms); };
        env.now_seconds = [this] { return clock.load(); };
        return env;
    }

    FrameLoop& Loop() {
        // Built on first use, so a test can change services or state before the loop starts.
        if (!loop) loop = std::make_unique<FrameLoop>(test_ui, state, *device, runtime, services);
        return *loop;
    }
    // The loop's start must succeed before the device thread is started; this fixture then runs
    // the device's passes itself.
    void Start() {
        ASSERT_TRUE(Loop().start());
        device->ThreadStart();
    }
    // The device pass comes first, so the frame drawn after it already shows what that pass
    // changed.
    void Pass() {
        device->Pass();
        Loop().pass();
    }
    bool Click(const std::string& label) {
        // The frames needed to reach and click the label run the frame loop only, with no device
        // pass.
        return imgui.ClickThrough(label, [this] { Loop().pass(); });
    }
    // Looks the text up in language 1, chosen in SetUp, among the last frame's items.
    bool Shown(TextId id) const { return imgui.Find(GetText(id)) != nullptr; }
    std::string StatusCode() const {
        const auto* item = imgui.Find("Status code");
        // Empty when no item carries the "Status code" label.
        return item ? item->text : "";
    }
    // Passes until the condition holds (the DFU job runs on its own thread).
    bool PassUntil(const std::function<bool()>& done) {
        // Up to 20000 passes with 200 µs sleeps, at least 4 s in all, then one final check of the
        // condition.
        for (int i = 0; i < 20000; ++i) {
            if (done()) return true;
            Pass();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }
    std::vector<std::vector<std::uint8_t>> Queued() {
        // Copied under queueMutex, so the test gets a snapshot even while the device side changes
        // the queue.
        std::lock_guard lock(device->queueMutex);
        return {device->reportQueue.begin(), device->reportQueue.end()};
    }
    void WriteFirmware(const std::vector<std::uint8_t>& image) {
        const auto file = testsupport::MakeDfuFile(image);
        // The image goes into a DFU file at the path the pages read from.
        testsupport::WriteText(state.camera_firmware_file, std::string(file.begin(), file.end()));
    }
    // With this entry present, the device starts in CameraDfu mode, as
    // DfuUpdateVerifyAndBackToNormal checks right after Start.
    void AddDfuCameras() { sysfs.Add(SysfsTree::Device{.name = "1-4.3", .product = "0282"}); }

    testsupport::TempDir dir;
    std::filesystem::path old_cwd;
    SysfsTree sysfs;
    testsupport::SimHeadset sim;
    testsupport::SimDfuCamera camera;
    testsupport::ImGuiHarness imgui{ImVec2(600, 690)};
    UI test_ui;
    UI_Run_State state;
    eyetracking::EyeTrackingRuntimeControl runtime;
    std::unique_ptr<HeadsetDevice> device;
    FrameServices services;
    DevicePageServices saved_services;
    std::unique_ptr<FrameLoop> loop;
    std::atomic<bool> job_running{true};
    // Starts far from zero, so a poll time of 0 counts as long past and the first verification
    // pass polls at once.
    std::atomic<std::uint64_t> clock{1000000};
    int flash_starts = 0;
    // Stays at -1 until the first flash start, so a test can tell that no start happened.
    double flash_progress_at_start = -1;
    std::vector<std::string> messages, pages, urls;
};

// ---- Bootloader ----

// The firmware popup restarted the headset into its bootloader: the real flash starts by
// itself and writes the simulated bootloader's flash, and the restart after it brings the
// headset back in normal mode.
TEST_F(DevicePagesTest, BootloaderFlashesToDoneAndBackToNormal) {
    // The real flash start is the one saved before SetUp replaced it with the counting stub.
    device_page_services.start_firmware_flash = saved_services.start_firmware_flash;  // StartFirmwareFlash
    const auto payload = testsupport::FirmwarePayload(3000, 7);
    {
        // Written under state.guard, the lock that goes with these run-state fields.
        std::lock_guard lock(state.guard);
        state.firmware_load_address = kFirmwareLoadAddress;
        state.firmware_payload = payload;
    }
    sim.Plug(SimIdentity::Bootloader);
    Start();
    state.firmware_update_requested = true;
    state.restarting_to_bootloader = true;
    state.flash_state = 5;  // left from an earlier flash: the first frame resets it
    Pass();
    EXPECT_EQ(pages.back(), "bootloader");
    EXPECT_FALSE(state.restarting_to_bootloader);
    EXPECT_FALSE(state.bootloader_page_reset);
    EXPECT_FALSE(Shown(141)) << "a requested update shows only its progress";
    // Waits until the flash has left both the running and the idle state, then joins the flash
    // thread so all its writes are done before the simulated flash is read back.
    ASSERT_TRUE(PassUntil([&] { return state.flash_state != FlashRunning && state.flash_state != FlashIdle; }));
    if (state.flash_thread.joinable()) state.flash_thread.join();
    ASSERT_EQ(state.flash_state, FlashDone);
    // The bytes at the load address must match the payload byte for byte.
    const auto flashed = sim.Flash([&](testsupport::SimBootloaderFlash& f) {
        return f.Read(kFirmwareLoadAddress, payload.size());
    });
    EXPECT_EQ(flashed, payload);

    Pass();
    EXPECT_TRUE(Shown(144));
    {
        // The queue is emptied so that the one report the click adds is the only thing checked.
        std::lock_guard lock(device->queueMutex);
        device->reportQueue.clear();
    }
    ASSERT_TRUE(Click(GetText(61)));
    EXPECT_FALSE(state.firmware_update_requested);
    ASSERT_EQ(Queued(), (std::vector<Report>{reports::Restart()}));
    // This PassUntil takes the action and the condition separately, running full passes until the
    // device reports Normal.
    ASSERT_TRUE(testsupport::PassUntil([&] { Pass(); }, [&] { return device->Mode() == DeviceMode::Normal; }));
    EXPECT_EQ(sim.Identity(), SimIdentity::Normal);
    EXPECT_EQ(device->Mode(), DeviceMode::Normal);
    Pass();
    EXPECT_EQ(pages.back(), "main");
}

// The flash runs: its progress bar, and never a second start.
TEST_F(DevicePagesTest, BootloaderRequestedFlashStartsOnce) {
    sim.Plug(SimIdentity::Bootloader);
    Start();
    state.firmware_update_requested = true;
    Pass();
    EXPECT_EQ(flash_starts, 1);
    EXPECT_EQ(flash_progress_at_start, 0.0);
    // A second frame while flash_state is 1 must not start the flash again.
    Pass();
    EXPECT_EQ(flash_starts, 1);
    EXPECT_TRUE(imgui.Find(GetText(82)));
}

TEST_F(DevicePagesTest, BootloaderEnteredByItselfAsksItsVersionAndOffersTheFlash) {
    sim.Plug(SimIdentity::Bootloader);
    Start();
    // A frame alone, with no device pass, so the queued version request stays in the queue to be
    // seen.
    Loop().pass();
    EXPECT_TRUE(Shown(141));
    // A value of 1 marks the bootloader's answer as awaited.
    EXPECT_EQ(device->expectBootloaderVersion, 1);
    EXPECT_EQ(Queued(), (std::vector<Report>{reports::RequestVersion()}));
    Loop().pass();
    EXPECT_EQ(Queued().size(), 1u) << "asked once";
    Pass();  // the device thread sends it and stores the answer as the version
    Pass();
    EXPECT_EQ(device->bootloaderVersion.Get(), "BL 2.1");
    Pass();
    // Until the button is clicked, a bootloader entered by itself does not flash.
    EXPECT_EQ(flash_starts, 0);
    ASSERT_TRUE(Click(GetText(60)));
    EXPECT_EQ(flash_starts, 1);
    EXPECT_EQ(flash_progress_at_start, 0.0);

    state.flash_state = -2;  // the image was refused
    Pass();
    EXPECT_TRUE(Shown(145));
    // The status code shows the flash_state number as it is.
    EXPECT_EQ(StatusCode(), "-2");
    EXPECT_FALSE(imgui.Find(GetText(60))) << "no retry";
    EXPECT_TRUE(imgui.Find(GetText(61)));
}

// ---- Camera DFU ----

// Cameras found in DFU mode: the user updates them, restarts them and the new revision ends
// DFU mode with the headset back in normal mode.
TEST_F(DevicePagesTest, DfuUpdateVerifyAndBackToNormal) {
    const auto image = testsupport::PatternImage(70000);
    WriteFirmware(image);
    AddDfuCameras();
    sim.Plug(SimIdentity::Normal);
    Start();
    EXPECT_EQ(device->Mode(), DeviceMode::CameraDfu);
    Pass();
    EXPECT_EQ(pages.back(), "dfu");
    EXPECT_TRUE(Shown(132));
    ASSERT_TRUE(Click(GetText(60)));
    // Waits with PassUntil because the DFU job runs on its own thread.
    ASSERT_TRUE(PassUntil([&] { return state.dfu_state == DfuDone; })) << state.dfu_state;
    const auto flash = camera.Flash();
    // Compares only the first image.size() bytes of the camera's flash.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    Pass();
    EXPECT_TRUE(Shown(135));

    // The click clears the stored revision, so verification waits for a revision read after the
    // restart.
    device->cameraFirmwareRevision.Set("119");
    ASSERT_TRUE(Click(GetText(63)));
    EXPECT_EQ(state.dfu_state, DfuVerifying);
    EXPECT_EQ(device->cameraFirmwareRevision.Get(), "");
    // The cameras leave DFU mode and come back with the new firmware.
    Pass();
    EXPECT_EQ(sim.Data().cameraDfuSwitches, 1);
    sysfs.Remove("1-4.3");
    // The DFU entry is replaced by one with revision "0120"; adding 5 s lets the next verification
    // poll run, and the revision is stored as "120".
    sysfs.Add(SysfsTree::Device{.name = "1-4.4", .product = "0202", .revision = "0120"});
    clock += 5;
    Pass();
    EXPECT_EQ(device->cameraFirmwareRevision.Get(), "120");
    EXPECT_EQ(state.dfu_state, DfuIdle);
    EXPECT_FALSE(state.camera_update_pending);
    // Verification ends at DfuIdle. Leaving CameraDfu mode takes one more pass, and drawing the
    // main page one more after that.
    Pass();
    EXPECT_EQ(device->Mode(), DeviceMode::Normal);
    Pass();
    EXPECT_EQ(pages.back(), "main");
}

// From normal mode the cameras are asked to detach; once they enumerate in DFU mode the
// waiting page starts the update by itself.
TEST_F(DevicePagesTest, DfuDetachThenEnumerationStartsThePendingUpdate) {
    WriteFirmware(testsupport::PatternImage(40000));
    // With no DFU cameras in sysfs, the headset starts in normal mode.
    sim.Plug(SimIdentity::Normal);
    Start();
    device_page_services.start_camera_firmware_update(state, *device);  // the popup's OK
    EXPECT_TRUE(state.camera_update_pending);
    Pass();
    // The first pass sends one DFU switch, and the page then waits without starting the job.
    EXPECT_EQ(sim.Data().cameraDfuSwitches, 1);
    EXPECT_TRUE(Shown(136));
    EXPECT_EQ(state.dfu_state, DfuIdle);

    // Once the cameras show up, the pending update starts on its own and both waiting markers are
    // cleared.
    AddDfuCameras();
    ASSERT_TRUE(PassUntil([&] { return state.dfu_state == DfuDone; })) << state.dfu_state;
    EXPECT_EQ(device->waitingForCameraDfu, 0);
    EXPECT_FALSE(state.camera_update_pending);
}

TEST_F(DevicePagesTest, DfuCancelWhileWaitingSendsNothing) {
    sim.Plug(SimIdentity::Normal);
    Start();
    device_page_services.start_camera_firmware_update(state, *device);
    Pass();
    // Only the reports sent after the cancel are recorded and checked below.
    sim.ClearRecords();
    ASSERT_TRUE(Click(GetText(56)));
    EXPECT_FALSE(state.camera_update_pending);
    EXPECT_EQ(device->waitingForCameraDfu, 0);
    EXPECT_EQ(device->Mode(), DeviceMode::None) << "forced reconnect";
    Pass();
    // Two full passes take the forced reconnect back to normal mode.
    Pass();
    EXPECT_EQ(device->Mode(), DeviceMode::Normal);
    // Only the frame loop's own questions to a headset back in normal mode.
    for (const auto& sent : sim.Sent()) EXPECT_TRUE(sent.bytes[1] == '*' || sent.bytes[1] == '&') << sent.bytes[1];
}

// Each failure shows its own advice and the way on: a retry after a failed write, leaving DFU
// mode when the file cannot do.
TEST_F(DevicePagesTest, DfuFailuresShowTheirAdviceAndWayOn) {
    AddDfuCameras();
    sim.Plug(SimIdentity::Normal);
    Start();
    // The cases share one fixture and run in order. Each resets dfu_state to Idle before clicking,
    // and the last one leaves the file missing, so the click after the loop leaves from that
    // failure.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::uint32_t state;
        TextId advice;
        TextId button;
    };
    const Case cases[] = {
        {"write fails", [&] { WriteFirmware(testsupport::PatternImage(40000)); camera.CorruptUpload(0, 10); },
         DfuFailed, 140, 60},
        {"file invalid", [&] { testsupport::WriteText(state.camera_firmware_file, "not a dfu file"); },
         DfuFileInvalid, 138, 62},
        {"no firmware in the file", [&] { WriteFirmware({}); }, DfuFileInvalid, 138, 62},
        {"file missing", [&] { std::filesystem::remove(state.camera_firmware_file); }, DfuFileMissing, 139, 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        state.dfu_state = DfuIdle;
        Pass();
        ASSERT_TRUE(Click(GetText(60)));
        ASSERT_TRUE(PassUntil([&] { return state.dfu_state == c.state; })) << state.dfu_state;
        // Joined so that the next case starts with no job running.
        if (state.dfu_thread.joinable()) state.dfu_thread.join();
        Pass();
        EXPECT_TRUE(Shown(137));
        // The status code shows the numeric dfu_state of the failure.
        EXPECT_EQ(StatusCode(), std::to_string(c.state));
        EXPECT_TRUE(Shown(c.advice));
        EXPECT_TRUE(imgui.Find(GetText(c.button)));
    }
    // Leaving DFU mode from the last failure: idle, a reconnect, and the cameras switched back.
    ASSERT_TRUE(Click(GetText(62)));
    EXPECT_EQ(state.dfu_state, DfuIdle);
    // One EnterCameraDfu report, and a reconnect from mode None.
    EXPECT_EQ(Queued(), (std::vector<Report>{reports::EnterCameraDfu()}));
    EXPECT_EQ(device->Mode(), DeviceMode::None);
}

// A write whose progress stops: the frame loop's watchdog fails it after 10 s.
TEST_F(DevicePagesTest, DfuStalledUpdateFails) {
    WriteFirmware(testsupport::PatternImage(70000));
    AddDfuCameras();
    // The camera stays busy, and the job's own poll limits are raised to 1 << 30, so only the
    // frame loop's watchdog can end the update.
    camera.StayBusy(true);
    sim.Plug(SimIdentity::Normal);
    Start();
    device_page_services.start_camera_dfu_update = [this](UI_Run_State& s, const std::string& path) {
        DfuEnvironment env = Environment();
        env.status_poll_limit = 1 << 30;
        env.poll_wait_budget_ms = 1 << 30;
        StartCameraDfuUpdate(s, path, env);
    };
    state.camera_update_pending = true;
    Pass();
    ASSERT_TRUE(PassUntil([&] { return state.dfu_state == DfuRunning; }));
    // After 9 s the update is still running; the next second brings it to the 10 s limit and it
    // fails.
    clock += 9;
    Pass();
    EXPECT_EQ(state.dfu_state, DfuRunning);
    clock += 1;
    Pass();
    EXPECT_EQ(state.dfu_state, DfuFailed);
    Pass();
    EXPECT_TRUE(Shown(137));
    EXPECT_TRUE(Shown(140));
}

// The watchdog's failure reaches a job that waits, at the camera's asking, for 5 s at a time:
// it ends now, not when its wait is over.
TEST_F(DevicePagesTest, DfuStalledUpdateEndsItsJobAtOnce) {
    WriteFirmware(testsupport::PatternImage(70000));
    AddDfuCameras();
    testsupport::SimDfuOptions options;
    // Real time with a 5000 ms poll timeout. An empty sleep_ms makes the job wait for real, so the
    // test shows that the failure reaches it during a wait.
    options.real_time = true;
    options.poll_timeout_ms = 5000;
    testsupport::SimDfuCamera slow(options);
    slow.StayBusy(true);
    sim.Plug(SimIdentity::Normal);
    Start();
    device_page_services.start_camera_dfu_update = [&](UI_Run_State& s, const std::string& path) {
        DfuEnvironment env = Environment();
        env.usb = &slow;
        env.sleep_ms = {};  // the product's wait
        StartCameraDfuUpdate(s, path, env);
    };
    state.camera_update_pending = true;
    Pass();
    // The job uses `slow` until it is joined below: no early return.
    EXPECT_TRUE(PassUntil([&] { return state.dfu_state == DfuRunning; }));
    // Two requests mean the job is already in its waiting loop before the clock jumps.
    EXPECT_TRUE(testsupport::WaitFor([&] { return slow.Requests().size() >= 2; })) << "the camera was never asked";
    clock += 10;
    Pass();
    EXPECT_EQ(state.dfu_state, DfuFailed);
    // Handles must close within 2 s, well under the camera's 5 s wait.
    EXPECT_TRUE(testsupport::WaitFor([&] { return slow.OpenHandles() == 0; }, std::chrono::seconds(2)))
        << "the job went on waiting after the page failed it";
    // Joined before `slow`, a local, goes out of scope.
    if (state.dfu_thread.joinable()) state.dfu_thread.join();
    EXPECT_EQ(state.dfu_state, DfuFailed);
}

// Verification polls the camera's revision four times, 5 s apart, and fails at the fifth.
TEST_F(DevicePagesTest, DfuVerificationGivesUpAfterFourPolls) {
    AddDfuCameras();
    sim.Plug(SimIdentity::Normal);
    Start();
    state.dfu_state = DfuVerifying;
    state.camera_verify_polls = 0;
    state.camera_revision_poll_time = 0;
    // Each poll adds one to camera_verify_polls. A second pass at the same time does not poll, and
    // adding 5 s lets the next one run. After four polls, the fifth pass fails the update and asks
    // for the popup.
    for (int poll = 1; poll <= 4; ++poll) {
        Pass();
        EXPECT_EQ(state.camera_verify_polls, poll);
        Pass();
        EXPECT_EQ(state.camera_verify_polls, poll) << "5 s apart";
        clock += 5;
    }
    Pass();
    EXPECT_EQ(state.dfu_state, DfuFailed);
    EXPECT_EQ(state.popup_request, PopupName::EyetrackingUpdateFailed);
}

// ---- Fault ----

TEST_F(DevicePagesTest, FaultFetchesWritesTheReportAndReconnects) {
    sim.Update([](testsupport::SimHeadsetData& d) {
        d.reason = 2;
        d.taskName = "eye_%s%n";
        // Regions of 0x46 (70), 0 and 0x21 (33) bytes. The empty one still counts, giving three
        // appended regions.
        d.regions = {{0x20000000, 0x20000046, "stack"}, {0x20001000, 0x20001000, "empty"},
                     {0x08000100, 0x08000121, "vectors"}};
    });
    sim.Plug(SimIdentity::Fault);
    Start();
    ASSERT_TRUE(PassUntil([&] { return device->crashFetchState == CrashFetchDone; }));
    Pass();
    Pass();
    EXPECT_EQ(state.crash_regions_appended, 3u);
    ASSERT_FALSE(state.crash_report_path.empty());
    const std::string report = testsupport::ReadText(dir.path() / state.crash_report_path);
    EXPECT_NE(report.find("Stack Overflow (eye_%s%n)\n\n"), std::string::npos);
    const auto first = report.find("MEMORY REGION \"stack\"");
    const auto second = report.find("MEMORY REGION \"empty\"");
    const auto third = report.find("MEMORY REGION \"vectors\"");
    // The regions must appear in the report in the order the headset gave them.
    EXPECT_TRUE(first < second && second < third && third != std::string::npos) << report;
    const auto* reason = imgui.Find("reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->text, "Stack Overflow (eye_%s%n)");

    // Both links go through open_url, which this fixture records instead of opening.
    ASSERT_TRUE(Click(kSupportEmail));
    ASSERT_TRUE(Click(kProductPage));
    EXPECT_EQ(urls, (std::vector<std::string>{"mailto:support@vantorell.com", "https://www.vantorell.com/orlune"}));

    // Restart: 'C' takes the headset back to normal mode.
    ASSERT_TRUE(Click(GetText(61)));
    ASSERT_TRUE(testsupport::PassUntil([&] { Pass(); }, [&] { return device->Mode() == DeviceMode::Normal; }));
    EXPECT_EQ(device->Mode(), DeviceMode::Normal);

    // A new fault: a new fetch, and the report written again with its regions from the first.
    std::filesystem::remove(dir.path() / state.crash_report_path);
    sim.Plug(SimIdentity::Fault);
    ASSERT_TRUE(PassUntil([&] { return device->Mode() == DeviceMode::Fault; }));
    ASSERT_TRUE(PassUntil([&] { return device->crashFetchState == CrashFetchDone; }));
    Pass();
    Pass();
    EXPECT_EQ(state.crash_regions_appended, 3u);
    const std::string again = testsupport::ReadText(dir.path() / state.crash_report_path);
    EXPECT_NE(again.find("MEMORY REGION \"vectors\""), std::string::npos);
    EXPECT_EQ(again.find("MEMORY REGION \"stack\"", again.find("MEMORY REGION \"stack\"") + 1), std::string::npos);
}

TEST_F(DevicePagesTest, FaultReportThatCannotBeWrittenLeavesTheFetchGoing) {
    // A folder where the report would go, for every second this test may take.
    for (std::uint64_t s = 0; s < 4; ++s) {
        const std::tm t = platform::LocalTime(static_cast<std::time_t>(std::time(nullptr) + s));
        char name[64];
        std::strftime(name, sizeof name, "error-%Y-%m-%d-%H-%M-%S.log", &t);
        std::filesystem::create_directory(dir.path() / name);
    }
    sim.Plug(SimIdentity::Fault);
    Start();
    ASSERT_TRUE(PassUntil([&] { return device->crashFetchState == CrashFetchDone; }));
    Pass();
    Pass();
    // crash_report_written reaches 1 while the path stays empty, and the restart button is still
    // offered.
    EXPECT_EQ(state.crash_report_written, 1u);
    EXPECT_EQ(state.crash_report_path, "");
    EXPECT_TRUE(imgui.Find(GetText(61)));
}

// The program's own dispatch draws these pages, not placeholders, and reads the DFU file's version.
TEST(DevicePagesWiring, FrameServicesDrawThePages) {
    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir(dir.path());
    LogFile.Open(dir.file("utility.log"));
    SetLanguage(1);
    testsupport::ImGuiHarness imgui{ImVec2(600, 690)};
    UI program_ui;
    // Uses the program's own frame services, which act on the globals headset_device and
    // ui_run_state instead of fixture objects.
    FrameServices services = program_ui.frame_services();
    const struct {
        const char* page;
        TextId text;
    } pages[] = {{"bootloader", 141}, {"dfu", 132}, {"device_error", 147}};
    const DevicePageServices saved = device_page_services;
    device_page_services.start_firmware_flash = [](UI_Run_State&, HeadsetDevice&) {};
    for (const auto& p : pages) {
        imgui.Frame([&] { services.draw_page(p.page); });
        EXPECT_NE(imgui.Find(GetText(p.text)), nullptr) << p.page;
    }
    device_page_services = saved;
    {
        // The bootloader page drawn above queued a version request and set
        // expectBootloaderVersion, so both are cleared and both reset flags are set again for
        // later tests.
        std::lock_guard lock(headset_device.queueMutex);
        headset_device.reportQueue.clear();
    }
    headset_device.expectBootloaderVersion = 0;
    ui_run_state.bootloader_page_reset = ui_run_state.fault_page_reset = true;

    const std::string saved_file = ui_run_state.camera_firmware_file;
    ui_run_state.camera_firmware_file = dir.file("eyetracking_firm.dfu");
    // The version 0x0121 in the DFU file is read back as "121".
    const auto file = testsupport::MakeDfuFile({1, 2, 3}, 0x0121);
    testsupport::WriteText(ui_run_state.camera_firmware_file, std::string(file.begin(), file.end()));
    EXPECT_TRUE(services.read_dfu_file_version());
    EXPECT_EQ(ui_run_state.camera_firmware_version, "121");
    ui_run_state.camera_firmware_file = saved_file;
    ui_run_state.camera_firmware_version.clear();
    LogFile.Close();
}

TEST(DevicePages, StackOverflowTextNeverFormatsTheTaskName) {
    SetLanguage(1);
    // Percent sequences come through untouched, and the name is cut at the embedded NUL, so
    // "ab\0cd" gives "ab".
    EXPECT_EQ(StackOverflowText("%n%n%s"), "Stack Overflow (%n%n%s)");
    EXPECT_EQ(StackOverflowText(std::string("ab\0cd", 5)), "Stack Overflow (ab)");
}

}  // namespace
