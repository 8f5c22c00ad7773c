// What the sanitizers must not blame on us in this test process (our code is never listed).
#include <dlfcn.h>

#include "eyetracking/inference.h"

// fontconfig, which the viewer's window library loads, keeps its caches for good; so does Qt
// its screens, which the window library (loaded at run time) leaves to the process's end.
// ONNX Runtime drops a few bytes of its own in a thread it starts itself, inside a one-time
// initialisation (start_thread, the library, pthread_once, the library, operator new): no frame
// of ours is in that stack, and which of its threads gets there first depends on the load.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libqoffscreen.so\n"
           "leak:libonnxruntime.so.1\n";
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

// LeakSanitizer names (and so suppresses) ONNX Runtime's bytes only while the library is still
// mapped at exit: it stays loaded; the engine's own loads and unloads go on as usual.
const bool pinned = [] {
    const auto path = eyetracking::DefaultOrtLibraryCandidates().front();
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}();

}  // namespace
