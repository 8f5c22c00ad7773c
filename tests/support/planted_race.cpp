// Plants one fault of our own, for the tests that show the sanitizers still report it under the
// suites' suppression lists (the mode names the plant, see main). Ends with 0 when the
// sanitizer stayed silent.
#include <dlfcn.h>
#include <glib.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdio>
#include <mutex>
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

// Runs callback once as an idle source of a GLib loop on a thread of its own; once the callback
// has set written, runs seen on this thread before the loop's thread is joined (which would
// order the two). False when written was not set.
template <class Seen>
bool RunInGLibLoop(GSourceFunc callback, Seen seen_action) {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, callback, nullptr, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    std::thread loop_thread([loop] { g_main_loop_run(loop); });
    const bool seen = testsupport::WaitFor([] { return written.load(std::memory_order_relaxed); });
    if (seen) seen_action();
    g_main_loop_quit(loop);
    loop_thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    return seen;
}

int PlantRaceInGLibCallback() {
    int value = 0;
    const bool seen = RunInGLibLoop(WriteInGLibCallback, [&] { value = glib_callback_value; });
    std::printf("glib callback wrote %d\n", value);
    return seen ? 0 : 2;
}

// Two locks of ours taken in one order on the main thread and in the other in a GLib callback
// of ours, one after the other so that nothing hangs: the lock order alone is the fault.
std::mutex first_lock;
std::mutex second_lock;

void LockFirstThenSecond() {
    std::lock_guard first(first_lock);
    std::lock_guard second(second_lock);
}

gboolean LockSecondThenFirstInGLibCallback(gpointer) {
    {
        std::lock_guard second(second_lock);
        std::lock_guard first(first_lock);
    }
    written.store(true, std::memory_order_relaxed);
    return G_SOURCE_REMOVE;
}

int PlantLockOrderInversionInGLibCallback() {
    LockFirstThenSecond();
    return RunInGLibLoop(LockSecondThenFirstInGLibCallback, [] {}) ? 0 : 2;
}

// A plain int written by a thread of ours and again by an exit-time destructor of ours. The
// thread is joined by an exit-time destructor that runs after that one, so nothing orders the
// two writes.
int exit_time_value = 0;

struct ClearedAtExit {
    ~ClearedAtExit() { exit_time_value = 0; }
};

struct JoinedAtExit {
    std::thread thread;
    ~JoinedAtExit() {
        if (thread.joinable()) thread.join();
    }
};

int PlantRaceWithExitTimeDestructor() {
    static JoinedAtExit joined;  // made first, so destroyed last
    static ClearedAtExit cleared;
    joined.thread = std::thread([] {
        exit_time_value = 1;
        written.store(true, std::memory_order_relaxed);
    });
    return testsupport::WaitFor([] { return written.load(std::memory_order_relaxed); }) ? 0 : 2;
}

// The library stays loaded to the end, so that the sanitizers can name its frames.
const OrtApi* LoadOrtApi(const char* library_path) {
    void* library = ::dlopen(library_path, RTLD_NOW | RTLD_LOCAL);
    using GetApiBase = const OrtApiBase* (*)();
    const auto get_base = library ? reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase")) : nullptr;
    return get_base ? get_base()->GetApi(ORT_API_VERSION) : nullptr;
}

// An output bound over our buffer, as the engine binds its outputs: ONNX Runtime writes it
// during Run on one thread while the main thread reads it.
int PlantRaceOnBoundOutput(const char* library_path) {
    const OrtApi* api = LoadOrtApi(library_path);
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

// A session of ours that is never released, as a forgotten release in the engine would leave
// it: the leak detector must name the allocations that the library made for it.
int PlantUnreleasedSession(const char* library_path) {
    const OrtApi* api = LoadOrtApi(library_path);
    if (!api) return 3;
    using namespace onnxtest;
    Graph graph;
    graph.inputs.push_back(ValueInfo("in", kFloat, {{1, ""}, {4, ""}}));
    graph.nodes.push_back(Node("Identity", {"in"}, {"out"}));
    graph.outputs.push_back(ValueInfo("out", kFloat, {{1, ""}, {4, ""}}));
    const std::string model = Model(graph);
    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    const bool made = !api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "planted-leak", &env) &&
                      !api->CreateSessionOptions(&options) && !api->SetIntraOpNumThreads(options, 1) &&
                      !api->CreateSessionFromArray(env, model.data(), model.size(), options, &session);
    if (!made) return 4;
    api->ReleaseSessionOptions(options);
    std::printf("session made and not released\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (argc == 2 && mode == "glib-callback") return PlantRaceInGLibCallback();
    if (argc == 2 && mode == "lock-order-glib-callback") return PlantLockOrderInversionInGLibCallback();
    if (argc == 2 && mode == "exit-time-destructor") return PlantRaceWithExitTimeDestructor();
    if (argc == 3 && mode == "bound-output") return PlantRaceOnBoundOutput(argv[2]);
    if (argc == 3 && mode == "unreleased-session") return PlantUnreleasedSession(argv[2]);
    std::fprintf(stderr,
                 "usage: planted_race glib-callback | lock-order-glib-callback | exit-time-destructor |\n"
                 "       bound-output ONNX_RUNTIME_LIBRARY | unreleased-session ONNX_RUNTIME_LIBRARY\n");
    return 1;
}
