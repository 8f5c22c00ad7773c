// Plants one data race of our own, for the tests that show the race detector still reports it
// under the suite's suppression lists: `planted_race glib-callback` or `planted_race
// bound-output ONNX_RUNTIME_LIBRARY`. Ends with 0 when the detector stayed silent.
#include <dlfcn.h>
#include <glib.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/onnx_model_writer.h"
#include "tests/support/wait.h"

namespace {

// Relaxed, so that seeing it orders nothing: the read after it races with the write before it.
std::atomic<bool> written{false};

// A plain int written in a GLib idle callback of ours on the loop's thread and read by the
// main thread, as the program's posted jobs, tray callbacks and boxes run under GLib's loop.
int glib_callback_value = 0;

gboolean WriteInGLibCallback(gpointer) {
    glib_callback_value = 1;
    written.store(true, std::memory_order_relaxed);
    return G_SOURCE_REMOVE;
}

int PlantRaceInGLibCallback() {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, WriteInGLibCallback, nullptr, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    std::thread loop_thread([loop] { g_main_loop_run(loop); });
    const bool seen = testsupport::WaitFor([] { return written.load(std::memory_order_relaxed); });
    const int value = glib_callback_value;
    g_main_loop_quit(loop);
    loop_thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    std::printf("glib callback wrote %d\n", value);
    return seen ? 0 : 2;
}

// An output bound over our buffer, as the engine binds its outputs: ONNX Runtime writes it
// during Run on one thread while the main thread reads it.
int PlantRaceOnBoundOutput(const char* library_path) {
    void* library = ::dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    using GetApiBase = const OrtApiBase* (*)();
    const auto get_base = library ? reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase")) : nullptr;
    const OrtApi* api = get_base ? get_base()->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) return 3;
    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
    constexpr std::int64_t kSize = 1024;
    using namespace onnxtest;
    Graph graph;
    graph.inputs.push_back(ValueInfo("in", kFloat, {{1, ""}, {kSize, ""}}));
    graph.nodes.push_back(Node("Identity", {"in"}, {"out"}));
    graph.outputs.push_back(ValueInfo("out", kFloat, {{1, ""}, {kSize, ""}}));
    const std::string model = Model(graph);
    std::vector<float> input(kSize, 1.0f), output(kSize, 0.0f);
    const std::int64_t shape[2] = {1, kSize};
    OrtValue* values[2] = {nullptr, nullptr};
    const bool made = !api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "planted-race", &env) &&
                      !api->CreateSessionOptions(&options) && !api->SetIntraOpNumThreads(options, 1) &&
                      !api->CreateSessionFromArray(env, model.data(), model.size(), options, &session) &&
                      !api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory) &&
                      !api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float), shape,
                                                           2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[0]) &&
                      !api->CreateTensorWithDataAsOrtValue(memory, output.data(), output.size() * sizeof(float),
                                                           shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &values[1]);
    if (!made) return 4;  // the statuses are left to the process's end
    bool ran = false;
    std::thread runner([&] {
        const char* input_names[1] = {"in"};
        const char* output_names[1] = {"out"};
        OrtStatus* status = api->Run(session, nullptr, input_names, &values[0], 1, output_names, 1, &values[1]);
        ran = status == nullptr;
        if (status) api->ReleaseStatus(status);
        written.store(true, std::memory_order_relaxed);
    });
    const bool seen = testsupport::WaitFor([] { return written.load(std::memory_order_relaxed); });
    const float value = output[kSize / 2];
    runner.join();
    std::printf("bound output holds %g\n", static_cast<double>(value));
    for (OrtValue* v : values) api->ReleaseValue(v);
    api->ReleaseMemoryInfo(memory);
    api->ReleaseSession(session);
    api->ReleaseSessionOptions(options);
    api->ReleaseEnv(env);
    return seen && ran ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "glib-callback") == 0) return PlantRaceInGLibCallback();
    if (argc >= 3 && std::strcmp(argv[1], "bound-output") == 0) return PlantRaceOnBoundOutput(argv[2]);
    std::fprintf(stderr, "usage: planted_race glib-callback | bound-output ONNX_RUNTIME_LIBRARY\n");
    return 1;
}
