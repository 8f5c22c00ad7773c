#pragma once
#include <filesystem>
#include <string>

namespace platform {

// Saves the whole screen of the X display (":99"; empty: $DISPLAY) as a PNG file.
bool SaveScreenshot(const std::string& display, const std::filesystem::path& png, std::string* error = nullptr);

}  // namespace platform
