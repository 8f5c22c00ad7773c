// The program hidden in the tray with a headset plugged in and idle, for bench/idle_profile
// (mode "headset"): the desktop thread, the hidden window and its frame loop, the device thread,
// the set-up hint watcher and, for the eye-tracking edition, the eye-tracking runtime (switched
// off, as the settings start), each as the program runs them. The simulated headset stands
// behind the device thread's HID seam, where the program has /dev/hidraw: a real headset cannot
// be attached here. A headset the user has had before, so no greeting and no fan test.
//   headset_idle [serial]   (default VO2E00001234, the eye-tracking edition)
// Ends on SIGTERM or SIGINT, as the program does.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/ui_shared.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "platform/desktop.h"
#include "steamvr/running_apps.h"
#include "steamvr/steamvr_settings.h"
#include "tests/support/sim_headset.h"
#include "ui/frame_loop.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
    const std::string serial = argc > 1 ? argv[1] : "VO2E00001234";
    // Relative paths resolve against the program's folder, as in the program.
    std::filesystem::current_path(ORLUNE_PROGRAM_DIR);
    std::signal(SIGPIPE, SIG_IGN);
    const auto stop = [](int) {
        ui_shared.running = false;
        platform::EndDialogs();
    };
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    platform::SetDialogsEndedHandler([] { ui_shared.Wake(); });
    if (const char* home = std::getenv("HOME")) LogFile.Open(std::filesystem::path(home) / "headset_idle.log");
    SetLocalizeTablesHook([] { ui.localize_tables(); });
    SetLanguage(0);

    platform::StartDesktop();
    ui.init(/*startHidden=*/true);
    if (!ui.window) return 1;

    testsupport::SimHeadset sim;
    sim.Update([&](testsupport::SimHeadsetData& data) { data.serial = serial; });
    sim.Plug(testsupport::SimIdentity::Normal);
    DeviceThreadConfig config;
    config.hid = &sim;
    config.ui = &ui_shared;
    HeadsetDevice device(config);

    ui_shared.version_text = "bench";
    ui_shared.running = true;
    device.StartDeviceThread();
    SeedSetupHintAppStates();
    StartSetupHintWatcher();

    FrameLoop loop(ui, ui_run_state, device, eyetracking::runtime_control, ui.frame_services());
    if (loop.start()) {
        {
            std::lock_guard lock(ui_run_state.guard);
            ui_run_state.hmd_history = {serial};
            ui_run_state.hmd_fan_gen[serial] = 1;
        }
        while (ui_shared.running) loop.pass();
    }

    ui_shared.running = false;
    device.JoinDeviceThread();
    ui.shutdown_backends();
    eyetracking::StopAndJoinRuntime(eyetracking::runtime_control);
    ui.destroy_context();
    ui.destroy_window();
    JoinSteamVRChecks();
    JoinSetupHintWatcher();
    platform::StopDesktop();
    LogFile.Close();
    return 0;
}
