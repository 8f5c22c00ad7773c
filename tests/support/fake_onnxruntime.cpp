// A stand-in for libonnxruntime.so.1 that shows the engine the library shapes it must cope
// with, chosen by FAKE_ORT_MODE:
//   noapi              the base hands out no API table of any version
//   dml_ok             the real runtime (FAKE_ORT_REAL) plus a DirectML entry that succeeds
//   dml_status         ... whose DirectML entry returns an error status
//   dml_throw          ... whose DirectML entry throws
//   dml_session_fails  ... whose DirectML entry succeeds but the first session creation fails
#include <onnxruntime_c_api.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string Mode() {
    const char* m = std::getenv("FAKE_ORT_MODE");
    return m ? m : "";
}

const OrtApiBase* RealBase() {
    static void* real = dlopen(std::getenv("FAKE_ORT_REAL"), RTLD_NOW | RTLD_LOCAL);
    if (!real) return nullptr;
    using GetBase = const OrtApiBase* (*)();
    auto get = reinterpret_cast<GetBase>(dlsym(real, "OrtGetApiBase"));
    return get ? get() : nullptr;
}

const OrtApi* real_api = nullptr;
OrtApi patched_api;
OrtApiBase patched_base;
int session_attempts = 0;

OrtStatus* ORT_API_CALL FailingFirstSession(const OrtEnv* env, const void* data, size_t length,
                                           const OrtSessionOptions* options, OrtSession** out) noexcept {
    if (session_attempts++ == 0) return real_api->CreateStatus(ORT_FAIL, "adapter lost");
    return real_api->CreateSessionFromArray(env, data, length, options, out);
}

const OrtApi* ORT_API_CALL PatchedGetApi(uint32_t version) noexcept {
    real_api = RealBase()->GetApi(version);
    if (!real_api) return nullptr;
    std::memcpy(&patched_api, real_api, sizeof patched_api);
    if (Mode() == "dml_session_fails") patched_api.CreateSessionFromArray = FailingFirstSession;
    return &patched_api;
}

const OrtApi* ORT_API_CALL NoApi(uint32_t) noexcept { return nullptr; }
const char* ORT_API_CALL FakeVersion() noexcept { return "9.9.9"; }

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() {
    if (Mode() == "noapi") {
        patched_base.GetApi = NoApi;
        patched_base.GetVersionString = FakeVersion;
        return &patched_base;
    }
    const OrtApiBase* real = RealBase();
    if (!real) return nullptr;
    patched_base.GetApi = PatchedGetApi;
    patched_base.GetVersionString = real->GetVersionString;
    return &patched_base;
}

extern "C" __attribute__((visibility("default"))) OrtStatus* OrtSessionOptionsAppendExecutionProvider_DML(
    OrtSessionOptions*, int device) {
    const std::string mode = Mode();
    if (mode == "dml_status") return real_api->CreateStatus(ORT_FAIL, "no DirectML device");
    if (mode == "dml_throw") throw std::runtime_error("driver fault");
    return device == 0 ? nullptr : real_api->CreateStatus(ORT_FAIL, "wrong device");
}
