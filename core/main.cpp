// The program entry: start-up and shutdown in their fixed order. Built as the executable,
// above every layer; the numbered steps keep the order in which things must happen.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/entry.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/ui_shared.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "eyetracking/enrollment.h"
#include "steamvr/running_apps.h"
#include "steamvr/steamvr_tools.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "ui/ui.h"

namespace {

// Lock-free atomic stores: safe in a signal handler. The request also holds during start-up,
// before the running flag is first set.
std::atomic<bool> exit_requested{false};
void RequestExit(int) {
    exit_requested = true;
    ui_shared.running = false;
}

void JoinSlot(std::thread& slot) {
    if (slot.joinable()) slot.join();
}

// Desktop and instance services this process set up; released on every way out.
struct Services {
    platform::InstanceLock lock;
    platform::InstanceServer server;
    explicit Services(const std::filesystem::path& runtime)
        : lock(runtime / (std::string(kInstanceName) + ".lock")) {}
    ~Services() {
        server.Stop();
        platform::StopDesktop();
        lock.Release();
        LogFile.Close();
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Ending the session or Ctrl+C ends the program like the tray's "Exit...".
    std::signal(SIGTERM, RequestExit);
    std::signal(SIGINT, RequestExit);

    // 1. The executable's folder; the program always names itself OrluneHID there.
    const std::filesystem::path folder = platform::ExecutablePath().parent_path();
    const std::filesystem::path executable = folder / kExecutableName;

    // 2. The voet URL scheme.
    platform::RegisterUrlScheme(kUrlScheme, executable);

    // 3. Every relative path of the program resolves against the executable's folder.
    std::error_code ec;
    if (!folder.empty()) std::filesystem::current_path(folder, ec);

    // 4. English texts; the localize hook (UI::localize_tables) rebuilds the row tables.
    SetLocalizeTablesHook([] { ui.localize_tables(); });
    SetLanguage(0);

    // 5. The log opens only once this process goes on (after the single-instance check), so
    //    that a second start never empties the running instance's log.

    // 6. The command line.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const CommandLine line = ParseCommandLine(args, platform::IsProcessElevated());
    if (line.token_parsed) ui_run_state.et_user_token = line.token;
    if (line.uninstall_camera_request) headset_device.uninstallCameraRequest = 1;

    // 7. The instance lock, taken when free.
    const std::filesystem::path runtime = platform::RuntimeDirectory();
    const std::filesystem::path socket_path = runtime / (std::string(kInstanceName) + ".sock");
    Services services(runtime);
    const bool existed = !services.lock.TryAcquire();

    // 8. Single-instance check.
    if (!line.skip_instance_check) {
        const InstanceOutcome outcome = SingleInstanceCheck(existed, line.link_seen, [&](const char* command) {
            return platform::SendInstanceCommand(socket_path, command, std::chrono::seconds(10));
        });
        if (outcome == InstanceOutcome::Quit) return 0;
        if (outcome == InstanceOutcome::QuitWithMessage) {
            // No window of ours is needed to own the box: the running instance's is elsewhere.
            platform::StartDesktop();
            platform::ShowMessageBox(GetText(8), GetText(87));
            return 0;
        }
    }

    LogFile.Open("utility.log");
    if (line.token_parsed) Log() << "Command line arguments parsed token!" << std::endl;

    // 9. The window shell; the desktop thread first (GTK must not change the locale).
    platform::StartDesktop();
    ui.init(line.start_hidden);
    const bool shell_ready = ui.window != nullptr;

    if (shell_ready) {
        // 10. A camera restart needs root.
        if (line.camera_restart && !platform::IsProcessElevated())
            platform::ShowMessageBox(GetText(7), GetText(87));

        // 11. The autostart entry for all users, made by an elevated instance.
        const ShortcutAction shortcut =
            DecideStartupShortcut(platform::IsDebuggerAttached(),
                                  std::filesystem::is_regular_file(platform::AutostartEntryPath(), ec),
                                  platform::IsProcessElevated());
        bool relaunched = false;
        if (shortcut == ShortcutAction::Create) {
            platform::CreateAutostartEntry(executable);
        } else if (shortcut == ShortcutAction::RelaunchElevated) {
            // Goes on as a normal start when pkexec cannot be started at all, so that the
            // program still runs for a user who cannot elevate.
            relaunched = platform::RelaunchElevated(executable, {"-elevated"});
            if (!relaunched) Log() << "Elevated start not possible; the autostart entry is not created" << std::endl;
        }

        if (!relaunched) {
            // 12. Running from here on.
            ui_shared.version_text = kVersionText;
            ui_shared.running = !exit_requested;
            headset_device.threadStarted = 0;

            // The running instance answers a second start (the socket is its "window").
            services.server.Start(socket_path, [](const std::string& command) {
                if (command == platform::kInstanceExit) {
                    ui_shared.running = false;
                } else if (command == platform::kInstanceToggle) {
                    ui.commands.Post([] { ui.handle_command(kCommandToggle); });
                } else if (command == platform::kInstanceShow) {
                    ui.commands.Post([] { ui.show_window(); });
                }
            }, &services.lock);

            // 13. The device thread.
            headset_device.StartDeviceThread();
            // 14. The set-up hint watcher.
            SeedSetupHintAppStates();
            StartSetupHintWatcher();
            // 15. The first attempt to open the headset comes before the first frame.
            while (!headset_device.threadStarted && ui_shared.running)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));

            // 16. The frame loop, until the running flag clears.
            ui.run();
        }
    }

    // Shutdown.
    // 1. The device thread (it leaves once the running flag is clear).
    ui_shared.running = false;
    headset_device.JoinDeviceThread();
    // 2. The renderer, then the platform backend.
    ui.shutdown_backends();
    // 3. The eye-tracking runtime, ended and joined here so that it is gone before the globals.
    eyetracking::StopAndJoinRuntime(eyetracking::runtime_control);
    // 4.
    ui.destroy_context();
    // 5. The window, and with it what finds this instance.
    services.server.Stop();
    ui.destroy_window();
    // 6. The job slots (their jobs end on their own); the set-up hint watcher joins here.
    JoinSlot(LighthouseJobThread);
    StopSteamVRTools();  // a SteamVR tool still running ends now, not at its time bound
    SteamVRFloatWorkerInstance().Stop();
    JoinSlot(SteamVRCheckThread);
    JoinSlot(FanTestThread);
    JoinSlot(ui_run_state.flash_thread);
    JoinSlot(ui_run_state.dfu_thread);
    JoinSetupHintWatcher();
    JoinEnrollmentWaiters();  // enrollment tools still running are left running
    // An open SteamVR folder browser ends with the desktop thread; its picker thread then ends.
    platform::StopDesktop();
    ui.join_folder_picker();
    // 7. Services (desktop thread, lock, log) end with `services`.
    return 0;
}
