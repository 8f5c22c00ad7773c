/*
 * Runs a grey eye image through an ONNX model, with the runtime library loaded while the program
 * runs. LoadModel first releases everything, then opens the library from the candidate paths and
 * resolves its C API. It reads the model through CipherModelBytes and creates a session, trying
 * DirectML before the CPU, and records the names and the input shape. RunEye writes the image,
 * scaled by nearest neighbour, straight into a float buffer that the input tensor wraps, then runs
 * the model and reads position and flag. After the first good run, the outputs are rebound to
 * buffers the engine owns.
 */
#include "eyetracking/inference.h"

#include <onnxruntime_c_api.h>


#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>

#include "core/utf.h"
#include "eyetracking/model_cipher.h"
#include "eyetracking/runtime_log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace eyetracking {
namespace {

using DirectMLAppender = OrtStatus* (*)(OrtSessionOptions*, int);

// v / 255.0 for every 8-bit v, as f32 (a float division gives exactly this; a multiplication
// by the reciprocal does not for every v).
const float* Scaled() {
    // Built on the first call and kept for the process; every later call returns the same 256
    // entries.
    static const auto table = [] {
        std::vector<float> t(256);
        for (int v = 0; v < 256; ++v) t[static_cast<std::size_t>(v)] = static_cast<float>(v / 255.0);
        return t;
    }();
    return table.data();
}

}  // namespace

namespace {

// Plans the 16-wide blocks of one output row for the AVX2 fill. A block gets a start only when all
// 16 of its source bytes lie in one 64-byte window inside the row; the other blocks keep -1 and
// are filled one pixel at a time.
void BuildBlocks(EyeTensorMaps& maps, int row_bytes) {
    // Output columns past the last whole block (width % 16) are left to the scalar tail of
    // FillRowsAvx2.
    const int blocks = maps.target.width / 16;
    maps.block_start.assign(static_cast<std::size_t>(blocks), -1);
    // Every mask byte starts at 0x80, so a lane position that no output takes yields zero.
    maps.block_shuffles.assign(static_cast<std::size_t>(blocks) * 64, 0x80);
    for (int b = 0; b < blocks; ++b) {
        const int* columns = maps.columns.data() + 16 * b;
        // A block near the row's end loads the row's last 64 bytes instead of reading past it.
        const int start = std::min(columns[0], row_bytes - 64);
        // A block is skipped when the row is shorter than 64 bytes (start < 0) or when its columns
        // span 64 bytes or more, as with a strong downscale. With a 200-byte row and columns[0] =
        // 180, start becomes 136, and columns[15] must stay below 200.
        if (start < 0 || columns[15] - start >= 64) continue;
        maps.block_start[static_cast<std::size_t>(b)] = start;
        std::uint8_t* shuffle = maps.block_shuffles.data() + 64 * b;
        for (int j = 0; j < 16; ++j) {
            // Each 16 loaded bytes are shuffled on their own into the 16 output bytes; 0x80
            // gives 0, so the four results combine with ors.
            const int at = columns[j] - start;
            // For example, at = 37 lands in the second load's low lane: shuffle[32 + j] = 5.
            shuffle[16 * (at / 16) + j] = static_cast<std::uint8_t>(at % 16);
        }
    }
}

// Scalar path: each output pixel takes the first byte of its mapped source pixel from the table.
void FillRowScalar(const std::uint8_t* pixels, const int* columns, int from, int to, float* row) {
    const float* scaled = Scaled();
    for (int x = from; x < to; ++x) row[x] = scaled[pixels[columns[x]]];
}

#if defined(__x86_64__)
// v / 255 for eight 8-bit values as floats: the product by the reciprocal, corrected once by
// its fused remainder, is the same float as v / 255.0 for every v (the product alone is not,
// and a division costs several times more).
__attribute__((target("avx2,fma"))) inline __m256 DivideBy255(__m256 v) {
    const __m256 divisor = _mm256_set1_ps(255.0f);
    const __m256 reciprocal = _mm256_set1_ps(1.0f / 255.0f);
    const __m256 q = _mm256_mul_ps(v, reciprocal);
    return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, divisor, v), reciprocal, q);
}

// A model's run pushes the camera frame out of the core's caches, and what the fill reads is
// strided (half of each frame row, some rows skipped), which the hardware prefetcher does not
// follow across pages: asking for a row a few rows ahead hides most of the wait for memory.
// Measured: three rows ahead.
constexpr int kRowsAhead = 3;

// Issues one prefetch for every 64 bytes across the whole row.
inline void PrefetchRow(const std::uint8_t* pixels, int bytes) {
    for (int at = 0; at < bytes; at += 64) _mm_prefetch(reinterpret_cast<const char*>(pixels + at), _MM_HINT_T0);
}

// 16 pixels per step: two loads, two byte shuffles, and the exact division by 255.
__attribute__((target("avx2,fma"))) void FillRowsAvx2(const cv::Mat& eye, const EyeTensorMaps& maps, float* out) {
    const int width = maps.target.width;
    const int height = maps.target.height;
    const int blocks = width / 16;
    const int row_bytes = eye.cols * maps.pixel_bytes;
    // Taken once: the stores into the rows could alias the maps for all the compiler knows.
    const int* const starts = maps.block_start.data();
    const int* const columns = maps.columns.data();
    const int* const rows = maps.rows.data();
    const std::uint8_t* const shuffles = maps.block_shuffles.data();
    // The first rows are prefetched up front; after that, each row asks for the one kRowsAhead
    // further on in output order.
    for (int y = 0; y < std::min(kRowsAhead, height); ++y) PrefetchRow(eye.ptr<std::uint8_t>(rows[y]), row_bytes);
    for (int y = 0; y < height; ++y) {
        if (y + kRowsAhead < height) PrefetchRow(eye.ptr<std::uint8_t>(rows[y + kRowsAhead]), row_bytes);
        const std::uint8_t* pixels = eye.ptr<std::uint8_t>(rows[y]);
        float* row = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int b = 0; b < blocks; ++b) {
            const int start = starts[b];
            if (start < 0) {
                FillRowScalar(pixels, columns, 16 * b, 16 * b + 16, row);
                continue;
            }
            const std::uint8_t* shuffle = shuffles + 64 * b;
            // Two unaligned 32-byte loads cover start..start+63, which BuildBlocks kept inside the
            // row.
            const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + start));
            const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + start + 32));
            // Each load is shuffled by its own 32 mask bytes. Byte shuffles stay inside 128-bit
            // lanes, so the picked bytes end up split between the low and the high lane.
            const __m256i picked = _mm256_or_si256(
                _mm256_shuffle_epi8(first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle))),
                _mm256_shuffle_epi8(second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle + 32))));
            // Folding the high lane onto the low one with an or yields the 16 picked bytes in
            // output order.
            const __m128i bytes = _mm_or_si128(_mm256_castsi256_si128(picked), _mm256_extracti128_si256(picked, 1));
            // The low eight bytes, and the high eight after a shift by 8, are widened to 32-bit
            // ints and converted to floats.
            const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
            const __m256 high = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)));
            _mm256_storeu_ps(row + 16 * b, DivideBy255(low));
            _mm256_storeu_ps(row + 16 * b + 8, DivideBy255(high));
        }
        if (16 * blocks < width) FillRowScalar(pixels, columns, 16 * blocks, width, row);
    }
}

bool HasAvx2Fma() {
    // Asked of the CPU once; later calls return the cached answer.
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}
#endif

}  // namespace

// The column and row maps depend only on the source size, the target size and the bytes per pixel.
// They are rebuilt only when one of these changes, and are reused for every frame of the same
// camera.
void EyeImageToTensor(const cv::Mat& eye, int width, int height, EyeTensorMaps& maps, float* out) {
    const int pixel_bytes = static_cast<int>(eye.elemSize());
    if (maps.source != eye.size() || maps.target != cv::Size(width, height) || maps.pixel_bytes != pixel_bytes) {
        // The same source index as cv::resize with INTER_NEAREST: floor(i * source / target).
        const double column_step = 1.0 / (static_cast<double>(width) / eye.cols);
        const double row_step = 1.0 / (static_cast<double>(height) / eye.rows);
        maps.columns.resize(static_cast<std::size_t>(width));
        maps.rows.resize(static_cast<std::size_t>(height));
        for (int x = 0; x < width; ++x)
            maps.columns[static_cast<std::size_t>(x)] = std::min(cvFloor(x * column_step), eye.cols - 1) * pixel_bytes;
        for (int y = 0; y < height; ++y)
            maps.rows[static_cast<std::size_t>(y)] = std::min(cvFloor(y * row_step), eye.rows - 1);
        maps.source = eye.size();
        maps.target = cv::Size(width, height);
        maps.pixel_bytes = pixel_bytes;
        BuildBlocks(maps, eye.cols * pixel_bytes);
    }
#if defined(__x86_64__)
    if (HasAvx2Fma()) return FillRowsAvx2(eye, maps, out);
#endif
    for (int y = 0; y < height; ++y)
        FillRowScalar(eye.ptr<std::uint8_t>(maps.rows[static_cast<std::size_t>(y)]), maps.columns.data(), 0, width,
                      out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width));
}

// The copy beside the executable under dependencies/onnxruntime comes first, then the bare library
// name. The executable's copy is left out when its path is unknown.
std::vector<std::filesystem::path> DefaultOrtLibraryCandidates() {
    std::vector<std::filesystem::path> candidates;
    const std::filesystem::path exe = platform::ExecutablePath();
    if (!exe.empty()) candidates.push_back(exe.parent_path() / "dependencies" / "onnxruntime" / kOrtLibraryName);
    candidates.push_back(kOrtLibraryName);
    return candidates;
}

void SwitchOffOrtTelemetry() { platform::SetProcessOnlyEnvironmentVariable("ORT_DISABLE_TELEMETRY", "1"); }

InferenceEngine::InferenceEngine(std::vector<std::filesystem::path> library_candidates)
    : library_candidates_(std::move(library_candidates)) {}

InferenceEngine::~InferenceEngine() { Release(); }

// Copies the message out and releases the status. A null status, which the C API uses for success,
// gives the empty string that callers test for.
std::string InferenceEngine::TakeError(OrtStatus* status) {
    if (!status) return {};
    std::string message = ort_api->GetErrorMessage(status);
    ort_api->ReleaseStatus(status);
    return message;
}

void InferenceEngine::ReleaseInputs() {
    if (ort_api) {
        for (OrtValue* v : inputs_)
            if (v) ort_api->ReleaseValue(v);
        if (memory_info_) ort_api->ReleaseMemoryInfo(memory_info_);
    }
    inputs_[0] = inputs_[1] = nullptr;
    memory_info_ = nullptr;
}

// inputs_[0] marks the work as done, so the buffer and tensors are made once per session, and
// Release clears them. Both tensors wrap memory the engine owns, so writing input_buffer_ and
// eye_value_ before Run is all a frame needs.
bool InferenceEngine::PrepareInputs(std::string& error) {
    if (inputs_[0]) return true;
    const std::size_t pixels = static_cast<std::size_t>(input_width) * static_cast<std::size_t>(input_height);
    // One grey image of input_height x input_width floats, 64-byte aligned and zeroed below.
    input_buffer_.reset(static_cast<float*>(::operator new[](pixels * sizeof(float), std::align_val_t{64})));
    std::fill_n(input_buffer_.get(), pixels, 0.0f);
    error = TakeError(ort_api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_info_));
    const int64_t image_shape[4] = {1, 1, input_height, input_width};
    const int64_t eye_shape[1] = {1};
    if (error.empty())
        error = TakeError(ort_api->CreateTensorWithDataAsOrtValue(memory_info_, input_buffer_.get(),
                                                                  pixels * sizeof(float), image_shape, 4,
                                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[0]));
    if (error.empty())
        error = TakeError(ort_api->CreateTensorWithDataAsOrtValue(memory_info_, &eye_value_, sizeof eye_value_, eye_shape,
                                                                  1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[1]));
    // A failure at any step undoes the others, so the next call starts again from scratch.
    if (!error.empty()) {
        ReleaseInputs();
        return false;
    }
    return true;
}

void InferenceEngine::ReleaseOutputs() {
    for (OrtValue*& v : outputs_) {
        if (v && ort_api) ort_api->ReleaseValue(v);
        v = nullptr;
    }
}

// For each output the runtime made, reads its element type, count and shape. It then wraps a
// zeroed buffer of the same size and shape as a tensor in outputs_, for later runs to fill.
void InferenceEngine::BindOutputs(OrtValue* const* made, std::size_t count) {
    for (std::size_t i = 0; i < count && keep_outputs_; ++i) {
        OrtTensorTypeAndShapeInfo* info = nullptr;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t rank = 0, elements = 0;
        std::vector<int64_t> dims;
        bool described = made[i] && TakeError(ort_api->GetTensorTypeAndShape(made[i], &info)).empty() && info;
        described = described && TakeError(ort_api->GetTensorElementType(info, &type)).empty() &&
                    TakeError(ort_api->GetTensorShapeElementCount(info, &elements)).empty() &&
                    TakeError(ort_api->GetDimensionsCount(info, &rank)).empty();
        if (described) {
            dims.resize(rank);
            described = TakeError(ort_api->GetDimensions(info, dims.data(), rank)).empty();
        }
        if (info) ort_api->ReleaseTensorTypeAndShapeInfo(info);
        // A failed query, a non-float type or zero elements ends the binding for this session.
        keep_outputs_ = described && type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && elements > 0;
        if (!keep_outputs_) break;
        output_buffers_[i].assign(elements, 0.0f);
        keep_outputs_ = TakeError(ort_api->CreateTensorWithDataAsOrtValue(
                                      memory_info_, output_buffers_[i].data(), elements * sizeof(float), dims.data(),
                                      rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &outputs_[i]))
                            .empty();
    }
    // An output we cannot hold (not float, or empty) leaves the runtime making them.
    if (!keep_outputs_) ReleaseOutputs();
}

// Tensors go before the session, and the session before its options and the environment. The
// library closes last, since every release goes through ort_api from that library. The flags
// return to their starting values, so a later LoadModel begins from nothing.
void InferenceEngine::Release() {
    ReleaseInputs();
    ReleaseOutputs();
    keep_outputs_ = true;
    output_checks_[0] = output_checks_[1] = OutputCheck::kUnknown;
    if (ort_api) {
        if (ort_session) ort_api->ReleaseSession(ort_session);
        if (ort_session_options) ort_api->ReleaseSessionOptions(ort_session_options);
        if (ort_env) ort_api->ReleaseEnv(ort_env);
    }
    ort_session = nullptr;
    ort_session_options = nullptr;
    ort_env = nullptr;
    ort_library.Close();
    ort_api = nullptr;
    ort_allocator = nullptr;
    loaded = 0;
    directml_active = 1;
}

// Each step logs and returns false on failure, leaving loaded at 0 so RunEye does nothing;
// model_path is kept even then.
bool InferenceEngine::LoadModel(const std::string& path, std::string& error) {
    Release();
    error.clear();
    model_path = path;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        error = "Model file not found.";
        LogLine("LoadModel failed: " + error + " path=" + path);
        return false;
    }
    if (!LoadOrt(error)) {
        LogLine("LoadOrt failed: " + error);
        return false;
    }
    const std::string bytes = DecryptModel(error);
    // An empty result also fails, even when no error text was set.
    if (!error.empty() || bytes.empty()) {
        LogLine("DecryptModel failed: " + error);
        return false;
    }
    if (!CreateSession(bytes, error)) {
        LogLine("CreateSession failed: " + error);
        return false;
    }
    loaded = 1;
    return true;
}

// After the library opens, the API table comes from OrtGetApiBase, followed by the environment at
// warning level and the default allocator. Any failure sets error and logs a line.
bool InferenceEngine::LoadOrt(std::string& error) {
    auto fail = [&](const std::string& text) {
        error = text;
        LogLine("LoadOrt failed: " + text);
        return false;
    };
    bool opened = false;
    for (const auto& candidate : library_candidates_) {
        std::string refusal;
        if (ort_library.Open(candidate, &refusal)) {
            opened = true;
            break;
        }
        // The program's own copy is the update's now: no other copy stands in for it.
        if (ort_library.refused_for_update()) return fail(refusal);
    }
    if (!opened) return fail(std::string(kOrtLibraryName) + " not found.");
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(ort_library.Symbol("OrtGetApiBase"));
    if (!get_base) return fail("OrtGetApiBase not found.");
    const OrtApiBase* base = get_base();
    int version = 0;
    if (base) {
        // Asks for API versions from 21 downward and keeps the first one the library grants. A
        // library that serves up to 18 returns null for 21 to 19 and then gives 18.
        for (int v = 21; v >= 1 && !ort_api; --v) {
            ort_api = base->GetApi(static_cast<uint32_t>(v));
            if (ort_api) version = v;
        }
    }
    if (!ort_api) {
        const char* runtime = base ? base->GetVersionString() : nullptr;
        return fail(std::string("Failed to get OrtApi (runtime version ") + (runtime ? runtime : "unknown") + ").");
    }
    LogLine("OrtApi resolved with version " + std::to_string(version));
    if (OrtStatus* s = ort_api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "OrluneEyetracking", &ort_env)) {
        ort_env = nullptr;
        return fail(TakeError(s));
    }
    // Queues no usage events even in a process that did not switch them off before it began.
    TakeError(ort_api->DisableTelemetryEvents(ort_env));
    // This allocator frees the input and output names that CreateSession asks for.
    if (OrtStatus* s = ort_api->GetAllocatorWithDefaultOptions(&ort_allocator)) {
        ort_allocator = nullptr;
        return fail(TakeError(s));
    }
    return true;
}

// Reads the whole model file and returns CipherModelBytes of it. An unreadable or empty file sets
// error and returns empty bytes.
std::string InferenceEngine::DecryptModel(std::string& error) {
    std::string bytes;
    const platform::ReadFileResult read = platform::ReadWholeFile(model_path, bytes);
    if (read != platform::ReadFileResult::kOk) error = "Failed to open model file.";
    else if (bytes.empty()) error = "Model file empty.";
    if (read != platform::ReadFileResult::kOk || bytes.empty()) {
        LogLine("DecryptModel failed: " + error + " path=" + model_path);
        return {};
    }
    return CipherModelBytes(std::move(bytes));
}

// A first attempt uses DirectML; after any failure, a second attempt runs on the CPU alone with
// directml_active left at 0.
bool InferenceEngine::CreateSession(const std::string& bytes, std::string& error) {
    if (!CreateSessionWithOptions(bytes, true, error)) {
        LogLine("Retrying session creation without DirectML.");
        directml_active = 0;
        if (!CreateSessionWithOptions(bytes, false, error)) return false;
        LogLine("CPU fallback session creation succeeded.");
    }
    size_t inputs = 0, outputs = 0;
    TakeError(ort_api->SessionGetInputCount(ort_session, &inputs));
    TakeError(ort_api->SessionGetOutputCount(ort_session, &outputs));
    LogLine("CreateSession inputs=" + std::to_string(inputs) + " outputs=" + std::to_string(outputs));
    if (inputs == 0 || outputs == 0) {
        error = "Model has no inputs/outputs.";
        LogLine("CreateSession failed: " + error);
        return false;
    }
    // Copies a name out of the allocator's memory and frees it there; a failed query gives the
    // empty string.
    auto take_name = [this](bool input, size_t index) {
        char* name = nullptr;
        OrtStatus* s = input ? ort_api->SessionGetInputName(ort_session, index, ort_allocator, &name)
                             : ort_api->SessionGetOutputName(ort_session, index, ort_allocator, &name);
        TakeError(s);
        std::string out = name ? name : "";
        if (name) TakeError(ort_api->AllocatorFree(ort_allocator, name));
        return out;
    };
    input_name = take_name(true, 0);
    // The second input, when present and named, is the eye-index tensor fed from eye_value_.
    if (inputs >= 2) {
        eye_input_name = take_name(true, 1);
        has_eye_input = eye_input_name.empty() ? 0 : 1;
    } else {
        eye_input_name.clear();
        has_eye_input = 0;
    }
    position_output_name = take_name(false, 0);
    // Empty output names fall back to fixed ones. The flag output is only read when the model has
    // a second output.
    if (position_output_name.empty()) position_output_name = "position";
    if (outputs >= 2) {
        flag_output_name = take_name(false, 1);
        if (flag_output_name.empty()) flag_output_name = "flag_prob";
        has_flag_output = 1;
    } else {
        flag_output_name = "flag_prob";
        has_flag_output = 0;
    }

    OrtTypeInfo* type_info = nullptr;
    // Reads the first input's shape as NCHW when it has at least four dimensions; otherwise
    // input_width and input_height keep what they held.
    if (!TakeError(ort_api->SessionGetInputTypeInfo(ort_session, 0, &type_info)).empty()) type_info = nullptr;
    if (type_info) {
        const OrtTensorTypeAndShapeInfo* tensor = nullptr;
        size_t count = 0;
        if (TakeError(ort_api->CastTypeInfoToTensorInfo(type_info, &tensor)).empty() && tensor &&
            TakeError(ort_api->GetDimensionsCount(tensor, &count)).empty() && count >= 4) {
            std::vector<int64_t> dims(count);
            if (TakeError(ort_api->GetDimensions(tensor, dims.data(), count)).empty()) {
                input_channels = static_cast<std::int32_t>(dims[1]);
                input_height = static_cast<std::int32_t>(dims[2]);
                input_width = static_cast<std::int32_t>(dims[3]);
                // Dynamic sizes come back as negative numbers, so a shape of 1 x 1 x -1 x -1
                // becomes a 256 x 256 input.
                if (input_height < 1) input_height = 256;
                if (input_width < 1) input_width = 256;
                if (input_channels < 1) input_channels = 1;
                LogLine("Input shape NCHW: 1x" + std::to_string(input_channels) + "x" + std::to_string(input_height) +
                        "x" + std::to_string(input_width));
            }
        }
        ort_api->ReleaseTypeInfo(type_info);
    }
    // RunEye accepts only input_channels == 1, so a model that declares three channels loads here
    // but has every frame refused there.
    if (input_channels < 1) input_channels = 1;
    return true;
}

// Builds fresh options on each call and releases them on every failure, so the CPU retry does not
// inherit the DirectML provider.
bool InferenceEngine::CreateSessionWithOptions(const std::string& bytes, bool want_directml, std::string& error) {
    if (OrtStatus* s = ort_api->CreateSessionOptions(&ort_session_options)) {
        ort_session_options = nullptr;
        error = TakeError(s);
        LogLine("CreateSession failed: " + error);
        return false;
    }
    // Asks the runtime not to restrict the model to released opsets.
    TakeError(ort_api->AddSessionConfigEntry(ort_session_options, "session.allow_released_opsets_only", "0"));
    auto release_options = [this] {
        ort_api->ReleaseSessionOptions(ort_session_options);
        ort_session_options = nullptr;
    };
    directml_active = 0;
    if (want_directml) {
        std::string lookup_error;
        auto append = reinterpret_cast<DirectMLAppender>(
            ort_library.Symbol("OrtSessionOptionsAppendExecutionProvider_DML", &lookup_error));
        // The provider's entry point is looked up in the library by name and appended for device
        // 0. When the lookup fails, the session runs on the CPU.
        if (append) {
            OrtStatus* status = nullptr;
            bool fault = false;
            SehGuard(&fault, [&] { status = append(ort_session_options, 0); });
            // A fault inside the append releases the options and fails this attempt.
            if (fault) {
                LogLine("SEH during DirectML provider append.");
                release_options();
                error = "SEH during DirectML provider append.";
                return false;
            }
            if (!status) {
                directml_active = 1;
                LogLine("DirectML enabled.");
            } else {
                // A provider that refuses leaves the options usable, and the session is created on
                // the CPU with DirectML still off.
                LogLine("DirectML init failed: " + TakeError(status));
            }
        } else {
            // DirectML is a Windows provider; the Linux builds of ONNX Runtime never carry it.
            LogLine(std::string("DirectML provider not found in ") + kOrtLibraryName + "; using CPU. (dlsym: " +
                    lookup_error + ")");
        }
    } else {
        LogLine("DirectML disabled (force CPU).");
    }
    TakeError(ort_api->SetIntraOpNumThreads(ort_session_options, 1));
    TakeError(ort_api->SetInterOpNumThreads(ort_session_options, 1));

    OrtStatus* status = nullptr;
    bool fault = false;
    // The session is built from the bytes in memory. SehGuard reports a fault through fault, and
    // then any session that was made is released.
    SehGuard(&fault, [&] {
        status = ort_api->CreateSessionFromArray(ort_env, bytes.data(), bytes.size(), ort_session_options, &ort_session);
    });
    if (fault) {
        if (ort_session) ort_api->ReleaseSession(ort_session);
        ort_session = nullptr;
        LogLine("SEH during CreateSessionFromArray.");
        release_options();
        error = "SEH during CreateSessionFromArray.";
        return false;
    }
    if (status) {
        ort_session = nullptr;
        error = TakeError(status);
        LogLine("CreateSession failed: " + error);
        release_options();
        return false;
    }
    return true;
}

void InferenceEngine::RunEyeLog(const std::string& text) {
    if (runeye_log_count >= 5) return;
    ++runeye_log_count;
    LogLine(text);
}

// Returns a default EyeResult when no model is loaded, the image is empty, or it is not one or two
// channels of 8 bits. With two channels, only each pixel's first byte is used.
EyeResult InferenceEngine::RunEye(const cv::Mat& image, int eye_index) {
    EyeResult result;
    if (!loaded || !ort_api || !ort_session) return result;
    if (image.empty() || image.channels() > 2 || image.depth() != CV_8U) {
        RunEyeLog("RunEye aborted: invalid input (empty or not grayscale)");
        return result;
    }
    if (input_channels != 1) {
        RunEyeLog("RunEye aborted: unsupported input_channels=" + std::to_string(input_channels));
        return result;
    }
    std::string tensor_error;
    if (!PrepareInputs(tensor_error)) {
        RunEyeLog("RunEye OrtApi::Run failed: " + tensor_error);
        return result;
    }
    // Straight into the tensor's buffer; a view into the camera frame needs no copy first.
    EyeImageToTensor(image, input_width, input_height, maps_, input_buffer_.get());
    // Any non-zero eye index counts as 1, and the value is only sent when the model has the eye
    // input.
    eye_value_ = eye_index != 0 ? 1.0f : 0.0f;

    // Holds the bound buffers once BindOutputs has run; otherwise nulls, which ask the runtime to
    // allocate.
    OrtValue* outputs[2] = {outputs_[0], outputs_[1]};
    const char* input_names[2] = {input_name.c_str(), eye_input_name.c_str()};
    const char* output_names[2] = {position_output_name.c_str(), flag_output_name.c_str()};
    const size_t input_count = has_eye_input ? 2 : 1;
    const size_t output_count = has_flag_output ? 2 : 1;
    OrtStatus* status = nullptr;
    bool fault = false;
    auto run = [&] {
        SehGuard(&fault, [&] {
            status =
                ort_api->Run(ort_session, nullptr, input_names, inputs_, input_count, output_names, output_count, outputs);
        });
    };
    run();
    // Only a failure with bound outputs is retried, once, with runtime-made outputs. keep_outputs_
    // stays false afterwards, so later frames of this session never rebind.
    if (!fault && status && outputs_[0]) {
        // The kept outputs may not fit this frame's: the runtime makes them from now on.
        ort_api->ReleaseStatus(status);
        ReleaseOutputs();
        keep_outputs_ = false;
        outputs[0] = outputs[1] = nullptr;
        run();
    }
    const bool ran = !fault && !status;
    if (fault) {
        RunEyeLog("RunEye SEH exception during OrtApi::Run.");
    } else if (status) {
        RunEyeLog("RunEye OrtApi::Run failed: " + TakeError(status));
    } else {
        // Only a float output with enough elements is read: the model comes from a file. Its
        // type and size cannot change within a session (the input's shape is fixed), so they
        // are asked at the first run only: each question allocates inside the runtime.
        auto floats = [this](OrtValue* value, size_t needed, OutputCheck& check) -> const float* {
            if (!value) return nullptr;
            // output_checks_ caches the answer for each output, and Release resets it to kUnknown
            // for the next model.
            if (check == OutputCheck::kUnknown) {
                OrtTensorTypeAndShapeInfo* info = nullptr;
                if (!TakeError(ort_api->GetTensorTypeAndShape(value, &info)).empty() || !info) return nullptr;
                ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
                size_t count = 0;
                const bool described = TakeError(ort_api->GetTensorElementType(info, &type)).empty() &&
                                       TakeError(ort_api->GetTensorShapeElementCount(info, &count)).empty();
                ort_api->ReleaseTensorTypeAndShapeInfo(info);
                if (!described) return nullptr;
                check = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && count >= needed ? OutputCheck::kUsable
                                                                                       : OutputCheck::kUnusable;
            }
            if (check != OutputCheck::kUsable) return nullptr;
            void* data = nullptr;
            if (!TakeError(ort_api->GetTensorMutableData(value, &data)).empty()) return nullptr;
            return static_cast<const float*>(data);
        };
        // Position needs at least two floats; an unusable output leaves x and y at their defaults.
        if (const float* position = floats(outputs[0], 2, output_checks_[0])) {
            result.x = position[0];
            result.y = position[1];
        }
        // Without a flag output, probability keeps its default; with an unusable one, it is 0.
        if (has_flag_output) {
            const float* flag = floats(outputs[1], 1, output_checks_[1]);
            result.probability = flag ? flag[0] : 0.0f;
        }
        // A NaN or infinity in any value drops the whole result, not just that value.
        if (!std::isfinite(result.x) || !std::isfinite(result.y) || !std::isfinite(result.probability)) {
            RunEyeLog("RunEye output not finite: the frame is dropped.");
            result = EyeResult{};
            result.valid = false;
        }
    }
    // After the first good run that used runtime-made outputs, their shapes are copied into
    // buffers the engine owns, which later runs fill.
    if (ran && keep_outputs_ && !outputs_[0]) BindOutputs(outputs, output_count);
    // Runtime-made outputs are freed on each run. Bound ones, where outputs[i] equals outputs_[i],
    // stay for the next frame.
    for (int i = 0; i < 2; ++i)
        if (outputs[i] && outputs[i] != outputs_[i]) ort_api->ReleaseValue(outputs[i]);
    return result;
}

}  // namespace eyetracking
