// A process that runs the eye model as the program does, for a test to watch what the
// library leaves behind:
//   inference_child                    switches the library's telemetry off first, as the
//                                      program's start does
//   inference_child --telemetry-left-on leaves that out, so the test sees the library's files
// Writes a small model into the working directory, runs it once and prints the result.
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

#include "eyetracking/inference.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/onnx_model_writer.h"

// The library's own threads, as in the tests' process (sanitizer_suppressions.cpp).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libonnxruntime.so\nrace:ld-linux-x86-64.so.2\n";
}

int main(int argc, char** argv) {
    const bool switch_off = !(argc >= 2 && std::string(argv[1]) == "--telemetry-left-on");
    if (switch_off) eyetracking::SwitchOffOrtTelemetry();
    ettest::WriteModelFile("probe.model", onnxtest::ProbeModel());
    eyetracking::InferenceEngine engine;
    std::string error;
    if (!engine.LoadModel("probe.model", error)) {
        std::printf("load failed: %s\n", error.c_str());
        return 1;
    }
    const eyetracking::EyeResult result = engine.RunEye(cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)), 1);
    std::printf("x=%g y=%g valid=%d\n", result.x, result.y, result.valid ? 1 : 0);
    return result.valid ? 0 : 1;
}
