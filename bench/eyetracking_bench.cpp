// One full runtime pass (camera read, two model runs, sample with its deep copies, shared
// memory) with a camera that serves a prepared frame at once and the real ONNX Runtime:
// frames per second, mean, p50 and p99 of a pass, and our own share of it (everything but
// the model's Run). Also the cost of one config change, which reloads the model.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "core/run_state.h"
#include "eyetracking/model_cipher.h"
#include "eyetracking/runtime.h"
#include "tests/support/fake_capture.h"
#include "tests/support/onnx_model_writer.h"
#include "tests/support/temp_dir.h"

#include "bench/allocation_counter.h"

namespace {

using namespace eyetracking;
using Clock = std::chrono::steady_clock;

const char* kFrustum = R"({"LeftProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]},
 "RightProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]}})";

// A working directory with the model and the frustum file, and a runtime built on it.
struct Bench {
    explicit Bench(const std::string& model) : chdir(dir.path()) {
        testsupport::WriteText("model.model", CipherModelBytes(model));
        testsupport::WriteText("eyetracking/GazeEnroll/recorded_data/frustum_data.json", kFrustum);
        testsupport::AddVideoDevice(dir.path() / "sys", 0, "Ocivex Eye Camera");
        frame = testsupport::MovingGreyFrame(0);
        script->frame = [this](long n) {
            frame.at<uchar>(399, 10) = static_cast<uchar>(n);  // never a frozen picture
            return frame;
        };
        state.et_require_steamvr_presence = false;
        state.et_enabled = true;
        state.model_path = "model.model";
        environment.state = &state;
        environment.make_capture = [this] { return std::make_unique<testsupport::FakeCapture>(script); };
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
        platform::RemoveSharedMemory(environment.memmap_name);
    }

    // The mean time of one bare Run of the loaded model on a prepared input (microseconds).
    double BareRunMicroseconds(int runs) {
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
        const auto start = Clock::now();
        for (int i = 0; i < runs; ++i) {
            OrtValue* outputs[2] = {};
            check(api->Run(e.ort_session, nullptr, in_names, inputs, 2, out_names, 2, outputs));
            for (OrtValue* v : outputs)
                if (v) api->ReleaseValue(v);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
        for (OrtValue* v : inputs) api->ReleaseValue(v);
        api->ReleaseMemoryInfo(memory);
        return us;
    }

    testsupport::TempDir dir;
    testsupport::ScopedChdir chdir;
    EyeTrackingRuntimeControl control;
    UI_Run_State state;
    cv::Mat frame;
    std::shared_ptr<testsupport::FakeCameraScript> script = std::make_shared<testsupport::FakeCameraScript>();
    RuntimeEnvironment environment;
    std::unique_ptr<RuntimeLoop> loop;
};

void RuntimePass(benchmark::State& state, const std::string& model) {
    Bench bench(model);
    for (int i = 0; i < 200; ++i) bench.loop->Pass();  // warm up past the first reload
    std::vector<double> passes;
    passes.reserve(100000);
    const long allocations_before = AllocationCount();
    for (auto _ : state) {
        const auto start = Clock::now();
        bench.loop->Pass();
        passes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double allocs_per_pass = static_cast<double>(AllocationCount() - allocations_before) / passes.size();
    const long run_allocations_before = AllocationCount();
    const double bare_run = bench.BareRunMicroseconds(500);
    const double allocs_per_run = static_cast<double>(AllocationCount() - run_allocations_before) / 500;
    std::sort(passes.begin(), passes.end());
    double sum = 0;
    for (double p : passes) sum += p;
    const double mean = sum / passes.size();
    state.counters["fps"] = 1e6 / mean;
    state.counters["mean_us"] = mean;
    state.counters["p50_us"] = passes[passes.size() / 2];
    state.counters["p99_us"] = passes[passes.size() * 99 / 100];
    state.counters["model_run_us"] = bare_run;
    state.counters["ours_us"] = mean - 2 * bare_run;
    state.counters["allocs_per_pass"] = allocs_per_pass;
    state.counters["allocs_ours"] = allocs_per_pass - 2 * allocs_per_run;
}

void BM_RuntimePassProbe(benchmark::State& state) { RuntimePass(state, onnxtest::ProbeModel()); }
void BM_RuntimePassConv(benchmark::State& state) { RuntimePass(state, onnxtest::ConvModel()); }
BENCHMARK(BM_RuntimePassProbe)->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimePassConv)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A config change: the whole ApplyConfig, with the library, environment and session reloaded.
void BM_ConfigChange(benchmark::State& state) {
    Bench bench(onnxtest::ConvModel());
    for (auto _ : state) bench.loop->ApplyConfig();
}
BENCHMARK(BM_ConfigChange)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
