/*
 * Keeps two views of running processes. The first is RunningApps, which pairs each process with
 * its first visible, unowned, titled window. The second comes from a watcher thread that
 * periodically matches process names against AppConstants.SetupHintApps and sets or clears each
 * name's running and notified flags. The watcher sleeps on a condition variable with a timeout, so
 * JoinSetupHintWatcher can end the wait early. States must be seeded before the watcher starts,
 * because scans only touch names that already have a state.
 */
#include "steamvr/running_apps.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "core/app_constants.h"
#include "core/ui_shared.h"
#include "steamvr/process_helpers.h"

std::vector<AppEntry> RunningApps;
std::map<std::string, SetupHintAppState> SetupHintAppStates;
std::thread SetupHintWatcherThread;

namespace {

std::mutex hint_wake_mutex;
std::condition_variable hint_wake;
bool hint_woken = false;

// The first limit characters of UTF-8 text, never cutting a character.
std::string FirstCharacters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte counts as a character unless it is a UTF-8 continuation byte (10xxxxxx). For
        // "héllo" with a limit of 2, 'h' and the lead byte of 'é' are counted, and at 'l' (index
        // 3) the result is substr(0,3), which is "hé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return text.substr(0, i);
            ++count;
        }
    }
    // Text with at most limit characters is returned whole, including empty text.
    return text;
}

}  // namespace

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A–Z are folded, so bytes of non-ASCII letters must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool FindPidWindowTitle(const std::vector<platform::DesktopWindow>& windows, int pid, std::string& title) {
    for (const auto& w : windows) {
        // The first window that passes these checks wins, in the order the list gives.
        if (!w.visible || w.owned || w.pid != pid || w.title.empty()) continue;
        title = FirstCharacters(w.title, 256);
        return true;
    }
    return false;
}

std::vector<AppEntry> ListRunningApps(const std::vector<platform::ProcessInfo>& processes,
                                      const std::vector<platform::DesktopWindow>& windows) {
    std::vector<AppEntry> apps;
    const int own = platform::CurrentProcessId();
    for (const auto& p : processes) {
        std::string title;
        if (!FindPidWindowTitle(windows, p.pid, title)) continue;
        const std::string name = NormalizeProcessName(p.name);
        // The name is normalized first, so "orlunehid" is dropped in any case, with or without
        // ".exe".
        if (name == "orlunehid" || p.pid == own) continue;
        apps.push_back({name, title});
    }
    return apps;
}

void ScanRunningApps() {
    std::vector<platform::ProcessInfo> processes;
    // When the snapshot fails, RunningApps keeps its previous contents.
    if (!platform::ListProcesses(processes)) return;
    RunningApps = ListRunningApps(processes, platform::ListDesktopWindows());
}

// operator[] inserts a default state for an unknown name, which changes the map; this must happen
// only before the watcher thread runs.
SetupHintAppState& GetSetupHintAppState(const std::string& name) { return SetupHintAppStates[name]; }

bool HasSetupHintAppState(const std::string& name) { return SetupHintAppStates.count(name) != 0; }

void SeedSetupHintAppStates() {
    for (const std::string& name : AppConstants.SetupHintApps) GetSetupHintAppState(name).name = name;
}

bool ScanSetupHintApps(bool snapshot_ok, const std::vector<platform::ProcessInfo>& processes) {
    // An empty snapshot counts as a failed one; otherwise it would clear every running and
    // notified flag.
    if (!snapshot_ok || processes.empty()) return false;
    std::set<std::string> seen;
    for (const auto& p : processes)
        for (const std::string& wanted : AppConstants.SetupHintApps)
            for (const std::string& name : p.names)
                if (EqualIgnoringCase(name, wanted) && HasSetupHintAppState(wanted)) {
                    // A hidden window's frame loop shows the hint's toast.
                    if (!GetSetupHintAppState(wanted).running.exchange(true)) ui_shared.Wake();
                    // seen collects this snapshot's matches, so the next loop resets only names
                    // that are absent.
                    seen.insert(wanted);
                }
    for (const std::string& wanted : AppConstants.SetupHintApps) {
        if (seen.count(wanted) || !HasSetupHintAppState(wanted)) continue;
        SetupHintAppState& state = GetSetupHintAppState(wanted);
        state.running = false;
        // Clearing notified lets the application's next start produce a fresh hint.
        state.notified = false;
    }
    return false;
}

bool ScanSetupHintApps() {
    std::vector<platform::ProcessInfo> processes;
    const bool ok = platform::ListProcesses(processes);
    return ScanSetupHintApps(ok, processes);
}

void SetupHintAppWatcher(std::chrono::milliseconds period) {
    while (ui_shared.running.load()) {
        {
            std::unique_lock lock(hint_wake_mutex);
            // The predicate ends the wait as soon as hint_woken is set; otherwise the wait times
            // out after one period.
            hint_wake.wait_for(lock, period, [] { return hint_woken; });
        }
        // Checked again after the wait, so a shutdown that happened during it does not start one
        // more scan.
        if (!ui_shared.running.load()) break;
        // Scans run only for model code "VO2E"; with other headsets the loop just waits.
        if (ui_shared.ModelCode() == "VO2E") ScanSetupHintApps();
    }
}

void StartSetupHintWatcher(std::chrono::milliseconds period) {
    {
        std::lock_guard lock(hint_wake_mutex);
        // Reset so that a true value left by an earlier join does not make every wait of the new
        // watcher return at once.
        hint_woken = false;
    }
    SetupHintWatcherThread = std::thread([period] { SetupHintAppWatcher(period); });
}

void JoinSetupHintWatcher() {
    {
        std::lock_guard lock(hint_wake_mutex);
        // Set under the mutex before notifying, so the watcher cannot miss the wake between
        // testing the predicate and sleeping.
        hint_woken = true;
    }
    hint_wake.notify_all();
    // ui_shared.running must already be false; while it is true, the set flag only turns each wait
    // into an immediate return, and the loop never ends.
    if (SetupHintWatcherThread.joinable()) SetupHintWatcherThread.join();
}
