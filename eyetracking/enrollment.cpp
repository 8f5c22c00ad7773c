#include "eyetracking/enrollment.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "platform/desktop.h"
#include "platform/instance.h"

EnrollmentServices::EnrollmentServices()
    : message_box([](const std::string& text) { platform::ShowMessageBox(text, GetText(87)); }),
      process_lock_file([] {
          // Without a runtime folder there is no lock to find (never one relative to the working folder).
          const std::filesystem::path runtime = platform::RuntimeDirectory();
          return runtime.empty() ? runtime : runtime / (std::string(kEyetrackingProcessMutex) + ".lock");
      }) {}

EnrollmentServices enrollment_services;

namespace {

// Waiters run until their tool ends; shutdown cancels the waits and joins them here.
std::mutex waiters_mutex;
std::vector<std::thread> waiters;
platform::WaitCancel waiters_cancel;

}  // namespace

std::vector<std::string> EnrollmentArguments(const std::string& token, std::int32_t active_locale) {
    const std::int32_t n = active_locale - 1 < 0 ? 0 : (active_locale - 1 > 3 ? 3 : active_locale - 1);
    return {"--token", token, "--locale", std::to_string(n), "--xr-mode", "on"};
}

void LaunchEnrollment(UI_Run_State& state) {
    std::string token;
    bool was_on;
    std::int32_t locale;
    {
        std::lock_guard lock(state.guard);
        was_on = state.et_enabled;
        token = state.et_user_token;
        locale = state.active_locale;
    }
    std::error_code ec;
    const std::filesystem::path tool = std::filesystem::absolute(kEnrollmentTool, ec);
    if (ec || !std::filesystem::is_regular_file(tool, ec)) {
        enrollment_services.message_box(GetText(17));
        return;
    }
    // Tested before eye tracking goes off, so that a refused launch leaves it as it was.
    if (platform::LockHeldElsewhere(enrollment_services.process_lock_file())) {
        enrollment_services.message_box(GetText(31));
        return;
    }
    if (was_on) {
        std::lock_guard lock(state.guard);
        state.et_enabled = false;
    }

    std::vector<std::string> argv{tool.string()};
    const std::vector<std::string> args = EnrollmentArguments(token, locale);
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = std::make_unique<platform::StartedProgram>();
    if (const int error = process->Start(argv); error != 0) {
        Log() << "Failed to launch enrollment: " << error << std::endl;
        // No tool holds the cameras, so eye tracking goes back as it was.
        if (was_on) {
            std::lock_guard lock(state.guard);
            state.et_enabled = true;
        }
        return;
    }
    Log() << "Enrollment launched successfully" << std::endl;
    {
        std::lock_guard lock(state.guard);
        state.training_start = NowSeconds();
        state.model_training = true;
    }
    std::lock_guard lock(waiters_mutex);
    waiters.emplace_back(EnrollmentWaiter, EnrollmentJob{&state, was_on, std::move(process)});
}

void EnrollmentWaiter(EnrollmentJob job) {
    if (!job.process->WaitForExit(waiters_cancel)) return;  // shutdown: the tool runs on
    std::lock_guard lock(job.state->guard);
    job.state->model_list_filter = 0;  // the cloud models, where the new one will appear
    if (job.was_on) job.state->et_enabled = true;
}

void JoinEnrollmentWaiters() {
    std::vector<std::thread> ending;
    {
        std::lock_guard lock(waiters_mutex);
        ending.swap(waiters);
    }
    waiters_cancel.Set();
    for (std::thread& t : ending) t.join();
    waiters_cancel.Reset();
}
