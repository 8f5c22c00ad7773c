#pragma once
// Where SteamVR for Linux keeps the tools the utility runs, all under the SteamVR folder.
#include <string>

std::string VrpathregPath(const std::string& steamvr_folder);
std::string VrcmdPath(const std::string& steamvr_folder);
std::string LighthouseConsolePath(const std::string& steamvr_folder);
// SteamVR's launch scripts put this folder on the library path before starting a tool.
std::string SteamVRLibraryFolder(const std::string& steamvr_folder);
