// OpenCV's video capture, built as a library of its own that the camera manager loads when it
// first opens a camera: Debian's capture module pulls in FFmpeg, GStreamer and the image codecs
// (GDAL, GDCM...), which a utility that mostly waits in the tray should not carry.
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "eyetracking/camera.h"

namespace {

class OpenCvCapture : public eyetracking::CaptureDevice {
public:
    bool open(int index, int api_preference) override { return capture_.open(index, api_preference); }
    bool isOpened() const override { return capture_.isOpened(); }
    bool set(int property, double value) override { return capture_.set(property, value); }
    double get(int property) const override { return capture_.get(property); }
    bool grab() override { return capture_.grab(); }
    bool retrieve(cv::Mat& image, int stream) override { return capture_.retrieve(image, stream); }
    bool read(cv::Mat& image) override { return capture_.read(image); }
    void release() override { capture_.release(); }

private:
    cv::VideoCapture capture_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) eyetracking::CaptureDevice* orlune_make_opencv_capture() {
    return new OpenCvCapture();
}
