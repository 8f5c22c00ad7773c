#pragma once
// OpenCV's window calls (highgui), from a library of their own beside the executable
// (dependencies/opencv/libOrluneWindows.so) that the viewer loads when it is first used:
// Debian's highgui brings Qt, which a program that mostly waits in the tray should not carry.
#include <filesystem>
#include <string>

#include <opencv2/core/mat.hpp>

namespace eyetracking {

// The table the library hands out; each call may throw what OpenCV throws.
struct OpenCvWindowCalls {
    void (*show)(const std::string& window, const cv::Mat& image);
    int (*wait_key)(int delay_ms);
    double (*visible_property)(const std::string& window);  // WND_PROP_VISIBLE
    void (*destroy)(const std::string& window);
};

std::filesystem::path DefaultWindowLibrary();

// The calls from library (loaded once for the life of the process); null, with the reason in
// error, when it cannot be loaded.
const OpenCvWindowCalls* LoadOpenCvWindowCalls(const std::filesystem::path& library, std::string& error);

}  // namespace eyetracking
