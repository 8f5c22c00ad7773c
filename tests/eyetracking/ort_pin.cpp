// ONNX Runtime keeps a few bytes per load that it never frees. LeakSanitizer can only name
// (and the suppression file skip) those while the library is still mapped at exit, so the
// test process keeps it loaded; the engine's own load and unload go on as in the program.
#include <dlfcn.h>

#include "eyetracking/inference.h"

namespace {

const bool pinned = [] {
    const auto path = eyetracking::DefaultOrtLibraryCandidates().front();
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}();

}  // namespace
