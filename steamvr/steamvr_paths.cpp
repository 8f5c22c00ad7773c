/*
 * Builds SteamVR tool and library paths by appending fixed linux64 subpaths to the SteamVR folder.
 * Nothing checks that these paths exist.
 */
#include "steamvr/steamvr_paths.h"

std::string VrpathregPath(const std::string& steamvr_folder) { return steamvr_folder + "/bin/linux64/vrpathreg"; }

std::string VrcmdPath(const std::string& steamvr_folder) { return steamvr_folder + "/bin/linux64/vrcmd"; }

std::string LighthouseConsolePath(const std::string& steamvr_folder) {
    return steamvr_folder + "/tools/lighthouse/bin/linux64/lighthouse_console";
}

std::string SteamVRLibraryFolder(const std::string& steamvr_folder) { return steamvr_folder + "/bin/linux64"; }
