/*
 * Helpers for finding processes by executable name, asking their windows to close, and locating
 * the executable's folder. Names are compared after NormalizeProcessName, which lower-cases ASCII
 * letters and drops ".exe". FindProcessIds therefore matches "Steam.EXE" and "steam" alike. Each
 * helper reads fresh platform listings on every call and keeps no state.
 */
#include "steamvr/process_helpers.h"

#include "platform/desktop_windows.h"
#include "platform/paths.h"
#include "platform/process_table.h"

std::string NormalizeProcessName(const std::string& name) {
    std::string lowered = name;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only text longer than four characters loses the suffix, so ".exe" itself stays. For example,
    // "Steam.EXE" is lowered to "steam.exe" and then cut to "steam".
    if (lowered.size() > 4 && lowered.compare(lowered.size() - 4, 4, ".exe") == 0)
        lowered.resize(lowered.size() - 4);
    return lowered;
}

std::vector<int> FindProcessIds(const std::string& name) {
    std::vector<int> ids;
    std::vector<platform::ProcessInfo> processes;
    if (!platform::ListProcesses(processes)) return ids;
    const std::string wanted = NormalizeProcessName(name);
    for (const auto& p : processes)
        for (const auto& n : p.names)
            if (NormalizeProcessName(n) == wanted) {
                ids.push_back(p.pid);
                // A process with several matching names is added once.
                break;
            }
    return ids;
}

bool PostCloseToPidWindows(int pid) {
    bool posted = false;
    for (const auto& w : platform::ListDesktopWindows())
        if (w.pid == pid && w.visible && platform::RequestWindowClose(w.id)) posted = true;
    return posted;
}

std::string GetExeDirectory() {
    const auto path = platform::ExecutablePath();
    // A bare file name has no parent folder, so the current directory "." is returned.
    if (path.empty() || !path.has_parent_path()) return ".";
    return path.parent_path().string();
}
