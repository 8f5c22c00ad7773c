#pragma once
#include <filesystem>
#include <string>

namespace platform {

// Saves the whole screen of the X display (":99"; empty: $DISPLAY) as a PNG file.
bool SaveScreenshot(const std::string& display, const std::filesystem::path& png, std::string* error = nullptr);

// Moves the pointer of the X display to (x, y) on its screen; false when the display is gone.
bool WarpPointer(const std::string& display, int x, int y);

}  // namespace platform
