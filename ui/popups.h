#pragma once
// The modal popups: their names (each at once the ImGui id and the title, the same in every
// language), their fixed drawing order, the request through UI_Run_State::popup_request and
// what the headset popups reach outside the UI.
#include <functional>
#include <string>
#include <vector>

class HeadsetDevice;
struct UI_Run_State;

namespace PopupName {
inline constexpr const char* OrluneFirmware = "Orlune Firmware";
inline constexpr const char* ReinitializeCameras = "Reinitialize Cameras";
inline constexpr const char* EyetrackingFirmware = "Eyetracking Firmware";
inline constexpr const char* LighthouseUpdate = "Lighthouse Update";
inline constexpr const char* MemoryUpdate = "Memory Update";
inline constexpr const char* RestartSteamVR = "Restart SteamVR";
inline constexpr const char* ReconnectDevice = "Reconnect Device";
inline constexpr const char* IpdChange = "IPD Change";
inline constexpr const char* IgnoreSetting = "Ignore Setting";
inline constexpr const char* ProximityChange = "Proximity Change";
inline constexpr const char* EyetrackingUpdateFailed = "Eyetracking Update Failed";
inline constexpr const char* IdleSleepConfirm = "Idle Sleep Confirm";
inline constexpr const char* EyetrackingAdvancedSettings = "Eyetracking Advanced Settings";
inline constexpr const char* AlignmentHelperGuide = "Alignment Helper Guide";
inline constexpr const char* UtilityUpdateFix = "Utility Update Fix";
inline constexpr const char* SteamVRAddOn = "Orlune SteamVR Add-On";
inline constexpr const char* EnrollConfirm = "Enroll Confirm";
inline constexpr const char* EnableAlignmentHelper = "Enable Alignment Helper";
inline constexpr const char* AlignmentHelperRequirements = "Alignment Helper Requirements";
inline constexpr const char* DfrDisable = "DFR Disable";
inline constexpr const char* OpenXRLayers = "OpenXR Layers";
inline constexpr const char* EyeViewerWarning = "Eye Viewer Warning";
inline constexpr const char* AccuracyTips = "Accuracy Tips";
inline constexpr const char* LabelModel = "Label Model";
inline constexpr const char* RemoveModel = "Remove Model";
inline constexpr const char* ModelTraining = "Model Training";
inline constexpr const char* DfrSettingsSuccess = "DFR Settings Success";
inline constexpr const char* DfrSettingsFailure = "DFR Settings Failure";
inline constexpr const char* DfrConfirm = "DFR Confirm";
inline constexpr const char* DfrApps = "DFR Apps";
inline constexpr const char* QuadViewSettings = "Quad-View Settings";
inline constexpr const char* SelectRunningApps = "Select Running Apps";
// Drawn by the frame loop, not by UI::popups.
inline constexpr const char* Restarting = "Restarting";
}  // namespace PopupName

// Asks for a popup; the frame loop opens it at its next page drawing. A later request in the
// same frame replaces this one.
void RequestPopup(UI_Run_State& state, const char* name);

// Opens the requested popup and empties the request. UI thread, in the host window with no
// id pushed, so that the popup's id matches where UI::popups begins it.
void OpenRequestedPopup(UI_Run_State& state);

// The names in the order UI::popups draws them.
std::vector<const char*> PopupDrawingOrder();

// What the popups' buttons reach. The defaults are the program's; tests replace them.
struct PopupServices {
    HeadsetDevice* device;  // the headset_device
    // A message box with caption text 87, blocking until OK.
    std::function<void(const std::string& text)> message_box;
    std::function<void(const std::string& url)> open_url;
    // Jobs of the headset's other updates.
    std::function<void(UI_Run_State&)> start_camera_firmware_update;
    std::function<void(UI_Run_State&)> start_config_flash_job;
    std::function<void(UI_Run_State&)> start_ipd_config_job;
    // Rebuilds RunningApps from the process table and the desktop's windows.
    std::function<void()> scan_running_apps;
    // Registers the headset's SteamVR add-on (InstallSteamVRAddon); true when it was registered.
    // Runs on the SteamVR tool worker.
    std::function<bool(UI_Run_State&)> install_steamvr_addon;

    PopupServices();
};
