#pragma once
// The part of the UI object that lower layers read and write: the running and idle flags,
// the job bytes of the long jobs and the headset model code. The UI owns the rest.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct UiShared {
    std::atomic<bool> running{false};
    std::atomic<bool> low_activity{false};  // the window is idle: minimised or hidden, nothing busy

    std::atomic<bool> refresh_job_busy{false};
    std::atomic<bool> ipd_job_busy{false};
    std::atomic<bool> memory_config_busy{false};
    std::atomic<bool> fan_test_running{false};
    std::atomic<bool> flash_job_busy{false};
    std::atomic<bool> steamvr_restart_needed{false};
    std::atomic<std::int32_t> pending_refresh_code{0};  // -1: none
    std::atomic<std::int32_t> refresh_job_progress{0};
    std::atomic<std::int32_t> ipd_job_progress{0};
    std::atomic<bool> saving_to_headset{false};
    std::atomic<std::int32_t> save_progress{0};
    std::atomic<bool> restart_cameras_after_save{false};

    std::atomic<float> ui_scale{1.0f};
    std::atomic<void*> window{nullptr};  // the main window's handle while it exists

    // Written by the frame loop every pass, read by the device thread and the watchers.
    void SetModelCode(std::string code) {
        std::lock_guard lock(model_code_mutex_);
        model_code_ = std::move(code);
    }
    std::string ModelCode() const {
        std::lock_guard lock(model_code_mutex_);
        return model_code_;
    }

    std::string version_text = "0.0.0";  // set by main before any thread starts

    // Cuts the frame loop's idle wait short. Other threads call it after a change that an idle
    // pass acts on (a command for the window, the headset's mode or identity, a job's end, the
    // end of the program); a wake given while no wait runs ends the next wait at once.
    void Wake() {
        std::lock_guard lock(wake_mutex_);
        if (wake_) wake_();
    }
    // The end of the program asked for on the thread that owns the frame loop (the tray's
    // "Exit...", a window close): the loop's next rest must not sleep through it.
    void Stop() {
        running = false;
        Wake();
    }
    // The window system's wake, installed while it can take one (null: none).
    void SetWake(void (*wake)()) {
        std::lock_guard lock(wake_mutex_);
        wake_ = wake;
    }

  private:
    std::mutex wake_mutex_;
    void (*wake_)() = nullptr;
    mutable std::mutex model_code_mutex_;
    std::string model_code_;
};

extern UiShared ui_shared;
