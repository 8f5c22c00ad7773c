/*
 * Decides whether the runtime may hold the eye camera: the settings are copied under their guard,
 * then combined with the watcher's two flags by the plain overload.
 */
#include "eyetracking/steamvr_presence.h"

#include <mutex>

#include "core/run_state.h"

namespace eyetracking {

bool SteamVRPresenceGate(bool require_presence, std::size_t selected_app_count, bool vrserver_running,
                         bool selected_app_running) {
    if (!require_presence) return true;
    // With no applications chosen, the application flag plays no part.
    if (selected_app_count == 0) return vrserver_running;
    return vrserver_running && selected_app_running;
}

bool SteamVRPresenceGate(const UI_Run_State& state, const WatcherSeam& watcher) {
    bool require = false;
    std::size_t apps = 0;
    {
        std::lock_guard lock(state.guard);
        require = state.et_require_steamvr_presence;
        apps = state.et_selected_apps.size();
    }
    return SteamVRPresenceGate(require, apps, watcher.vrserver_running(), watcher.selected_app_running());
}

}  // namespace eyetracking
