#pragma once
// The pages of the headset's special modes, drawn by the frame loop instead of the normal
// pages: the bootloader page (flash the headset firmware, or restart into normal mode), the
// camera DFU page (write the eye cameras' firmware, verify it, or leave DFU mode) and the
// fault page (fetch the crash dump into a report file, or restart the headset).
#include <cstdint>
#include <functional>
#include <string>

struct UI_Run_State;
class HeadsetDevice;

// What the pages call outside the frame. The defaults are the program's; tests replace them.
struct DevicePageServices {
    // StartFirmwareFlash of the loaded firmware image.
    std::function<void(UI_Run_State&, HeadsetDevice&)> start_firmware_flash;
    // StartCameraFirmwareUpdate and StartCameraDfuUpdate on the system's USB.
    std::function<void(UI_Run_State&, HeadsetDevice&)> start_camera_firmware_update;
    std::function<void(UI_Run_State&, const std::string& path)> start_camera_dfu_update;
    std::function<std::uint64_t()> now_seconds;  // whole seconds of the system clock
    std::function<void(const std::string& url)> open_url;

    DevicePageServices();
};

extern DevicePageServices device_page_services;

// Where the fault page sends the user.
inline constexpr const char* kSupportEmail = "support@vantorell.com";
inline constexpr const char* kProductPage = "www.vantorell.com/orlune";

// Text 152 with the task name in place of its "%s", as shown: the name is never a format.
std::string StackOverflowText(const std::string& task_name);
