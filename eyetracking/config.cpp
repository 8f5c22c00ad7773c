/*
 * Turns the settings into an eye-tracking config for the runtime thread, and starts and stops that
 * thread. UpdateConfig builds a config from the run state and, when a field differs, stores it in
 * AppliedConfig under config_mutex. It then raises config_changed and wakes a run sleeping in
 * RestRuntime. The runtime copies the config out with SnapshotConfig. RequestStop uses the same
 * wake, so a rest ends on a change, a stop or its deadline.
 */
#include "eyetracking/config.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "core/run_state.h"
#include "eyetracking/runtime_log.h"

namespace eyetracking {

EyeTrackingConfig AppliedConfig;
std::mutex config_mutex;
// Only raised in this file; while it reads non-zero, RestRuntime returns at once.
std::atomic<std::uint8_t> config_changed{0};
std::atomic<std::int32_t> config_report_count{0};
EyeTrackingRuntimeControl runtime_control;

namespace {

// Equal within 0.0001: 0.8 and 0.80005 count as unchanged, while 0.8 and 0.801 count as changed. A
// NaN on either side never counts as a change.
bool FloatDiffers(float a, float b) { return std::fabs(a - b) > 0.0001f; }

}  // namespace

EyeTrackingConfig BuildConfig(const UI_Run_State& s) {
    // The model path and the selected apps change on other threads: read under the guard.
    std::lock_guard lock(s.guard);
    EyeTrackingConfig c;
    c.enabled = s.et_enabled;
    c.memmap = s.et_publish_memmap;
    c.vrcft = s.et_publish_vrcft;
    c.vrchat = s.et_publish_vrchat;
    c.viewer = s.viewer_enabled;
    c.smoothing_enabled = s.et_smoothing_enabled;
    c.smoothing_intensity = s.et_smoothing_intensity;
    c.left_eye = s.et_left_eye_enabled;
    c.right_eye = s.et_right_eye_enabled;
    c.enabled_alignment_helper = s.enabled_alignment_helper;
    c.flag_threshold = s.flag_threshold;
    // Any other value falls back to 0, so 3 or -1 both give 0.
    c.blink_mode = (s.et_blink_mode == 1 || s.et_blink_mode == 2) ? s.et_blink_mode : 0;
    c.model_path = s.model_path;
    c.osc_ip = s.et_osc_ip;
    c.osc_port = s.et_osc_port;
    return c;
}

// Each differing field adds a blank and its name, in a fixed order, so a change to enabled and
// osc_port gives " enabled osc_port". The comparison is symmetric in a and b.
std::string ChangedFields(const EyeTrackingConfig& a, const EyeTrackingConfig& b) {
    std::string out;
    auto note = [&out](bool differs, const char* name) {
        if (!differs) return;
        out += ' ';
        out += name;
    };
    note(a.enabled != b.enabled, "enabled");
    note(a.memmap != b.memmap, "memmap");
    note(a.vrcft != b.vrcft, "vrcft");
    note(a.vrchat != b.vrchat, "vrchat");
    note(a.viewer != b.viewer, "viewer");
    note(a.smoothing_enabled != b.smoothing_enabled, "smoothing_enabled");
    note(FloatDiffers(a.smoothing_intensity, b.smoothing_intensity), "smoothing_intensity");
    note(a.left_eye != b.left_eye, "left_eye");
    note(a.right_eye != b.right_eye, "right_eye");
    note(FloatDiffers(a.flag_threshold, b.flag_threshold), "flag_threshold");
    note(a.blink_mode != b.blink_mode, "blink_mode");
    note(a.model_path != b.model_path, "model_path");
    note(a.osc_ip != b.osc_ip, "osc_ip");
    note(a.osc_port != b.osc_port, "osc_port");
    note(a.enabled_alignment_helper != b.enabled_alignment_helper, "enabled_alignment_helper");
    return out;
}

namespace {

std::mutex rest_mutex;
std::condition_variable rest_wake;

// Taken, so that a run between its check and its wait cannot miss the change.
void WakeRestingRuntime() {
    { std::lock_guard lock(rest_mutex); }
    rest_wake.notify_all();
}

}  // namespace

// The predicate is tested before waiting and after each wake, so a change or stop raised before
// the call makes it return at once.
void RestRuntime(const EyeTrackingRuntimeControl& control, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(rest_mutex);
    rest_wake.wait_until(lock, until, [&] { return config_changed.load() != 0 || control.stop.load() != 0; });
}

// BuildConfig runs before config_mutex is taken, so this function never holds the run state's
// guard and config_mutex together.
void UpdateConfig(const UI_Run_State& state) {
    EyeTrackingConfig next = BuildConfig(state);
    std::lock_guard lock(config_mutex);
    const std::string changed = ChangedFields(next, AppliedConfig);
    if (changed.empty()) return;
    if (config_report_count.load() < 8) {
        LogLine("Config changed fields:" + changed);
        config_report_count.fetch_add(1);
    }
    AppliedConfig = std::move(next);
    // Raised after AppliedConfig is stored and before the lock is released, so a runtime that sees
    // 1 and then snapshots gets at least this config.
    config_changed.exchange(1);
    WakeRestingRuntime();
}

void SnapshotConfig(EyeTrackingConfig& out) {
    std::lock_guard lock(config_mutex);
    out = AppliedConfig;
}

EyeTrackingRuntimeControl::~EyeTrackingRuntimeControl() {
    std::lock_guard lock(thread_mutex);
    if (thread.joinable()) {
        stop.exchange(1);
        thread.join();
    }
}

// The compare-exchange is what claims running: of two callers that both pass the first test, only
// one moves it from 0 to 1. stop is cleared before the thread exists, so the new body never sees a
// stop left from an earlier run.
bool StartRuntime(EyeTrackingRuntimeControl& control, RuntimeBody body) {
    if (control.running.load() != 0) return false;
    std::uint8_t expected = 0;
    if (!control.running.compare_exchange_strong(expected, 1)) return false;
    control.stop.exchange(0);
    std::lock_guard lock(control.thread_mutex);
    // running was 0: the previous runtime is past its exit steps and ends at once.
    if (control.thread.joinable()) control.thread.join();
    try {
        control.thread = std::thread(std::move(body), &control);
    } catch (...) {
        // Without a thread nobody would ever clear running again.
        control.running.exchange(0);
        return false;
    }
    return true;
}

void RequestStop(EyeTrackingRuntimeControl& control) {
    control.stop.exchange(1);
    WakeRestingRuntime();
}

std::string LastError(EyeTrackingRuntimeControl& control) {
    std::lock_guard lock(control.control_mutex);
    return control.last_error;
}

void StopAndJoinRuntime(EyeTrackingRuntimeControl& control) {
    RequestStop(control);
    std::lock_guard lock(control.thread_mutex);
    if (control.thread.joinable()) control.thread.join();
}

}  // namespace eyetracking
