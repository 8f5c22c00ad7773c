#pragma once
// Where the OpenXR loader finds the manifests of API layers on this system.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

enum class OpenXRLayerKind { Implicit, Explicit };

// The manifest folders of one kind, in the loader's order and each once: the user's
// $XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS (default /etc/xdg), /etc, the user's $XDG_DATA_HOME,
// then $XDG_DATA_DIRS (default /usr/local/share:/usr/share), each + openxr/1/api_layers/
// implicit.d or explicit.d. The fixed system folders (the defaults and /etc) lie under
// system_root, which tests point at a tree of their own.
std::vector<std::filesystem::path> OpenXRApiLayerFolders(OpenXRLayerKind kind,
                                                         const std::filesystem::path& system_root = "/");

}  // namespace platform
