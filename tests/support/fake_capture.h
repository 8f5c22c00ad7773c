#pragma once
// A capture device that serves prepared grey frames, scripted by the test (the camera seam
// of the eye-tracking runtime), and a sysfs tree of video devices for the real enumerator.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "eyetracking/camera.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct FakeCameraScript {
    std::atomic<bool> opens{true};
    std::atomic<int> report_width{800};  // what the device reads back after the size was set
    std::atomic<int> report_height{400};
    std::atomic<bool> first_read_ok{true};
    std::atomic<bool> throw_on_open{false};      // a std::runtime_error from the capture library
    std::atomic<bool> throw_int_on_open{false};  // something that is not a standard exception
    std::atomic<int> open_calls{0};
    std::atomic<int> release_calls{0};
    std::atomic<long> frames_served{0};
    std::atomic<int> last_index{-1};
    std::atomic<int> last_api{-1};
    std::atomic<int> fourcc{0};                 // the pixel format the device reports
    std::atomic<bool> converts{true};           // CAP_PROP_CONVERT_RGB as last set
    std::atomic<bool> raw_is_flat{false};       // unconverted frames come as one row of bytes
    // Frame n (from 0) of the stream; an empty picture is a failed read. Set before use.
    std::function<cv::Mat(long)> frame;
};

// An 800 x 400 grey picture with a mark that changes every frame, so no two frames match.
inline cv::Mat MovingGreyFrame(long n, int width = 800, int height = 400) {
    cv::Mat m(height, width, CV_8UC1, cv::Scalar(128));
    m(cv::Rect(20 + static_cast<int>(n % 50) * 4, 100, 40, 40)).setTo(30);
    return m;
}

class FakeCapture : public eyetracking::CaptureDevice {
public:
    explicit FakeCapture(std::shared_ptr<FakeCameraScript> script) : script_(std::move(script)) {}
    bool open(int index, int api_preference) override {
        ++script_->open_calls;
        script_->last_index = index;
        script_->last_api = api_preference;
        if (script_->throw_on_open) throw std::runtime_error("capture backend failed");
        if (script_->throw_int_on_open) throw 17;
        open_ = script_->opens.load();
        return open_;
    }
    bool isOpened() const override { return open_; }
    bool set(int property, double value) override {
        if (property == cv::CAP_PROP_BUFFERSIZE) buffer_ = value;
        if (property == cv::CAP_PROP_CONVERT_RGB) script_->converts = value != 0;
        return true;
    }
    double get(int property) const override {
        if (property == cv::CAP_PROP_FRAME_WIDTH) return script_->report_width;
        if (property == cv::CAP_PROP_FRAME_HEIGHT) return script_->report_height;
        if (property == cv::CAP_PROP_BUFFERSIZE) return buffer_;
        if (property == cv::CAP_PROP_FOURCC) return script_->fourcc;
        return 0;
    }
    bool grab() override { return open_; }
    bool retrieve(cv::Mat& image, int) override {
        cv::Mat next = script_->frame ? script_->frame(script_->frames_served++) : cv::Mat();
        if (next.empty()) return false;
        image = next;
        return true;
    }
    bool read(cv::Mat& image) override {
        if (!script_->first_read_ok) return false;
        const int w = script_->report_width, h = script_->report_height;
        if (script_->converts) image = cv::Mat(h, w, CV_8UC3, cv::Scalar(1, 1, 1));
        else if (script_->raw_is_flat) image = cv::Mat(1, w * h * 2, CV_8UC1, cv::Scalar(1));
        else image = cv::Mat(h, w, CV_8UC2, cv::Scalar(1, 128));
        return true;
    }
    void release() override {
        ++script_->release_calls;
        open_ = false;
    }

private:
    std::shared_ptr<FakeCameraScript> script_;
    std::atomic<bool> open_{false};
    double buffer_ = 0;
};

// <root>/class/video4linux/video<N>/{name,index} as the kernel lays them out.
inline void AddVideoDevice(const std::filesystem::path& sysfs_root, int n, const std::string& name, int stream_index = 0,
                           bool with_name = true) {
    const auto dir = sysfs_root / "class" / "video4linux" / ("video" + std::to_string(n));
    std::filesystem::create_directories(dir);
    if (with_name) WriteText(dir / "name", name + "\n");
    WriteText(dir / "index", std::to_string(stream_index) + "\n");
}

}  // namespace testsupport
