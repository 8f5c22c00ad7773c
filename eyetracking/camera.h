#pragma once
// The headset's eye camera: one video device that delivers both eyes side by side in one
// grey picture. Found by name, opened at 800 x 400 through OpenCV's V4L2 capture, watched
// for the signs of a dead or frozen camera, and searched for again on a thread of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "eyetracking/config.h"
#include "platform/video_devices.h"

namespace eyetracking {

// The part of the capture library the camera manager uses (OpenCV's property ids and API
// preferences); tests serve prepared frames through their own.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual bool open(int index, int api_preference) = 0;
    virtual bool isOpened() const = 0;
    virtual bool set(int property, double value) = 0;
    virtual double get(int property) const = 0;
    virtual bool grab() = 0;
    virtual bool retrieve(cv::Mat& image, int stream) = 0;
    virtual bool read(cv::Mat& image) = 0;
    virtual void release() = 0;
};

// OpenCV's capture, from its library beside the executable (dependencies/opencv), loaded when
// the first camera is opened; without it every open fails and says why in the runtime log.
// The grey picture of what ReadFrame gave (its first channel), as a copy of its own.
void CopyGrey(const cv::Mat& picture, cv::Mat& grey);

std::filesystem::path DefaultCaptureLibrary();
std::unique_ptr<CaptureDevice> MakeOpenCvCapture(const std::filesystem::path& library = DefaultCaptureLibrary());

using VideoDeviceLister = std::function<std::vector<platform::VideoDevice>()>;
using GateCheck = std::function<bool()>;

inline constexpr const char* kCameraName = "Ocivex";

struct CameraTimings {
    std::chrono::milliseconds settle{500};        // after an open, before the first use
    std::chrono::milliseconds search_retry{1000};  // between two search attempts
};

class CameraManager {
public:
    CameraManager(EyeTrackingRuntimeControl& control, std::unique_ptr<CaptureDevice> capture, VideoDeviceLister lister,
                  GateCheck gate, CameraTimings timings = {});
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;
    ~CameraManager();

    bool Initialize();
    void StartCameraSearch();
    // Fills image with the next picture, sharing the capture's pixels: grey, or a raw
    // two-channel frame whose first channel is the grey picture.
    bool ReadFrame(cv::Mat& image);
    void Shutdown();
    int FindCameraIndex();
    bool OpenCamera(int width, int height, int buffer_size);
    // vector_lanes: the AVX2 form, taken where the processor has it; either form only ever
    // meets fingerprints of its own kind.
    static std::string FrameFingerprint(const cv::Mat& picture);
    static std::string FrameFingerprint(const cv::Mat& picture, bool vector_lanes);
    void SearchThread();

    std::mutex camera_mutex;
    std::unique_ptr<CaptureDevice> capture;
    std::int32_t read_failures = 0;
    std::int32_t frame_counter = 0;
    std::int32_t duplicate_count = 0;
    std::string last_fingerprint;
    std::thread search_thread;
    std::int32_t max_read_failures = 3;
    std::int32_t max_duplicate_samples = 5;

private:
    void Restart();

    EyeTrackingRuntimeControl& control_;
    VideoDeviceLister lister_;
    GateCheck gate_;
    CameraTimings timings_;
    cv::Mat frame_;  // reused by every read
    cv::Mat grey_;
};

}  // namespace eyetracking
