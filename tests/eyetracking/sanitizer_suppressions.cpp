// What the sanitizers must not blame on us in this test process (our code is never listed).
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "eyetracking/inference.h"

// fontconfig, which the viewer's window library loads, keeps its caches for good; so does Qt
// its screens, which the window library (loaded at run time) leaves to the process's end.
// Nothing of ONNX Runtime is listed: see TakeOnnxRuntimesOneTimeBytes below.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libqoffscreen.so\n";
}

// GDAL, loaded by OpenCV's image codecs, takes two of its own mutexes in both orders while it
// registers its drivers, on one thread. libXau names the X authority file in one static buffer
// whichever thread connects to the display (the viewer's window library, or the window list).
// The viewer's window library (Qt on GLib) is not built for the race detector: its own threads
// hand work over in ways the detector cannot see; nor is OpenCV's thread pool (TBB), nor
// cpp-httplib, whose server threads stand in for the model service, nor ONNX Runtime: the
// first environment starts a thread of its own that outlives every environment, and the
// library's exit-time destructors stop it only after others have run. The dynamic loader
// hands out and frees the thread-local storage of libraries loaded at run time under its own
// lock, which the detector does not see either.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\nrace:XauFileName\nrace:libglib-2.0.so\nrace:libQt5Core.so\nrace:libQt5Gui."
           "so\n"
           "race:libQt5Widgets.so\nrace:libQt5XcbQpa.so\nrace:libQt5DBus.so\nrace:libdbus-1.so\ndeadlock:"
           "libdbus-1.so\nrace:libtbb.so\ncalled_from_lib:libQt5Core.so\nrace:libcpp-httplib.so\n"
           "race:libonnxruntime.so\nrace:ld-linux-x86-64.so.2\n";
}

namespace {

// ONNX Runtime drops a few bytes of its own when a process makes its first environment. The
// library stays loaded for the process's life (the engine's own loads and unloads go on as
// usual) and that first environment is made here, with leak checking off for this thread's
// allocations meanwhile: only those bytes are exempt, and any leak of the engine's own
// runtime objects fails the run.
bool TakeOnnxRuntimesOneTimeBytes() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler only_these_bytes;
#endif
    // This is the process's first environment: the library's telemetry is switched off before
    // it, as the program does at its start.
    eyetracking::SwitchOffOrtTelemetry();
    const auto path = eyetracking::DefaultOrtLibraryCandidates().front();
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) return false;
    using GetApiBase = const OrtApiBase* (*)();
    const auto get_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
    const OrtApi* api = get_base ? get_base()->GetApi(21) : nullptr;  // the engine's first choice
    OrtEnv* env = nullptr;
    if (!api) return false;
    if (OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "leak-check", &env)) {
        api->ReleaseStatus(status);
        return false;
    }
    // Kept for the process's life: the engine's environment is one shared instance, and each
    // time its last holder releases it the next creation drops those bytes again.
    (void)env;
    return true;
}

const bool pinned = TakeOnnxRuntimesOneTimeBytes();

}  // namespace
