// The library of OpenCV's window calls (eyetracking/opencv_windows.h).
#include <opencv2/highgui.hpp>

#include "eyetracking/opencv_windows.h"

namespace {

// The lambdas capture nothing, so each converts to the plain function pointer the struct holds.
// The table is static, so its address stays valid while the library is loaded.
const eyetracking::OpenCvWindowCalls kCalls = {
    [](const std::string& window, const cv::Mat& image) { cv::imshow(window, image); },
    [](int delay_ms) { return cv::waitKey(delay_ms); },
    [](const std::string& window) { return cv::getWindowProperty(window, cv::WND_PROP_VISIBLE); },
    [](const std::string& window) { cv::destroyWindow(window); },
};

}  // namespace

// extern "C" with default visibility keeps this name unmangled and exported, so the loader can
// find it by name.
extern "C" __attribute__((visibility("default"))) const eyetracking::OpenCvWindowCalls* orlune_opencv_window_calls() {
    return &kCalls;
}
