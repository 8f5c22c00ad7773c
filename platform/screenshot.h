#pragma once
#include <filesystem>
#include <string>

namespace platform {

// Saves the whole screen of the X display (":99"; empty: $DISPLAY) as a PNG file.
bool SaveScreenshot(const std::string& display, const std::filesystem::path& png, std::string* error = nullptr);

// Waits until any pixel of the screen is not black (a server started with a black root shows
// the first drawn frame that way), checking every poll_ms for at most timeout_ms. Returns the
// CLOCK_REALTIME nanoseconds at which it was seen, 0 on time-out or when the display is gone.
// Moves the pointer of the X display to (x, y) on its screen; false when the display is gone.
bool WarpPointer(const std::string& display, int x, int y);

long long WaitForLitPixel(const std::string& display, int poll_ms, int timeout_ms);

}  // namespace platform
