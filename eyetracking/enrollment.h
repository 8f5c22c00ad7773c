#pragma once
// The enrollment launcher: starts the maker's enrollment tool with the user's token and
// language while eye tracking is off (the tool needs the cameras), and switches eye tracking
// back on when the tool has ended.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

struct UI_Run_State;

// Relative to the working directory, which is the executable's folder.
inline constexpr const char* kEnrollmentTool = "eyetracking/GazeEnroll/GazeEnroll";
// The lock that a running eye-tracking program of the maker holds, in the runtime folder.
inline constexpr const char* kEyetrackingProcessMutex = "com_vantorell_et_process";

// What the launcher reaches outside; the defaults are the program's, tests replace them.
struct EnrollmentServices {
    // A message box with caption text 87, blocking until OK.
    std::function<void(const std::string& text)> message_box;
    // The lock file of kEyetrackingProcessMutex.
    std::function<std::filesystem::path()> process_lock_file;

    EnrollmentServices();
};
extern EnrollmentServices enrollment_services;

// The tool's arguments after its path: "--token", the token as saved (one argument, whatever
// it holds), "--locale", active_locale - 1 kept to 0..3, "--xr-mode", "on".
std::vector<std::string> EnrollmentArguments(const std::string& token, std::int32_t active_locale);

// UI thread. Outcomes are message boxes, log lines and the state's fields; nothing is saved.
void LaunchEnrollment(UI_Run_State& state);

struct EnrollmentJob {
    UI_Run_State* state = nullptr;
    bool was_on = false;  // eye tracking was on before the launch
    std::unique_ptr<platform::StartedProgram> process;
};

// Body of a waiter thread: waits for the tool, then shows the cloud models and puts eye
// tracking back as it was. Ends early, changing nothing, when JoinEnrollmentWaiters cancels.
void EnrollmentWaiter(EnrollmentJob job);

// main, at shutdown: ends the waits (tools still running are left running) and joins every
// waiter thread. Later launches wait again.
void JoinEnrollmentWaiters();
