#pragma once
// Two views of the applications that run: the list of those with a visible main window
// (the user picks eye-tracking applications from it), and the set-up hint watcher, which
// notes which eye-tracking-capable applications run so the frame loop can show a set-up hint
// once per start of each.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/shared_types.h"
#include "platform/desktop_windows.h"
#include "platform/process_table.h"

// Replaced whole by each scan; read and scanned on the main thread only.
extern std::vector<AppEntry> RunningApps;

// ASCII letters compared without case, as process names are.
bool EqualIgnoringCase(const std::string& a, const std::string& b);

// The title of the first visible, unowned, titled top-level window of pid (at most 256
// characters); false when it has none.
bool FindPidWindowTitle(const std::vector<platform::DesktopWindow>& windows, int pid, std::string& title);

// One entry per process (in the snapshot's order) with such a window, this program left out.
std::vector<AppEntry> ListRunningApps(const std::vector<platform::ProcessInfo>& processes,
                                      const std::vector<platform::DesktopWindow>& windows);

// Rebuilds RunningApps; leaves it as it was when the process table cannot be read.
void ScanRunningApps();

struct SetupHintAppState {
    std::string name;
    std::atomic<bool> running{false};   // seen at the last scan (written by the watcher)
    std::atomic<bool> notified{false};  // the hint for this run was shown (set by the frame loop)
};

// Keyed by the names of AppConstants.SetupHintApps; the set of keys is fixed once main has
// seeded it, before the watcher starts, so the threads share it without a lock.
extern std::map<std::string, SetupHintAppState> SetupHintAppStates;

// The state of name, created (before the watcher starts only) when absent.
SetupHintAppState& GetSetupHintAppState(const std::string& name);
bool HasSetupHintAppState(const std::string& name);
// main: one state per name of AppConstants.SetupHintApps.
void SeedSetupHintAppStates();

// One scan of the process table (always false). An application seen gets running; one not
// seen loses running and notified, so its next start gives a new hint. A snapshot that
// failed or holds no process changes nothing.
bool ScanSetupHintApps();
bool ScanSetupHintApps(bool snapshot_ok, const std::vector<platform::ProcessInfo>& processes);

// The watcher's body: while ui_shared.running, wait one period, then scan when the headset
// is the eye-tracking edition ("VO2E").
void SetupHintAppWatcher(std::chrono::milliseconds period = std::chrono::milliseconds(6000));

extern std::thread SetupHintWatcherThread;
// main: starts the watcher on SetupHintWatcherThread (after seeding, with running set).
void StartSetupHintWatcher(std::chrono::milliseconds period = std::chrono::milliseconds(6000));
// main, after clearing ui_shared.running: cuts the current wait short and joins the thread.
void JoinSetupHintWatcher();
