// What the sanitizers must not blame on us in this test process (our code is never listed).
#include <dlfcn.h>

#include "eyetracking/inference.h"

// ONNX Runtime keeps a few bytes per load that it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

// GDAL, loaded by OpenCV's image codecs, takes two of its own mutexes in both orders while it
// registers its drivers, on one thread.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }

namespace {

// LeakSanitizer can only name (and so suppress) ONNX Runtime's bytes while the library is
// still mapped at exit: keep it loaded; the engine's own loads and unloads go on as usual.
const bool pinned = [] {
    const auto path = eyetracking::DefaultOrtLibraryCandidates().front();
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}();

}  // namespace
