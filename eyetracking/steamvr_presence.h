#pragma once
// Whether the runtime may hold the eye camera: while the user asks the runtime to wait for
// SteamVR, only when SteamVR runs (and, with applications chosen, one of them runs too).
// The flags come from the SteamVRWatcher, reached through WatcherSeam.
#include <cstddef>

struct UI_Run_State;

namespace eyetracking {

bool SteamVRPresenceGate(bool require_presence, std::size_t selected_app_count, bool vrserver_running,
                         bool selected_app_running);

// What the runtime needs of the SteamVRWatcher: its two flags, its start and its stop.
class WatcherSeam {
public:
    virtual ~WatcherSeam() = default;
    virtual bool vrserver_running() const = 0;
    virtual bool selected_app_running() const = 0;
    // Starts the watcher unless it already runs.
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// Until a watcher is installed: SteamVR is never seen running, and there is nothing to start.
class NoSteamVRWatcher : public WatcherSeam {
public:
    bool vrserver_running() const override { return false; }
    bool selected_app_running() const override { return false; }
    void Start() override {}
    void Stop() override {}
};

// The gate from the settings (read under their guard) and the watcher's flags.
bool SteamVRPresenceGate(const UI_Run_State& state, const WatcherSeam& watcher);

}  // namespace eyetracking
