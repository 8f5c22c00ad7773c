#pragma once
// The main page: the everyday headset settings (refresh rate, IPD, fan, brightness with its
// overdrive range, LED colour), usage statistics and versions, the save to the headset, the
// SteamVR folder and the language button. UI::main_page draws it; the helpers below are what
// it reaches outside ImGui, and the pieces of its arithmetic that tests check on their own.
#include <cstdint>
#include <functional>
#include <string>

#include "core/run_state.h"
#include "device/fan_generation.h"  // FanPercentFor

class HeadsetDevice;

// What the page calls outside the frame. The defaults are the program's; tests replace them.
struct MainPageServices {
    // A message box with caption text 87 and an OK button, owned by the main window. Blocks.
    std::function<void(const std::string& text)> message_box;
    std::function<void(int ms)> sleep_ms;
    std::function<std::uint64_t()> now_seconds;  // whole seconds of the system clock
    // GetUsbDeviceRevision(vendor, product).
    std::function<std::string(const std::string& vendor, const std::string& product)> usb_device_revision;
    // The folder browser of the SteamVR folder picker; empty on cancel.
    std::function<std::string(const std::string& title)> choose_folder;
    // Registers the eye-tracking SteamVR driver (InstallEyetrackingDriver), on the SteamVR tool
    // worker.
    std::function<bool(UI_Run_State&)> install_eyetracking_driver;
    // Joins the lighthouse-job thread slot, then marks the refresh job busy, sets the refresh
    // code and starts RefreshRateConfigJob on the slot.
    std::function<void(UI_Run_State&)> start_refresh_rate_job;
};

extern MainPageServices main_page_services;

// What a change of the brightness slider to value does: the setting it lands in, the
// overdrive flag and, in the overdrive range, the fan at 100 %; then the reports.
void ApplyBrightness(UI_Run_State& state, HeadsetDevice& device, std::int32_t value);

// The language that the footer's button switches to: English 1 <-> Japanese 2 (a stored 3,
// shown as English, turns into Japanese).
std::int32_t NextLocale(std::int32_t active_locale);

// Where SteamVR's lighthouse console sits under a folder that the user picked: the folder
// itself when it is named "SteamVR" (exactly), else its parent.
struct SteamVrFolderChoice {
    std::string folder;
    std::string lighthouse_console_path;
};
SteamVrFolderChoice SteamVrFolderFor(const std::string& picked);

