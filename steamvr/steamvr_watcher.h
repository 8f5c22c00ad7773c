#pragma once
// While eye tracking is on, the watcher notes every poll period whether SteamVR's server and
// one of the applications chosen for eye tracking run, and starts or closes the alignment
// helper overlay accordingly. The eye-tracking runtime starts and stops it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process_table.h"

struct UI_Run_State;

class SteamVRWatcher {
  public:
    // state: the settings read at every pass (the program's when null).
    explicit SteamVRWatcher(UI_Run_State* state = nullptr);
    // Stops a watcher that still runs, so no thread outlives the object.
    ~SteamVRWatcher();
    SteamVRWatcher(const SteamVRWatcher&) = delete;
    SteamVRWatcher& operator=(const SteamVRWatcher&) = delete;

    // Starts the thread unless the watcher already runs; its first pass comes at once.
    void Start();
    // Ends the thread (waking it from its wait), then closes the overlay. Harmless when stopped.
    void Stop();
    // One pass: the presence flags, then the overlay as the gate says.
    void RunOnePass();
    bool LaunchAlignmentHelper();
    bool CloseAlignmentHelper();
    // The overlay's process id while one that this watcher started runs, else 0.
    int AlignmentHelperPid();

    std::atomic<bool> running{false};
    std::atomic<bool> vrserver_running{false};
    std::atomic<bool> selected_app_running{false};

    // Fixed before Start.
    std::chrono::milliseconds poll_period{6000};
    std::chrono::milliseconds stray_close_wait{1500};  // after the close request, and again after the kill
    std::chrono::milliseconds close_wait{2000};
    std::string server_name = "vrserver";
    std::string overlay_name = "GazeCalOverlay";
    std::string overlay_folder;  // empty: <executable's folder>/eyetracking/AlignmentHelper

  private:
    void Run();
    std::string OverlayFolder() const;

    UI_Run_State& state_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // The wake event: set by Stop, taken by the waiting thread.
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    // Guards the overlay fields.
    std::mutex mutex_;
    platform::ChildProcess overlay_;
    bool overlay_launched_ = false;
};

extern SteamVRWatcher steamvr_watcher;
