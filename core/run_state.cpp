/*
 * Fills the quad-view settings from the app constants, joins any job thread still running when the
 * state is destroyed, and supplies the wall-clock seconds and the HOME-based SteamVR folder.
 */
#include "core/run_state.h"

#include <chrono>
#include <cstdlib>

#include "core/app_constants.h"

UI_Run_State::UI_Run_State()
    : quad_horizontal_focus_section(AppConstants.DefaultQuadHorizontalFocusSection),
      quad_vertical_focus_section(AppConstants.DefaultQuadVerticalFocusSection),
      quad_peripheral_multiplier(AppConstants.DefaultQuadPeripheralMultiplier),
      quad_focus_multiplier(AppConstants.DefaultQuadFocusMultiplier),
      quad_transition_thickness(AppConstants.DefaultQuadTransitionThickness),
      quad_debug_gaze(AppConstants.DefaultQuadDebugGaze) {}

UI_Run_State::~UI_Run_State() {
    // main joins the job threads at shutdown; a joinable one here would end the process.
    if (flash_thread.joinable()) flash_thread.join();
    if (dfu_thread.joinable()) dfu_thread.join();
}

std::uint64_t NowSeconds() {
    using namespace std::chrono;
    // duration_cast truncates, so 12.9 seconds after the epoch reads as 12.
    return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string DefaultSteamVrPath() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives no path at all, rather than one rooted at "/".
    if (!home || !*home) return {};
    return std::string(home) + "/.local/share/Steam/steamapps/common/SteamVR";
}
