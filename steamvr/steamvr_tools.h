#pragma once
// SteamVR's command-line tools as the utility uses them: vrpathreg registers the utility's two
// drivers and tells SteamVR's configuration folder, vrcmd sets a setting of a running SteamVR.
// Every operation does nothing (or says text 16) while the SteamVR folder is not valid.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

struct UI_Run_State;
struct UiShared;

// The driver folders beside the executable, relative to the working directory.
inline constexpr const char* kEyetrackingDriverFolder = "eyetracking/GazeDriver";
inline constexpr const char* kSteamVRAddonFolder = "steamvr/OrluneSteamVR";

// A SteamVR tool that has not ended by then is stopped, so no caller waits on it for ever.
inline constexpr std::chrono::milliseconds kSteamVRToolTimeout{10000};
// Tests shorten the bound; the program keeps kSteamVRToolTimeout.
void SetSteamVRToolTimeout(std::chrono::milliseconds timeout);

// Where these functions show their errors: a message box with caption text 87, blocking its
// caller; after StopSteamVRTools only the log. Tests install a sink of their own; null
// restores the desktop's box.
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
// What vrpathreg show names as that folder, stored nowhere (for a worker whose caller keeps
// it); nothing when show did not answer or named none.
std::optional<std::string> LookUpSteamConfigPath(UI_Run_State& state);

// steamvr.vrsettings of that folder, or the null value.
Json ReadSteamVRSettings(UI_Run_State& state);
Json ReadSteamVRSettingsIn(const std::string& config_folder);

// The display colour tint's settings, set from the advanced page's three colour-gain fields.
inline constexpr const char* kColorGainSettings[3] = {"steamvr.hmdDisplayColorGainR", "steamvr.hmdDisplayColorGainG",
                                                      "steamvr.hmdDisplayColorGainB"};

// Sets one float setting of a running SteamVR with vrcmd. Async returns at once: the tool
// worker runs it, and of values given for one setting while it is busy only the newest is
// applied. Value texts that hold no finite number are dropped.
void SetSteamVRFloatAsync(UI_Run_State& state, const std::string& name, const std::string& value);
void SetSteamVRFloat(UI_Run_State& state, const std::string& name, const std::string& value);

// The finite number at the start of text (leading white space allowed, the rest ignored) in
// "%f" form; false when there is none.
bool FormatSteamVRFloat(const std::string& text, std::string& formatted);

// One thread that runs SteamVR's tools for the UI thread, which never waits on one. Each job
// has a key: a job posted while one of its key waits takes that one's place (a setting typed
// key by key applies only its newest value), and the keys run in the order they came.
class SteamVRToolWorker {
  public:
    SteamVRToolWorker() = default;
    ~SteamVRToolWorker() { Stop(); }
    SteamVRToolWorker(const SteamVRToolWorker&) = delete;
    SteamVRToolWorker& operator=(const SteamVRToolWorker&) = delete;

    // Starts the thread on first use. False once stopped: the job is dropped.
    bool Post(const std::string& key, std::function<void()> job);
    // A job of key waits or runs.
    bool Busy(const std::string& key);
    // Jobs not yet begun are dropped; the one running ends (its tool at StopSteamVRTools or at
    // its bound), then the thread is joined.
    void Stop();
    // Blocks until nothing waits or runs.
    void WaitIdle();

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::pair<std::string, std::function<void()>>> pending_;
    std::string running_;  // the key of the job that runs; empty when none
    bool stop_ = false;
    std::thread thread_;
};

// The program's worker; main stops it at shutdown.
SteamVRToolWorker& SteamVRToolWorkerInstance();

// The two installs a page or prompt asks for, as tool worker jobs.
inline constexpr const char* kEyetrackingDriverInstallJob = "install eyetracking driver";
inline constexpr const char* kSteamVRAddonInstallJob = "install add-on";
// Runs install on the tool worker under key, so the asking frame goes on at once. A
// registration asks for "Restart SteamVR" (steamvr_restart_needed); a failure has shown its
// own box.
void PostDriverInstall(const char* key, std::function<bool(UI_Run_State&)> install, UI_Run_State& state,
                       UiShared& shared);
