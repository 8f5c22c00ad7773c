#pragma once
// The user's eye model, run by ONNX Runtime loaded at run time: one eye image in, the gaze
// point (normalised image coordinates, 0.5/0.5 the centre) and the eye-closure probability out.
// Linux has no DirectML: sessions run on the CPU provider.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "platform/dynamic_library.h"

struct OrtApi;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtAllocator;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtValue;

namespace eyetracking {

struct EyeResult {
    float x = 0.5f;
    float y = 0.5f;
    float probability = 0.0f;
    // False when the model answered NaN or infinity: such a frame gives no sample at all.
    bool valid = true;
};

// The model's input from one eye image: resized to width x height by nearest neighbour (the
// source pixel OpenCV's INTER_NEAREST picks) and each 8-bit value divided by 255, row by row.
// The image is grey, or a camera's raw two-channel frame whose first channel is the grey
// picture. The maps are kept between calls of the same sizes.
struct EyeTensorMaps {
    cv::Size source, target;
    int pixel_bytes = 0;
    std::vector<int> columns, rows;  // a row's byte offset of each output column; source rows
    // Per block of 16 output columns: the row's byte offset its 64 bytes are loaded from, or -1
    // where the block is gathered one pixel at a time (its pixels span more than 64 bytes, or
    // the row is shorter); and the byte shuffles that pick its 16 pixels out of them.
    std::vector<int> block_start;
    std::vector<std::uint8_t> block_shuffles;  // 64 per block
};
void EyeImageToTensor(const cv::Mat& eye, int width, int height, EyeTensorMaps& maps, float* out);

inline constexpr const char* kOrtLibraryName = "libonnxruntime.so.1";

// "dependencies/onnxruntime/libonnxruntime.so.1" beside the executable, then the bare name
// through the loader's search.
std::vector<std::filesystem::path> DefaultOrtLibraryCandidates();

// ONNX Runtime's own usage telemetry starts with the first environment a process makes: an
// event store and a device id under ~/.cache/Microsoft/DeveloperTools/.onnxruntime, a session
// file and a debug log in $TMPDIR. The library reads its switch from the environment at that
// moment, and turning it off afterwards (DisableTelemetryEvents) leaves those files made. So
// every process that runs the engine calls this first, while it has one thread.
void SwitchOffOrtTelemetry();

class InferenceEngine {
public:
    explicit InferenceEngine(std::vector<std::filesystem::path> library_candidates = DefaultOrtLibraryCandidates());
    InferenceEngine(const InferenceEngine&) = delete;
    InferenceEngine& operator=(const InferenceEngine&) = delete;
    ~InferenceEngine();

    // Replaces whatever the engine held; false with the reason in error.
    bool LoadModel(const std::string& path, std::string& error);
    // Never fails outward: every failure gives the default result. The image is grey, or a
    // raw two-channel frame whose first channel is the grey picture.
    EyeResult RunEye(const cv::Mat& image, int eye_index);

    bool LoadOrt(std::string& error);
    std::string DecryptModel(std::string& error);
    bool CreateSession(const std::string& bytes, std::string& error);
    bool CreateSessionWithOptions(const std::string& bytes, bool want_directml, std::string& error);
    // Frees the session, its options, the environment and the library, in that order.
    void Release();

    std::string model_path;
    std::uint8_t loaded = 0;
    std::uint8_t directml_active = 1;
    platform::DynamicLibrary ort_library;
    const OrtApi* ort_api = nullptr;
    OrtEnv* ort_env = nullptr;
    OrtSession* ort_session = nullptr;
    OrtSessionOptions* ort_session_options = nullptr;
    OrtAllocator* ort_allocator = nullptr;
    std::string input_name;
    std::string eye_input_name;
    std::string position_output_name = "position";
    std::string flag_output_name = "flag_prob";
    std::int32_t input_height = 256;
    std::int32_t input_width = 256;
    std::int32_t input_channels = 1;
    std::uint8_t has_eye_input = 1;
    std::uint8_t has_flag_output = 1;
    std::int32_t runeye_log_count = 0;

private:
    std::string TakeError(OrtStatus* status);
    void RunEyeLog(const std::string& text);
    // The two input tensors wrap input_buffer_ and eye_value_; they are made at the first
    // RunEye of a session and kept with it, so a steady-state frame creates nothing.
    bool PrepareInputs(std::string& error);
    void ReleaseInputs();

    std::vector<std::filesystem::path> library_candidates_;
    // Reused between frames so that a steady-state frame allocates nothing of ours.
    EyeTensorMaps maps_;
    // On a cache line's start, so that no 32-byte store of a row straddles two lines.
    struct AlignedFree {
        void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<float[], AlignedFree> input_buffer_;
    float eye_value_ = 0;
    OrtMemoryInfo* memory_info_ = nullptr;
    OrtValue* inputs_[2] = {nullptr, nullptr};
    // Whether each output (position, flag) is a float tensor large enough, learnt at the
    // session's first run.
    enum class OutputCheck { kUnknown, kUsable, kUnusable };
    OutputCheck output_checks_[2] = {OutputCheck::kUnknown, OutputCheck::kUnknown};
    // Float tensors over our own buffers in the shapes of the session's first outputs
    // (position, flag), handed to every later run to fill, so that a frame neither makes nor
    // frees one. A run that fails with them stops this for the session: the model's outputs
    // may change their shape.
    OrtValue* outputs_[2] = {nullptr, nullptr};
    std::vector<float> output_buffers_[2];
    bool keep_outputs_ = true;
    void BindOutputs(OrtValue* const* made, std::size_t count);
    void ReleaseOutputs();
};

}  // namespace eyetracking
