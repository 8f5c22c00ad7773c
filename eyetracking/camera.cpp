#include "eyetracking/camera.h"

#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "eyetracking/runtime_log.h"

namespace eyetracking {
namespace {

class OpenCvCapture : public CaptureDevice {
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

void SleepFor(std::chrono::milliseconds period) {
    // Until the steady clock has advanced the whole period, whatever wakes the thread early.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + period);
}

}  // namespace

std::unique_ptr<CaptureDevice> MakeOpenCvCapture() { return std::make_unique<OpenCvCapture>(); }

CameraManager::CameraManager(EyeTrackingRuntimeControl& control, std::unique_ptr<CaptureDevice> capture_device,
                             VideoDeviceLister lister, GateCheck gate, CameraTimings timings)
    : capture(std::move(capture_device)),
      control_(control),
      lister_(std::move(lister)),
      gate_(std::move(gate)),
      timings_(timings) {}

CameraManager::~CameraManager() {
    control_.camera_search_running.exchange(0);
    if (search_thread.joinable()) search_thread.join();
}

int CameraManager::FindCameraIndex() {
    for (const platform::VideoDevice& device : lister_()) {
        if (device.name.find(kCameraName) != std::string::npos) return device.index;
    }
    return -1;
}

bool CameraManager::OpenCamera(int width, int height, int buffer_size) {
    LogLine("CameraManager: Searching for Ocivex camera...");
    const int index = FindCameraIndex();
    if (index < 0) {
        LogLine("CameraManager: Ocivex camera not found.");
        return false;
    }
    const std::string at = std::to_string(index);
    LogLine("CameraManager: Will select Ocivex camera at index " + at);
    capture->open(index, cv::CAP_V4L2);
    if (!capture->isOpened()) {
        LogLine("CameraManager: Camera at index " + at + " failed to open");
        control_.camera_open_failed.exchange(1);
        capture->release();
        return false;
    }
    control_.camera_open_failed.exchange(0);
    LogLine("CameraManager: Camera at index " + at);
    capture->set(cv::CAP_PROP_FRAME_WIDTH, width);
    capture->set(cv::CAP_PROP_FRAME_HEIGHT, height);
    capture->set(cv::CAP_PROP_BUFFERSIZE, buffer_size);
    const int got_width = static_cast<int>(capture->get(cv::CAP_PROP_FRAME_WIDTH));
    const int got_height = static_cast<int>(capture->get(cv::CAP_PROP_FRAME_HEIGHT));
    if (got_width != width || got_height != height) {
        LogLine("CameraManager: Failed to set desired resolution: " + std::to_string(width) + "x" +
                std::to_string(height));
        capture->release();
        return false;
    }
    cv::Mat first;
    if (!capture->read(first) || first.empty()) {
        LogLine("CameraManager: Could not read frames from camera at index: " + at);
        capture->release();
        return false;
    }
    LogLine("CameraManager: Set resolution to: " + std::to_string(got_width) + "x" + std::to_string(got_height));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", capture->get(cv::CAP_PROP_BUFFERSIZE));
    LogLine(std::string("CameraManager: Camera buffer size: ") + buffer);
    return true;
}

bool CameraManager::Initialize() {
    if (control_.camera_initialized.load()) {
        LogLine("CameraManager: Camera already initialized");
        return true;
    }
    if (!gate_()) {
        LogLine("CameraManager: Not locking camera resource as SteamVR is not running");
        return false;
    }
    LogLine("CameraManager: Initializing camera...");
    std::lock_guard lock(camera_mutex);
    // The runtime's thread and the search thread may both have passed the test above: only
    // the first opens, the second must not reopen a capture that is being read.
    if (control_.camera_initialized.load()) {
        LogLine("CameraManager: Camera already initialized");
        return true;
    }
    const bool opened = OpenCamera(control_.camera_width, control_.camera_height, control_.camera_buffer_size);
    if (!opened) {
        LogLine("CameraManager: Failed to initialize camera");
    } else {
        control_.camera_initialized.exchange(1);
        std::this_thread::sleep_for(timings_.settle);
        LogLine("CameraManager: Camera initialized successfully");
    }
    return opened;
}

void CameraManager::StartCameraSearch() {
    if (control_.camera_search_running.load()) return;
    Shutdown();
    LogLine("CameraManager: Starting camera search");
    control_.camera_search_running.exchange(1);
    search_thread = std::thread(&CameraManager::SearchThread, this);
}

void CameraManager::SearchThread() {
    {
        std::lock_guard lock(camera_mutex);
        if (capture->isOpened() || !control_.camera_search_running.load()) {
            LogLine("CameraManager: Search requested but camera is already open or search flag not set.");
            control_.camera_search_running.exchange(0);
            return;
        }
    }
    while (control_.camera_search_running.load()) {
        try {
            if (!gate_()) {
                SleepFor(timings_.search_retry);
                continue;
            }
            LogLine("CameraManager: Attempting to find eyetracking cameras");
            if (Initialize()) {
                control_.camera_search_running.exchange(0);
                return;
            }
            LogLine("CameraManager: Failed to find eyetracking cameras. Trying again...");
            SleepFor(timings_.search_retry);
        } catch (const std::exception& e) {
            LogLine(std::string("CameraManager: Exception while searching for cameras: ") + e.what());
            SleepFor(timings_.search_retry);
        } catch (...) {
            // Anything else would end the process from this thread.
            LogLine("CameraManager: Exception while searching for cameras: unknown exception");
            SleepFor(timings_.search_retry);
        }
    }
}

void CameraManager::Restart() {
    Shutdown();
    StartCameraSearch();
}

bool CameraManager::ReadFrame(cv::Mat& image) {
    if (!control_.camera_initialized.load() || !capture->isOpened()) return false;
    try {
        if (!capture->grab() || !capture->retrieve(frame_, 0) || frame_.empty()) {
            LogLine("CameraManager: Failed to read frame from camera");
            if (++read_failures >= max_read_failures) {
                read_failures = 0;
                Restart();
                LogLine("Could not read frames: camera disconnected. Reinitializing cameras...");
            }
            return false;
        }
        read_failures = 0;
        cv::Mat picture = frame_;
        if (frame_.channels() > 1) {
            cv::extractChannel(frame_, grey_, 0);
            picture = grey_;
        }
        if (picture.cols >= 10 && picture.rows >= 10 && cv::sum(picture(cv::Rect(0, 0, 10, 10)))[0] == 0) {
            LogLine("CameraManager: Corner 10x10 pixels sum to 0. Reinitializing cameras...");
            Restart();
            return false;
        }
        if (++frame_counter >= 100) {
            frame_counter = 0;
            std::string fingerprint = FrameFingerprint(picture);
            if (fingerprint == last_fingerprint) {
                if (++duplicate_count >= max_duplicate_samples) {
                    duplicate_count = 0;
                    Restart();
                    LogLine("Too many duplicate frames! Reinitializing cameras...");
                    return false;
                }
            } else {
                duplicate_count = 0;
            }
            last_fingerprint = std::move(fingerprint);
        }
        image = picture;
        return true;
    } catch (const std::exception& e) {
        LogLine(std::string("CameraManager: Error getting camera frame: ") + e.what());
        throw;
    }
}

void CameraManager::Shutdown() {
    LogLine("CameraManager: Shutting down camera device");
    control_.camera_search_running.exchange(0);
    if (search_thread.joinable()) search_thread.join();
    std::lock_guard lock(camera_mutex);
    if (capture->isOpened()) {
        LogLine("CameraManager: Releasing camera resource");
        capture->release();
    }
    control_.camera_initialized.exchange(0);
}

std::string CameraManager::FrameFingerprint(const cv::Mat& picture) {
    std::vector<uchar> encoded;
    cv::imencode(".jpg", picture, encoded);
    std::uint64_t h = 0;
    for (uchar b : encoded) h = h * 131 + b;
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace eyetracking
