// OpenCV's capture and window modules come from libraries of their own, loaded when first
// needed: the program does not map them before.
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "eyetracking/camera.h"
#include "eyetracking/opencv_windows.h"
#include "tests/eyetracking/test_helpers.h"

namespace {

using namespace eyetracking;
using ettest::CountPrefix;
using ettest::LogTexts;

bool Mapped(const std::string& library) {
    return testsupport::ReadText("/proc/self/maps").find(library) != std::string::npos;
}

// The capture module comes in with the first open, not before; a missing capture library
// fails the open and says why.
TEST(OpenCvLibraries, CaptureLibraryLoadsAtTheFirstOpen) {
    ettest::WorkDir work;
    const bool loaded_before = Mapped("libopencv_videoio");
    auto missing = MakeOpenCvCapture(work.path() / "no-such-capture.so");
    EXPECT_FALSE(missing->open(0, cv::CAP_V4L2));
    EXPECT_FALSE(missing->isOpened());
    EXPECT_FALSE(missing->grab());
    missing->release();
    EXPECT_EQ(CountPrefix(LogTexts(), "CameraManager: Capture library could not be loaded: "), 1);
    EXPECT_EQ(Mapped("libopencv_videoio"), loaded_before);

    auto real = MakeOpenCvCapture(ORLUNE_CAPTURE_LIBRARY);
    EXPECT_FALSE(real->isOpened());
    EXPECT_EQ(Mapped("libopencv_videoio"), loaded_before) << "loaded before any open";
    EXPECT_FALSE(real->open(63, cv::CAP_V4L2)) << "there is no /dev/video63";
    EXPECT_TRUE(Mapped("libopencv_videoio"));
    real->release();
}

TEST(OpenCvLibraries, WindowCallsFromTheirLibrary) {
    std::string error;
    EXPECT_EQ(LoadOpenCvWindowCalls("/no/such/windows.so", error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Mapped("libopencv_highgui")) << "the program links no window library";
    error.clear();
    const OpenCvWindowCalls* calls = LoadOpenCvWindowCalls(DefaultWindowLibrary(), error);
    ASSERT_NE(calls, nullptr) << error;
    EXPECT_TRUE(calls->show && calls->wait_key && calls->visible_property && calls->destroy);
    EXPECT_TRUE(Mapped("libopencv_highgui"));
}

}  // namespace
