// Tests change the program's global state for their own needs (the settings file's path, the
// headset's report queue, the job bytes) and not all of them put it back; each test starts
// from what the process began with, as it does when ctest runs it alone, so the binary gives
// the same results whichever tests ran before.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/run_state.h"
#include "core/ui_shared.h"
#include "device/headset_device.h"

namespace {

class RestoreProgramGlobals : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo&) override {
        if (!taken_) settings_file_ = ui_run_state.settings_file;
        taken_ = true;
    }
    // After the test's own tear-down, which has joined the threads it started.
    void OnTestEnd(const testing::TestInfo&) override {
        ui_run_state.settings_file = settings_file_;
        {
            std::lock_guard lock(headset_device.queueMutex);
            headset_device.reportQueue.clear();
        }
        UiShared& s = ui_shared;
        for (std::atomic<bool>* flag :
             {&s.running, &s.low_activity, &s.refresh_job_busy, &s.ipd_job_busy, &s.memory_config_busy,
              &s.fan_test_running, &s.flash_job_busy, &s.steamvr_restart_needed, &s.saving_to_headset,
              &s.restart_cameras_after_save})
            flag->store(false);
        for (std::atomic<std::int32_t>* number :
             {&s.pending_refresh_code, &s.refresh_job_progress, &s.ipd_job_progress, &s.save_progress})
            number->store(0);
        s.ui_scale = 1.0f;
    }

  private:
    bool taken_ = false;
    std::string settings_file_;
};

// gtest owns the listener once appended.
const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new RestoreProgramGlobals);
    return true;
}();

}  // namespace
