#pragma once
// The eye-tracking runtime's config and its control block. The frame loop rebuilds the
// config from the settings every frame (UpdateConfig); RunLoop picks changes up through
// config_changed. The control block starts and stops the runtime and carries the flags
// that the UI shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct UI_Run_State;

namespace eyetracking {

struct EyeTrackingConfig {
    bool enabled = false;
    bool memmap = true;
    bool vrcft = false;
    bool vrchat = false;
    bool viewer = false;
    bool smoothing_enabled = true;
    float smoothing_intensity = 0.8f;
    bool left_eye = true;
    bool right_eye = true;
    bool enabled_alignment_helper = false;
    float flag_threshold = 0.5f;
    std::int32_t blink_mode = 0;
    std::string model_path;  // UTF-8; empty when no model is chosen
    std::string osc_ip = "127.0.0.1";
    std::int32_t osc_port = 9000;
};

extern EyeTrackingConfig AppliedConfig;
extern std::mutex config_mutex;
extern std::atomic<std::uint8_t> config_changed;
extern std::atomic<std::int32_t> config_report_count;

// The config the settings ask for (et_blink_mode other than 1 or 2 becomes 0).
EyeTrackingConfig BuildConfig(const UI_Run_State& state);
// The names of the fields that differ, each after one blank, in the change report's order;
// empty when nothing differs.
std::string ChangedFields(const EyeTrackingConfig& a, const EyeTrackingConfig& b);

// Stores the settings' config when it differs from AppliedConfig and raises config_changed;
// the first eight changes of the process are reported in the runtime log.
void UpdateConfig(const UI_Run_State& state);
void SnapshotConfig(EyeTrackingConfig& out);

struct EyeTrackingRuntimeControl {
    // The camera is always asked for 800 x 400 with a one-frame buffer.
    const std::int32_t camera_width = 800;
    const std::int32_t camera_height = 400;
    const std::int32_t camera_buffer_size = 1;

    std::atomic<std::uint8_t> running{0};
    std::atomic<std::uint8_t> stop{0};
    std::atomic<std::uint8_t> directml_active{1};
    std::atomic<std::uint8_t> camera_open_failed{0};
    std::atomic<std::uint8_t> camera_initialized{0};
    std::atomic<std::uint8_t> camera_search_running{0};
    std::atomic<std::uint8_t> frustum_failed{0};
    std::atomic<std::uint8_t> model_failed{0};
    std::atomic<std::uint8_t> model_loaded{0};
    std::atomic<std::uint8_t> waiting_for_steamvr{0};
    std::string last_error;  // under control_mutex
    std::mutex control_mutex;

    // The runtime's thread. The frame loop never waits for it; the slot is joined when a
    // new runtime starts (the old one has cleared running by then) and at shutdown.
    std::mutex thread_mutex;
    std::thread thread;

    ~EyeTrackingRuntimeControl();
};

extern EyeTrackingRuntimeControl runtime_control;

using RuntimeBody = std::function<void(EyeTrackingRuntimeControl*)>;

// The frame loop's start: when running is 0, claims it, clears stop and starts body on the
// runtime's thread. False when a runtime lives (or is still closing).
bool StartRuntime(EyeTrackingRuntimeControl& control, RuntimeBody body);
// A stop request: sets stop (and ends a resting run's wait), nothing else.
void RequestStop(EyeTrackingRuntimeControl& control);
// A disabled or failed run's rest: until the time given, a config change (UpdateConfig) or a
// stop, whichever comes first.
void RestRuntime(const EyeTrackingRuntimeControl& control, std::chrono::steady_clock::time_point until);
// A copy of last_error.
std::string LastError(EyeTrackingRuntimeControl& control);
// For main at shutdown: asks the runtime to stop, waits until it has cleared running, then
// joins its thread. The longest wait is one pass (a camera open or a model load).
void StopAndJoinRuntime(EyeTrackingRuntimeControl& control);

}  // namespace eyetracking
