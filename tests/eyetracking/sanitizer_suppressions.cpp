// What the sanitizers must not blame on us in this test process (our code is never listed).
#include <dlfcn.h>

#include "eyetracking/inference.h"

// ONNX Runtime keeps a few bytes per load that it never frees; so does fontconfig, which the
// viewer's window library loads.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so.1\nleak:libfontconfig.so.1\n";
}

// GDAL, loaded by OpenCV's image codecs, takes two of its own mutexes in both orders while it
// registers its drivers, on one thread. libXau names the X authority file in one static buffer
// whichever thread connects to the display (the viewer's window library, or the window list).
// The viewer's window library (Qt on GLib) is not built for the race detector: its own threads
// hand work over in ways the detector cannot see; nor is OpenCV's thread pool (TBB), nor
// cpp-httplib, whose server threads stand in for the model service.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\nrace:XauFileName\nrace:libglib-2.0.so\nrace:libQt5Core.so\nrace:libQt5Gui."
           "so\n"
           "race:libQt5Widgets.so\nrace:libQt5XcbQpa.so\nrace:libQt5DBus.so\nrace:libdbus-1.so\ndeadlock:"
           "libdbus-1.so\nrace:libtbb.so\ncalled_from_lib:libQt5Core.so\nrace:libcpp-httplib.so\n";
}

namespace {

// LeakSanitizer can only name (and so suppress) ONNX Runtime's bytes while the library is
// still mapped at exit: keep it loaded; the engine's own loads and unloads go on as usual.
const bool pinned = [] {
    const auto path = eyetracking::DefaultOrtLibraryCandidates().front();
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}();

}  // namespace
