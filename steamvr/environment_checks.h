#pragma once
// Small checks of the PC around the headset, each called by the user interface on its
// thread: the system language, the installed version, the headset attached as a desktop
// monitor, the OpenXR API layers, the Quad-Views-Foveated layer's settings file and the
// headset microphone's level. None shows anything itself; failures are logged.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "platform/display_connectors.h"
#include "platform/usb_devices.h"

// Where the checks look; the program keeps the system's, tests point them at fixtures.
struct EnvironmentSources {
    std::filesystem::path sysfs_root = platform::kDefaultSysfsRoot;
    platform::NonDesktopQuery non_desktop = platform::DrmNonDesktop;
    std::filesystem::path app_version_file = "app-ver-info";  // beside the executable (the working folder)
    std::filesystem::path openxr_system_root = "/";
};
extern EnvironmentSources environment_sources;

// "en" sets active_locale to 1, "ja" to 2; any other language leaves it as it is.
void DetectSystemLanguage(UI_Run_State& state);

// The installed version file differs from version_text in any byte (a trailing line break
// counts); a missing or empty file is no mismatch.
bool IsAppVersionMismatch(const std::string& version_text, const EnvironmentSources& sources = environment_sources);

// "VTL1234": the PNP manufacturer and the product code in hex, as the monitor's device id
// carries them; nullopt for bytes that are no EDID.
std::optional<std::string> EdidMonitorId(const std::vector<std::uint8_t>& edid);

// extended_display_detected := the headset's display is a connected monitor that the desktop
// may use. A connector marked non-desktop (left for SteamVR to lease) does not count.
void DetectExtendedDisplay(UI_Run_State& state, const EnvironmentSources& sources = environment_sources);

// The API layer manifests (*.json) in the OpenXR loader's implicit and explicit folders.
std::int32_t CountOpenXRApiLayers(const EnvironmentSources& sources = environment_sources);

// The seven lines of the layer's settings.cfg from the quad_* settings, as they were typed.
std::string QuadViewsSettingsText(const UI_Run_State& state);
// Replaces $XDG_DATA_HOME/Quad-Views-Foveated/settings.cfg whole; false when it was not written.
bool WriteQuadViewsSettings(const UI_Run_State& state);

// The capture level for the headset microphone, in percent of the slider, for the firmware
// {patch, minor, major}: 54 for 0.2.0 to 0.2.12, 90 otherwise (also while it is unknown).
int HeadsetMicLevelPercent(const std::array<std::int32_t, 3>& firmware);
// Sets the level of the first capture source (monitors of outputs skipped) whose description
// contains "Orlune". No sound server, no pactl or no such source: nothing changes.
void SetHeadsetMicVolume(const std::array<std::int32_t, 3>& firmware);
