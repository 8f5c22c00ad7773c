// One full runtime pass (camera read with the capture's frame conversion, two model runs, the
// sample, shared memory, the VRCFaceTracking and VRChat outputs) with a camera that serves a
// frame at once and the real ONNX Runtime: frames per second, mean, p50 and p99 of a pass, our
// own share of it (everything but the model's Run) pass by pass, its p50 and p99, and the heap
// allocations per pass (malloc included), all of them and those outside the model's Run; and
// a bare Run's p50 and p99, the machine's own noise. Also the cost of one config change, which
// reloads the model.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <opencv2/imgproc.hpp>

#include "core/run_state.h"
#include "eyetracking/inference.h"
#include "eyetracking/model_cipher.h"
#include "eyetracking/runtime.h"
#include "eyetracking/vrcft_publisher.h"
#include "eyetracking/vrchat_publisher.h"
#include "tests/support/fake_capture.h"
#include "tests/support/onnx_model_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_receiver.h"

#include "bench/allocation_counter.h"

namespace {

using namespace eyetracking;
using Clock = std::chrono::steady_clock;

// Before benchmark_main's first line, as the program's start does.
const bool ort_telemetry_off = (SwitchOffOrtTelemetry(), true);

// This thread's processor time in microseconds: on a shared, loaded machine the wall clock
// also counts the time others had the core.
double ThreadMicroseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The model's Run as the pass calls it, its processor and wall time added up, so that each
// pass's own share (the pass less its two Runs) has a distribution of its own.
const OrtApi* real_api = nullptr;
OrtApi timed_api;
double run_cpu_us = 0, run_wall_us = 0;
long run_allocations = 0;
bool recording_sites = false;  // where the pass allocates outside the Runs

OrtStatus* TimedRun(OrtSession* session, const OrtRunOptions* options, const char* const* input_names,
                    const OrtValue* const* inputs, size_t input_len, const char* const* output_names,
                    size_t output_names_len, OrtValue** outputs) noexcept {
    const double cpu_start = ThreadMicroseconds();
    const auto wall_start = Clock::now();
    const long allocations_start = AllocationCount();
    RecordAllocationSites(false);
    OrtStatus* status =
        real_api->Run(session, options, input_names, inputs, input_len, output_names, output_names_len, outputs);
    RecordAllocationSites(recording_sites);
    run_allocations += AllocationCount() - allocations_start;
    run_wall_us += std::chrono::duration<double, std::micro>(Clock::now() - wall_start).count();
    run_cpu_us += ThreadMicroseconds() - cpu_start;
    return status;
}

// The engine calls its Run through the table given here from now on.
void TimeRuns(InferenceEngine& engine) {
    real_api = engine.ort_api;
    timed_api = *real_api;
    timed_api.Run = &TimedRun;
    engine.ort_api = &timed_api;
}

double Percentile(const std::vector<double>& sorted, int percent) {
    return sorted[sorted.size() * static_cast<std::size_t>(percent) / 100];
}

const char* kFrustum = R"({"LeftProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]},
 "RightProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]}})";

// What OpenCV's V4L2 capture does with a camera that sends YUYV: a raw frame in the driver's
// buffer, converted to colour on retrieve unless CAP_PROP_CONVERT_RGB is off. The grey picture
// changes every frame (never frozen).
class YuyvCamera : public CaptureDevice {
public:
    explicit YuyvCamera(int fourcc) : fourcc_(fourcc) {
        const cv::Mat grey = testsupport::MovingGreyFrame(0);
        raw_.create(grey.rows, grey.cols, CV_8UC2);
        cv::Mat planes[2] = {grey, cv::Mat(grey.size(), CV_8UC1, cv::Scalar(128))};
        cv::merge(planes, 2, raw_);
    }
    bool open(int, int) override { return open_ = true; }
    bool isOpened() const override { return open_; }
    bool set(int property, double value) override {
        if (property == cv::CAP_PROP_CONVERT_RGB) convert_ = value != 0;
        return true;
    }
    double get(int property) const override {
        if (property == cv::CAP_PROP_FRAME_WIDTH) return raw_.cols;
        if (property == cv::CAP_PROP_FRAME_HEIGHT) return raw_.rows;
        if (property == cv::CAP_PROP_FOURCC) return fourcc_;
        return property == cv::CAP_PROP_BUFFERSIZE ? 1 : 0;
    }
    bool grab() override {
        raw_.at<cv::Vec2b>(399, 10)[0] = static_cast<uchar>(++n_);
        return open_;
    }
    bool retrieve(cv::Mat& image, int) override {
        if (!convert_) {
            image = raw_;
            return true;
        }
        cv::cvtColor(raw_, colour_, cv::COLOR_YUV2BGR_YUYV);
        image = colour_;
        return true;
    }
    bool read(cv::Mat& image) override { return grab() && retrieve(image, 0); }
    void release() override { open_ = false; }

private:
    int fourcc_;
    bool open_ = false, convert_ = true;
    long n_ = 0;
    cv::Mat raw_, colour_;
};

constexpr int kYuyv = 'Y' | 'U' << 8 | 'Y' << 16 | 'V' << 24;
constexpr int kMjpg = 'M' | 'J' << 8 | 'P' << 16 | 'G' << 24;  // a format the capture always converts

// A working directory with the model and the frustum file, and a runtime built on it.
struct Bench {
    explicit Bench(const std::string& model, int fourcc = kYuyv) : chdir(dir.path()) {
        testsupport::WriteText("model.model", CipherModelBytes(model));
        testsupport::WriteText("eyetracking/GazeEnroll/recorded_data/frustum_data.json", kFrustum);
        testsupport::AddVideoDevice(dir.path() / "sys", 0, "Ocivex Eye Camera");
        state.et_require_steamvr_presence = false;
        state.et_enabled = true;
        state.model_path = "model.model";
        state.et_publish_vrcft = true;
        state.et_publish_vrchat = true;
        state.et_osc_ip = "127.0.0.1";
        // A peer that is there but never reads: every datagram is delivered or dropped at a full
        // queue alike. With nobody on the port, the kernel's rate-limited ICMP answer would cost
        // only some of the back-to-back passes, a spread that no camera-paced pass sees.
        state.et_osc_port = osc_peer.port();
        environment.state = &state;
        environment.make_capture = [fourcc] { return std::make_unique<YuyvCamera>(fourcc); };
        const std::string unique = std::to_string(::getpid());
        environment.make_outputs = [unique] {
            RuntimeOutputs outputs;
            auto vrcft = std::make_unique<VRCFTPublisher>();
            vrcft->local_name = "OrluneBench.vrcft." + unique;
            vrcft->global_name = "OrluneBench.vrcft-global." + unique;
            outputs.vrcft = std::move(vrcft);
            outputs.vrchat = std::make_unique<VRChatPublisher>();
            return outputs;
        };
        environment.sysfs_root = dir.path() / "sys";
        environment.memmap_name = "OrluneBench." + std::to_string(::getpid());
        environment.timings.camera.settle = std::chrono::milliseconds(0);
        AppliedConfig = BuildConfig(state);
        config_changed = 0;
        loop = std::make_unique<RuntimeLoop>(control, environment);
        loop->Start();
    }
    ~Bench() {
        loop.reset();
        const std::string unique = std::to_string(::getpid());
        for (const std::string& name : {environment.memmap_name, "OrluneBench.vrcft." + unique,
                                        "OrluneBench.vrcft-global." + unique})
            platform::RemoveSharedMemory(name);
    }

    // The processor time of one bare Run of the loaded model on a prepared input, sorted
    // (microseconds): with the same input each time and warm caches, its spread is the
    // machine's own noise, against which a pass's p99 is read.
    std::vector<double> BareRunMicroseconds(int runs) {
        InferenceEngine& e = *loop->engine;
        const OrtApi* api = e.ort_api;
        std::vector<float> image(static_cast<std::size_t>(e.input_width * e.input_height), 0.5f);
        float eye = 1.0f;
        auto check = [api](OrtStatus* s) {
            if (s) {
                api->ReleaseStatus(s);
                std::abort();  // a benchmark on a broken set-up measures nothing
            }
        };
        OrtMemoryInfo* memory = nullptr;
        check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
        const int64_t shape[4] = {1, 1, e.input_height, e.input_width};
        const int64_t eye_shape[1] = {1};
        OrtValue* inputs[2] = {};
        check(api->CreateTensorWithDataAsOrtValue(memory, image.data(), image.size() * 4, shape, 4,
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
        check(api->CreateTensorWithDataAsOrtValue(memory, &eye, 4, eye_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                  &inputs[1]));
        const char* in_names[2] = {e.input_name.c_str(), e.eye_input_name.c_str()};
        const char* out_names[2] = {e.position_output_name.c_str(), e.flag_output_name.c_str()};
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            OrtValue* outputs[2] = {};
            const double start = ThreadMicroseconds();
            check(api->Run(e.ort_session, nullptr, in_names, inputs, 2, out_names, 2, outputs));
            times.push_back(ThreadMicroseconds() - start);
            for (OrtValue* v : outputs)
                if (v) api->ReleaseValue(v);
        }
        for (OrtValue* v : inputs) api->ReleaseValue(v);
        api->ReleaseMemoryInfo(memory);
        std::sort(times.begin(), times.end());
        return times;
    }

    testsupport::TempDir dir;
    testsupport::ScopedChdir chdir;
    testsupport::UdpReceiver osc_peer;
    EyeTrackingRuntimeControl control;
    UI_Run_State state;
    RuntimeEnvironment environment;
    std::unique_ptr<RuntimeLoop> loop;
};

void RuntimePass(benchmark::State& state, const char* name, const std::string& model, int fourcc = kYuyv) {
    Bench bench(model, fourcc);
    for (int i = 0; i < 200; ++i) bench.loop->Pass();  // warm up past the first reload
    TimeRuns(*bench.loop->engine);
    std::vector<double> passes, pass_cpu, ours_cpu, ours_wall;
    for (auto* v : {&passes, &pass_cpu, &ours_cpu, &ours_wall}) v->reserve(100000);
    run_allocations = 0;
    recording_sites = true;
    RecordAllocationSites(true);  // its first call allocates
    const long allocations_before = AllocationCount();
    for (auto _ : state) {
        run_cpu_us = run_wall_us = 0;
        const auto start = Clock::now();
        const double cpu_start = ThreadMicroseconds();
        bench.loop->Pass();
        pass_cpu.push_back(ThreadMicroseconds() - cpu_start);
        passes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ours_cpu.push_back(pass_cpu.back() - run_cpu_us);
        ours_wall.push_back(passes.back() - run_wall_us);
    }
    RecordAllocationSites(recording_sites = false);
    const long allocations = AllocationCount() - allocations_before, in_runs = run_allocations;
    if (allocations > in_runs) {
        std::fprintf(stderr, "%s: allocations outside the model's Run:\n", name);
        PrintAllocationSites(stderr);
    }
    const std::vector<double> bare_runs = bench.BareRunMicroseconds(1000);
    double sum = 0;
    for (double p : passes) sum += p;
    const double mean = sum / passes.size();
    for (auto* v : {&passes, &pass_cpu, &ours_cpu, &ours_wall}) std::sort(v->begin(), v->end());
    state.counters["fps"] = 1e6 / mean;
    state.counters["mean_us"] = mean;
    state.counters["p50_us"] = Percentile(passes, 50);
    state.counters["p99_us"] = Percentile(passes, 99);
    state.counters["p50_cpu_us"] = Percentile(pass_cpu, 50);
    state.counters["p99_cpu_us"] = Percentile(pass_cpu, 99);
    state.counters["model_run_us"] = Percentile(bare_runs, 50);
    state.counters["model_run_p99_us"] = Percentile(bare_runs, 99);
    // Each pass's own share, its two Runs taken out pass by pass: processor time (what our code
    // costs) and wall time (what also counts the waits for the core on a loaded machine).
    state.counters["ours_p50_cpu_us"] = Percentile(ours_cpu, 50);
    state.counters["ours_p99_cpu_us"] = Percentile(ours_cpu, 99);
    state.counters["ours_p50_us"] = Percentile(ours_wall, 50);
    state.counters["ours_p99_us"] = Percentile(ours_wall, 99);
    const double count = static_cast<double>(passes.size());
    state.counters["allocs_per_pass"] = static_cast<double>(allocations) / count;
    state.counters["allocs_outside_run"] = static_cast<double>(allocations - in_runs) / count;
}

void BM_RuntimePassProbe(benchmark::State& state) { RuntimePass(state, __func__, onnxtest::ProbeModel()); }
void BM_RuntimePassConv(benchmark::State& state) { RuntimePass(state, __func__, onnxtest::ConvModel()); }
// The same pass with a camera whose frames the capture converts to colour (our side then keeps
// one channel of them).
void BM_RuntimePassProbeConverted(benchmark::State& state) { RuntimePass(state, __func__, onnxtest::ProbeModel(), kMjpg); }
BENCHMARK(BM_RuntimePassProbe)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimePassProbeConverted)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimePassConv)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The eye image's fill alone, one half of the bench camera's raw frame into a 256x256 tensor,
// with warm caches (arg 0) and after writing over 4 MiB as a large model's run does (arg 1):
// how much of a pass's p50 and p99 is the wait for memory, whatever the code around it does.
void BM_EyeImageFill(benchmark::State& state) {
    const bool cold = state.range(0) != 0;
    cv::Mat raw(400, 800, CV_8UC2, cv::Scalar(100, 128));
    const cv::Mat half = raw.colRange(0, raw.cols / 2);
    std::vector<float> tensor(256 * 256);
    std::vector<char> other(std::size_t{4} << 20);
    EyeTensorMaps maps;
    EyeImageToTensor(half, 256, 256, maps, tensor.data());
    std::vector<double> fills;
    fills.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            std::memset(other.data(), static_cast<int>(fills.size()), other.size());
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        const double start = ThreadMicroseconds();
        EyeImageToTensor(half, 256, 256, maps, tensor.data());
        fills.push_back(ThreadMicroseconds() - start);
        benchmark::DoNotOptimize(tensor.data());
    }
    std::sort(fills.begin(), fills.end());
    state.counters["p50_cpu_us"] = Percentile(fills, 50);
    state.counters["p99_cpu_us"] = Percentile(fills, 99);
}
BENCHMARK(BM_EyeImageFill)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A config change: the whole ApplyConfig, with the library, environment and session reloaded.
void BM_ConfigChange(benchmark::State& state) {
    Bench bench(onnxtest::ConvModel());
    for (auto _ : state) bench.loop->ApplyConfig();
}
BENCHMARK(BM_ConfigChange)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
