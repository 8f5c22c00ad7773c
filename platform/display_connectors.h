#pragma once
// The display connectors of the graphics cards (DRM), as sysfs shows them under a root folder
// (the system's is "/sys"; tests build their own), with the monitor's EDID on each.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The connector's DRM "non-desktop" property: set for a head-mounted display, which the
// desktop leaves alone so that a VR runtime can lease it. nullopt when it cannot be read.
using NonDesktopQuery = std::function<std::optional<bool>(const std::string& connector)>;

// Asks the card's device node (/dev/dri/cardN) for the property of the connector named as
// sysfs names it ("card0-DP-1").
std::optional<bool> DrmNonDesktop(const std::string& connector);

struct DisplayConnector {
    std::string name;        // "card0-DP-1"
    bool connected = false;  // status "connected"
    // The monitor's EDID (empty when none is attached); nullopt when the file cannot be read.
    std::optional<std::vector<std::uint8_t>> edid;
    std::optional<bool> non_desktop;  // asked only of connected connectors
};

// Every connector under <sysfs_root>/class/drm, in name order; nullopt (and why) when the
// folder cannot be listed.
std::optional<std::vector<DisplayConnector>> ListDisplayConnectors(const std::filesystem::path& sysfs_root,
                                                                   const NonDesktopQuery& non_desktop,
                                                                   std::string* error = nullptr);

}  // namespace platform
