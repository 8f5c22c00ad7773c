#pragma once
// SteamVR's command-line tools as the utility uses them: vrpathreg registers the utility's two
// drivers and tells SteamVR's configuration folder, vrcmd sets a setting of a running SteamVR.
// Every operation does nothing (or says text 16) while the SteamVR folder is not valid.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

struct UI_Run_State;

// The driver folders beside the executable, relative to the working directory.
inline constexpr const char* kEyetrackingDriverFolder = "eyetracking/GazeDriver";
inline constexpr const char* kSteamVRAddonFolder = "steamvr/OrluneSteamVR";

// A SteamVR tool that has not ended by then is stopped, so no caller waits on it for ever.
inline constexpr std::chrono::milliseconds kSteamVRToolTimeout{10000};
// Tests shorten the bound; the program keeps kSteamVRToolTimeout.
void SetSteamVRToolTimeout(std::chrono::milliseconds timeout);

// Where these functions show their errors: a message box with caption text 87, blocking its
// caller. Tests install a sink of their own; null restores the desktop's box.
void SetSteamVRMessageBox(std::function<void(const std::string& text)> box);
void ShowSteamVRMessage(const std::string& text);

struct SteamVRToolRun {
    bool started = false;
    bool timed_out = false;  // stopped at the time bound (or at shutdown)
    int exit_code = -1;      // -1 when not started or ended by a signal
    std::string output;  // standard output and standard error together
};
// Runs a tool of the SteamVR folder as SteamVR's launch scripts do (its bin/linux64 on the
// library path), stdin empty, bounded by kSteamVRToolTimeout.
SteamVRToolRun RunSteamVRTool(const std::string& steamvr_folder, const std::vector<std::string>& argv);

// At shutdown: tools still running are stopped, and none starts from then on.
void StopSteamVRTools();

// The start-up step: lighthouse_console_path from steamvr_path, and steamvr_folder_valid when
// that tool is a regular file.
void LocateLighthouseConsole(UI_Run_State& state);

// Registers the driver folder with vrpathreg adddriver; true when vrpathreg ran silently.
// The registration check runs afterwards. Every failure is shown in a box: texts 13 to 16
// before the tool runs, else "Install failed:" with what vrpathreg said or did.
bool InstallEyetrackingDriver(UI_Run_State& state);
bool InstallSteamVRAddon(UI_Run_State& state);

// Refresh eyetracking_driver_registered / steamvr_addon_registered from vrpathreg show. The
// flag keeps its value while the folder is invalid or the tool is missing, and when the show
// could not run (not started, stopped at the time bound, ended with an error): that is logged,
// once until a show answers again.
void CheckEyetrackingDriver(UI_Run_State& state);
void CheckSteamVRAddon(UI_Run_State& state);

// SteamVR's configuration folder, learnt once from vrpathreg show and kept in the settings
// file; empty when it cannot be learnt.
std::string GetSteamConfigPath(UI_Run_State& state);

// steamvr.vrsettings of that folder, or the null value.
Json ReadSteamVRSettings(UI_Run_State& state);

// The display colour tint's settings, set from the advanced page's three colour-gain fields.
inline constexpr const char* kColorGainSettings[3] = {"steamvr.hmdDisplayColorGainR", "steamvr.hmdDisplayColorGainG",
                                                      "steamvr.hmdDisplayColorGainB"};

// Sets one float setting of a running SteamVR with vrcmd. Async returns at once: one worker
// thread runs the tool, and of values given for one setting while it is busy only the newest
// is applied. Value texts that hold no finite number are dropped.
void SetSteamVRFloatAsync(UI_Run_State& state, const std::string& name, const std::string& value);
void SetSteamVRFloat(UI_Run_State& state, const std::string& name, const std::string& value);

// The finite number at the start of text (leading white space allowed, the rest ignored) in
// "%f" form; false when there is none.
bool FormatSteamVRFloat(const std::string& text, std::string& formatted);

// The worker behind SetSteamVRFloatAsync.
class SteamVRFloatWorker {
  public:
    SteamVRFloatWorker() = default;
    ~SteamVRFloatWorker() { Stop(); }
    SteamVRFloatWorker(const SteamVRFloatWorker&) = delete;
    SteamVRFloatWorker& operator=(const SteamVRFloatWorker&) = delete;

    // Starts the thread on first use. state must outlive the run of this value.
    void Post(UI_Run_State& state, const std::string& name, const std::string& value);
    // Values not yet applied are dropped; the run in progress ends, then the thread is joined.
    void Stop();
    // Blocks until nothing is pending or running.
    void WaitIdle();

  private:
    struct Pending {
        UI_Run_State* state;
        std::string value;
    };
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::string, Pending> pending_;  // by setting name: the newest value only
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// The program's worker; main stops it at shutdown.
SteamVRFloatWorker& SteamVRFloatWorkerInstance();
