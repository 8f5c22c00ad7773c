#include "eyetracking/camera.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>  // property ids and API preferences only: the capture is loaded

#include "eyetracking/runtime_log.h"
#include "platform/dynamic_library.h"
#include "platform/paths.h"

namespace eyetracking {
namespace {

// Whether the first channel of the 10x10 top-left corner sums to 0. Eight-bit pictures (all
// a camera gives here) are looked at directly: a live frame stops at its first pixel, where
// cv::sum took microseconds of every pass.
bool CornerSumsToZero(const cv::Mat& picture) {
    const cv::Mat corner = picture(cv::Rect(0, 0, 10, 10));
    if (corner.depth() != CV_8U) return cv::sum(corner)[0] == 0;
    const int step = corner.channels();
    for (int y = 0; y < 10; ++y) {
        const std::uint8_t* row = corner.ptr<std::uint8_t>(y);
        for (int x = 0; x < 10; ++x)
            if (row[x * step] != 0) return false;
    }
    return true;
}

// OpenCV's capture from its own library (eyetracking/opencv_capture_plugin.cpp), loaded at
// the first open and kept for the life of the process: the capture module's own threads and
// globals must not be unloaded under it.
class LoadedCapture : public CaptureDevice {
public:
    explicit LoadedCapture(std::filesystem::path library) : library_(std::move(library)) {}
    bool open(int index, int api_preference) override {
        if (!device_) device_ = Load();
        return device_ && device_->open(index, api_preference);
    }
    bool isOpened() const override { return device_ && device_->isOpened(); }
    bool set(int property, double value) override { return device_ && device_->set(property, value); }
    double get(int property) const override { return device_ ? device_->get(property) : 0.0; }
    bool grab() override { return device_ && device_->grab(); }
    bool retrieve(cv::Mat& image, int stream) override { return device_ && device_->retrieve(image, stream); }
    bool read(cv::Mat& image) override { return device_ && device_->read(image); }
    void release() override {
        if (device_) device_->release();
    }

private:
    std::unique_ptr<CaptureDevice> Load() {
        static std::mutex mutex;
        static platform::DynamicLibrary* loaded = nullptr;  // never closed, see above
        static std::filesystem::path loaded_from;
        std::lock_guard lock(mutex);
        if (!loaded || loaded_from != library_) {
            auto library = std::make_unique<platform::DynamicLibrary>();
            std::string error;
            if (!library->Open(library_, &error)) {
                LogLine("CameraManager: Capture library could not be loaded: " + error);
                return nullptr;
            }
            loaded = library.release();
            loaded_from = library_;
        }
        std::string error;
        auto make = reinterpret_cast<CaptureDevice* (*)()>(loaded->Symbol("orlune_make_opencv_capture", &error));
        if (!make) {
            LogLine("CameraManager: Capture library could not be loaded: " + error);
            return nullptr;
        }
        return std::unique_ptr<CaptureDevice>(make());
    }

    std::filesystem::path library_;
    std::unique_ptr<CaptureDevice> device_;
};

constexpr int Fourcc(char a, char b, char c, char d) {
    return static_cast<int>(static_cast<unsigned>(a) | static_cast<unsigned>(b) << 8 | static_cast<unsigned>(c) << 16 |
                            static_cast<unsigned>(d) << 24);
}
constexpr int kFourccYuyv = Fourcc('Y', 'U', 'Y', 'V');
constexpr int kFourccGrey = Fourcc('G', 'R', 'E', 'Y');

void SleepFor(std::chrono::milliseconds period) {
    // Until the steady clock has advanced the whole period, whatever wakes the thread early.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + period);
}

}  // namespace

void CopyGrey(const cv::Mat& picture, cv::Mat& grey) {
    if (picture.channels() == 1) picture.copyTo(grey);
    else cv::extractChannel(picture, grey, 0);
}

std::filesystem::path DefaultCaptureLibrary() {
    return platform::ExecutablePath().parent_path() / "dependencies" / "opencv" / "libOrluneCapture.so";
}

std::unique_ptr<CaptureDevice> MakeOpenCvCapture(const std::filesystem::path& library) {
    return std::make_unique<LoadedCapture>(library);
}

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
    // A camera that sends YUYV or GREY carries its grey picture as the first channel of the
    // raw frame: take that rather than have the capture convert every frame to colour. Should
    // the raw frame not come out at the size asked for, the capture converts as before.
    const int fourcc = static_cast<int>(capture->get(cv::CAP_PROP_FOURCC));
    const bool raw = (fourcc == kFourccYuyv || fourcc == kFourccGrey) && capture->set(cv::CAP_PROP_CONVERT_RGB, 0);
    cv::Mat first;
    bool first_read = capture->read(first) && !first.empty();
    if (first_read && raw && (first.cols != width || first.rows != height)) {
        capture->set(cv::CAP_PROP_CONVERT_RGB, 1);
        first_read = capture->read(first) && !first.empty();
    }
    if (!first_read) {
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
        // A YUYV or GREY camera's raw frame carries the grey picture as its first channel: it
        // goes on as it is, and only what needs the grey picture alone takes it (CopyGrey).
        cv::Mat picture = frame_;
        if (frame_.channels() > 1 && frame_.type() != CV_8UC2) {
            cv::extractChannel(frame_, grey_, 0);
            picture = grey_;
        }
        if (picture.cols >= 10 && picture.rows >= 10 && CornerSumsToZero(picture)) {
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

namespace {

constexpr std::uint64_t kFingerprintPrime = 0x9E3779B97F4A7C15ull;

// Independent lanes over the rows' bytes, each step (lane ^ word) * odd followed by a shift
// that mixes high bits down; every step is one-to-one, so a change anywhere changes its lane
// for good. The lanes folded into one word.
std::uint64_t FingerprintLanes(const cv::Mat& picture) {
    std::uint64_t lane[4] = {1, 2, 3, 4};
    const std::size_t row_bytes = picture.cols * picture.elemSize();
    for (int y = 0; y < picture.rows; ++y) {
        const uchar* row = picture.ptr<uchar>(y);
        std::size_t i = 0;
        for (; i + 32 <= row_bytes; i += 32) {
            for (int k = 0; k < 4; ++k) {
                std::uint64_t word;
                std::memcpy(&word, row + i + 8 * k, 8);
                lane[k] = (lane[k] ^ word) * kFingerprintPrime;
                lane[k] ^= lane[k] >> 29;
            }
        }
        for (; i < row_bytes; ++i) lane[0] = (lane[0] ^ row[i]) * kFingerprintPrime;
    }
    std::uint64_t h = 0;
    for (std::uint64_t l : lane) h = (h ^ l ^ (l >> 31)) * kFingerprintPrime;
    return h;
}

#if defined(__x86_64__)
// The same with 64 lanes of 32 bits, eight AVX2 words in flight: a few microseconds a frame,
// so that the pass that checks does not stand out among the others. Bytes after the last
// whole 32 of a row go through one 64-bit lane.
__attribute__((target("avx2"))) std::uint64_t FingerprintLanesAvx2(const cv::Mat& picture) {
    const __m256i prime = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
    __m256i lane[8];
    for (int k = 0; k < 8; ++k) lane[k] = _mm256_set1_epi32(k + 1);
    std::uint64_t rest = 0;
    const std::size_t row_bytes = picture.cols * picture.elemSize();
    for (int y = 0; y < picture.rows; ++y) {
        const uchar* row = picture.ptr<uchar>(y);
        std::size_t i = 0;
        for (; i + 256 <= row_bytes; i += 256)
            for (int k = 0; k < 8; ++k) {
                const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i + 32 * k));
                lane[k] = _mm256_mullo_epi32(_mm256_xor_si256(lane[k], word), prime);
            }
        for (; i + 32 <= row_bytes; i += 32) {
            const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
            lane[0] = _mm256_mullo_epi32(_mm256_xor_si256(lane[0], word), prime);
        }
        for (; i < row_bytes; ++i) rest = (rest ^ row[i]) * kFingerprintPrime;
    }
    alignas(32) std::uint64_t words[32];
    for (int k = 0; k < 8; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(words + 4 * k), lane[k]);
    std::uint64_t h = rest;
    for (std::uint64_t w : words) h = (h ^ w ^ (w >> 31)) * kFingerprintPrime;
    return h;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::string CameraManager::FrameFingerprint(const cv::Mat& picture) {
#if defined(__x86_64__)
    return FrameFingerprint(picture, kHasAvx2);
#else
    return FrameFingerprint(picture, false);
#endif
}

std::string CameraManager::FrameFingerprint(const cv::Mat& picture, bool vector_lanes) {
    // Equal pictures give equal fingerprints and a picture that changes anywhere gives another:
    // all the frozen-camera check asks, at microseconds for a whole frame (a JPEG encoding took
    // about half a millisecond).
    if (picture.empty()) return "0";
#if defined(__x86_64__)
    const std::uint64_t body =
        vector_lanes && kHasAvx2 ? FingerprintLanesAvx2(picture) : FingerprintLanes(picture);
#else
    (void)vector_lanes;
    const std::uint64_t body = FingerprintLanes(picture);
#endif
    std::uint64_t h = static_cast<std::uint64_t>(picture.rows) << 32 ^ static_cast<std::uint64_t>(picture.cols) ^
                      static_cast<std::uint64_t>(picture.type()) << 56;
    h = (h ^ body ^ (body >> 31)) * kFingerprintPrime;
    // Fifteen hexadecimal digits fit a short string's own buffer: no allocation per check.
    h >>= 4;
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(h));
    return text;
}

}  // namespace eyetracking
