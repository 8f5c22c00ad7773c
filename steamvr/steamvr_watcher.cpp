/*
 * Watches on a background thread whether SteamVR's server and the selected apps are running, and
 * opens or closes the alignment helper overlay to match. Start spawns Run, which calls RunOnePass
 * once per poll_period or sooner when woken. Stop sets stop_, wakes and joins the thread, then
 * closes the helper. overlay_ and overlay_launched_ are shared by the watcher thread and outside
 * callers under mutex_, and the app list and options are copied from state_ under its guard.
 */
#include "steamvr/steamvr_watcher.h"

#include <filesystem>
#include <vector>

#include "core/log.h"
#include "core/run_state.h"
#include "steamvr/process_helpers.h"

// A null state selects the global ui_run_state.
SteamVRWatcher::SteamVRWatcher(UI_Run_State* state) : state_(state ? *state : ui_run_state) {}

SteamVRWatcher::~SteamVRWatcher() {
    // Stops when a thread is still joinable or an overlay is still tracked.
    if (thread_.joinable() || overlay_launched_) Stop();
}

void SteamVRWatcher::Start() {
    if (running.load()) return;
    Log() << "Starting SteamVR watcher" << std::endl;
    running = true;
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = false;
    }
    stop_ = false;
    // A thread that was never joined (Stop not called) is joined before its slot is reused.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { Run(); });
}

void SteamVRWatcher::Stop() {
    stop_ = true;
    running = false;
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        Log() << "Ending SteamVR watcher" << std::endl;
        thread_.join();
    }
    CloseAlignmentHelper();
}

void SteamVRWatcher::Run() {
    while (!stop_.load()) {
        try {
            RunOnePass();
        } catch (...) {
            Log() << "Error in SteamVR watch loop" << std::endl;
        }
        std::unique_lock lock(wake_mutex_);
        // A woken_ flag set by Stop ends the wait early; it is reset so the next wait sleeps
        // again.
        wake_.wait_for(lock, poll_period, [this] { return woken_; });
        woken_ = false;  // auto-reset
    }
}

void SteamVRWatcher::RunOnePass() {
    std::vector<AppEntry> apps;
    bool helper_wanted = false, require_presence = false;
    {
        std::lock_guard lock(state_.guard);
        apps = state_.et_selected_apps;
        helper_wanted = state_.enabled_alignment_helper;
        require_presence = state_.et_require_steamvr_presence;
    }
    bool app_running = false;
    for (const AppEntry& app : apps)
        if (!FindProcessIds(app.processName).empty()) app_running = true;  // every entry is looked up
    selected_app_running = app_running;
    vrserver_running = !FindProcessIds(server_name).empty();

    bool alive = false;
    {
        std::lock_guard lock(mutex_);
        // An overlay that has exited is released and forgotten, so this pass can launch a new one.
        if (overlay_launched_) {
            alive = overlay_.Running();
            if (!alive) {
                overlay_.Release();
                overlay_launched_ = false;
            }
        }
    }
    // Unlike the runtime's presence gate, the overlay always needs SteamVR.
    const bool open = helper_wanted && vrserver_running && (!require_presence || apps.empty() || app_running);
    if (open && !alive)
        LaunchAlignmentHelper();
    else if (!open && alive)
        CloseAlignmentHelper();
}

std::string SteamVRWatcher::OverlayFolder() const {
    if (!overlay_folder.empty()) return overlay_folder;
    return (std::filesystem::path(GetExeDirectory()) / "eyetracking" / "AlignmentHelper").string();
}

bool SteamVRWatcher::LaunchAlignmentHelper() {
    {
        std::lock_guard lock(mutex_);
        if (overlay_launched_) {
            if (overlay_.Running()) {
                Log() << "Will not launch the alignment helper as it is already running" << std::endl;
                return false;
            }
            overlay_.Release();
            overlay_launched_ = false;
        }
    }
    // An overlay left by an earlier run (only the first one found) is asked to close, then ended.
    const std::vector<int> strays = FindProcessIds(overlay_name);
    // The stray is first asked to close; if that cannot be posted or it outlives stray_close_wait,
    // it is terminated and waited on once more.
    if (!strays.empty()) {
        platform::ProcessHandle stray;
        if (stray.Open(strays.front())) {
            const bool posted = PostCloseToPidWindows(strays.front());
            const bool ended = posted && stray.WaitForExit(stray_close_wait);
            if (!ended && stray.Terminate()) stray.WaitForExit(stray_close_wait);
        }
    }
    const std::string folder = OverlayFolder();
    const std::string program = (std::filesystem::path(folder) / overlay_name).string();
    // Held from the start until overlay_launched_ is set, so no other caller sees a started
    // overlay marked as not launched.
    std::lock_guard lock(mutex_);
    int error = 0;
    if (!overlay_.Start(program, folder, &error)) {
        Log() << "Failed to start alignment helper. Win32 error: " << error << std::endl;
        return false;
    }
    overlay_launched_ = true;
    Log() << "Alignment helper launched successfully" << std::endl;
    return true;
}

bool SteamVRWatcher::CloseAlignmentHelper() {
    std::lock_guard lock(mutex_);
    try {
        if (overlay_launched_ && overlay_.Running()) {
            overlay_.Terminate();
            overlay_.WaitForExit(close_wait);
            Log() << "Alignment helper closed" << std::endl;
        }
        // The handle is released and the flag cleared whether or not an overlay was running.
        overlay_.Release();
        overlay_launched_ = false;
        return true;
    } catch (...) {
        Log() << "Failed to close alignment helper" << std::endl;
        return false;
    }
}

int SteamVRWatcher::AlignmentHelperPid() {
    std::lock_guard lock(mutex_);
    // 0 when no launched overlay is running.
    return overlay_launched_ && overlay_.Running() ? overlay_.pid() : 0;
}
