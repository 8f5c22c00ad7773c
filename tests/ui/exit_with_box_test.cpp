// Exit while a worker thread shows a message box: the program's first shutdown steps (the
// privileged calls stopped, the desktop thread ended with its boxes) free every thread that
// shows one, so that joining it as main does ends well within the exit's 2 s.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/entry.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "device/fan_generation.h"
#include "device/headset_device.h"
#include "platform/desktop.h"
#include "platform/privileged.h"
#include "steamvr/lighthouse_jobs.h"
#include "steamvr/steamvr_tools.h"
#include "tests/support/fake_pkexec.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
// Last: X11's macros (None, Status) would clash with the names above.
#include "tests/support/desktop_fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimIdentity;
using testsupport::WaitFor;

// A simulated headset in its normal identity, served by the real device thread.
struct ServedHeadset {
    explicit ServedHeadset(DeviceThreadConfig config = {}) {
        sim.Plug(SimIdentity::Normal);
        ui.running = true;
        DeviceThreadConfig c = testsupport::SimDeviceConfig(sim, ui, sysfs);
        c.elevated = config.elevated;
        device = std::make_unique<HeadsetDevice>(c);
    }
    ~ServedHeadset() {
        ui.running = false;
        device->JoinDeviceThread();
    }
    void Start() {
        device->StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device->threadStarted == 1; }));
    }
    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    UiShared ui;
    std::unique_ptr<HeadsetDevice> device;
};

// One thread that can show a box: Open sets it on its way to the box; End is what main does
// for it at shutdown; WhileOpen checks what must go on while the box is up.
struct BoxWorker {
    virtual ~BoxWorker() = default;
    virtual void Open() = 0;
    virtual void End() = 0;
    virtual void WhileOpen() {}
};

// The colour-tint worker, with SteamVR's folder lacking vrcmd.
struct TintWorker : BoxWorker {
    void Open() override {
        state.steamvr_folder_valid = true;
        state.steamvr_path = folder.path().string();
        worker.Post("tint", [this] { SetSteamVRFloat(state, kColorGainSettings[0], "0.9"); });
    }
    void End() override { worker.Stop(); }
    testsupport::TempDir folder;
    UI_Run_State state;
    SteamVRToolWorker worker;
};

// A camera re-initialisation refused by the user: its box is the helper thread's, while the
// device thread goes on and restarts the cameras.
struct CameraReinitHelper : BoxWorker {
    CameraReinitHelper() {
        env.Set("PATH", pkexec.folder().string() + ":/usr/bin:/bin");
        pkexec.Answer("exit 126");
        platform::SetPrivilegedHelper("/opt/o/OrluneHID");
        headset.sysfs.Add(testsupport::SysfsTree::Device{.name = "1-4.3", .product = "0202", .product_name = "Ocivex"});
        headset.sysfs.Add(testsupport::SysfsTree::Interface{
            .device = "1-4.3", .number = 0, .interface_name = "Ocivex", .video_name = "Ocivex"});
    }
    ~CameraReinitHelper() override { platform::SetPrivilegedHelper({}); }
    void Open() override {
        headset.Start();
        headset.device->uninstallCameraRequest = 1;
    }
    void WhileOpen() override {
        EXPECT_TRUE(pkexec.Started());
        EXPECT_TRUE(WaitFor([&] { return headset.device->uninstallCameraRequest == 0; }));
        EXPECT_TRUE(WaitFor([&] { return headset.sim.Data().cameraRestarts == 1; }));
    }
    void End() override {
        headset.ui.running = false;
        headset.device->JoinDeviceThread();
    }
    testsupport::TempDir bin;
    testsupport::FakePkexec pkexec{bin.path()};
    testsupport::ScopedEnv env;
    ServedHeadset headset{DeviceThreadConfig{.elevated = [] { return false; }}};
};

// The fan test of a second-generation fan whose save into the headset fails.
struct FanTest : BoxWorker {
    void Open() override {
        state.settings_file = dir.file("orlune_settings.json");
        headset.sim.Update([](auto& d) { d.fanRpm = 9400; });
        headset.sim.SetTelemetryPeriod(3ms);
        headset.sim.InjectFault('U', testsupport::ReplyFault::Drop, 100000);  // the save's reads
        headset.Start();
        ASSERT_TRUE(testsupport::WaitForSerial(*headset.device, headset.sim.Data().serial));
        FanTestOptions options;
        options.settle_ms = 0;
        StartFanGenerationTest(state, *headset.device, options);
    }
    void End() override {
        headset.ui.running = false;
        if (FanTestThread.joinable()) FanTestThread.join();
    }
    testsupport::TempDir dir;
    UI_Run_State state;
    ServedHeadset headset;
};

// A lighthouse configuration flash of a file it refuses.
struct LighthouseJob : BoxWorker {
    LighthouseJob() {
        headset.device->lighthouseSerial.Set("LHR-1");
        LighthouseJobServices services;
        services.device = headset.device.get();
        services.ui = &headset.ui;
        services.slot = &slot;
        services.message_box = [](const std::string& text) { platform::ShowMessageBox(text, GetText(87)); };
        jobs = std::make_unique<LighthouseJobs>(services);
    }
    void Open() override {
        state.steamvr_folder_valid = true;
        state.lighthouse_config_file = "say \"hello\".json";
        jobs->StartConfigFlashJob(state);
    }
    void End() override {
        jobs->Stop();
        jobs->Join();
    }
    ServedHeadset headset;
    UI_Run_State state;
    std::thread slot;
    std::unique_ptr<LighthouseJobs> jobs;
};

class ExitWithABoxOpen : public testsupport::DesktopFixture {
  protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);  // the boxes' caption, "Error"
    }
    void TearDown() override {
        DesktopFixture::TearDown();
        platform::ResumePrivileged();
        LogFile.Close();
    }
};

TEST_F(ExitWithABoxOpen, EveryWorkerThatShowsABoxEndsWithinTheExitBound) {
    const std::pair<const char*, std::function<std::unique_ptr<BoxWorker>()>> workers[] = {
        {"colour tint", [] { return std::make_unique<TintWorker>(); }},
        {"camera re-initialisation", [] { return std::make_unique<CameraReinitHelper>(); }},
        {"fan test", [] { return std::make_unique<FanTest>(); }},
        {"lighthouse job", [] { return std::make_unique<LighthouseJob>(); }},
    };
    for (const auto& [name, make] : workers) {
        SCOPED_TRACE(name);
        platform::StartDesktop();
        ASSERT_TRUE(platform::DesktopHasDisplay());
        std::unique_ptr<BoxWorker> worker = make();
        worker->Open();
        const Window box = WaitForMapped("Error");
        EXPECT_NE(box, 0u);
        if (box) worker->WhileOpen();

        const auto exiting = std::chrono::steady_clock::now();
        platform::StopPrivileged();
        platform::StopDesktop();
        worker->End();
        EXPECT_LT(std::chrono::steady_clock::now() - exiting, 2s);
        worker.reset();
        platform::ResumePrivileged();
        EXPECT_TRUE(WaitFor([&] { return x->FindAll("Error").empty(); })) << "the box is gone";
    }
}

}  // namespace
