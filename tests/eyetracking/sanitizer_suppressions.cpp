// What the sanitizers must not blame on us in this test process (our code is never listed).
#include <dlfcn.h>

#include "eyetracking/inference.h"

// fontconfig, which the viewer's window library loads, keeps its caches for good; so does Qt
// its screens, which the window library (loaded at run time) leaves to the process's end.
// A leak entry matches when any frame of the allocation's stack matches, so none names ONNX
// Runtime: its frames stand in every allocation it makes for a session of ours, and the
// library is stripped, so no function of its own can be named instead. tests/support/planted_race.cpp
// leaves a session unreleased and the tests fail if this list hides it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\nleak:libQt5Gui.so\nleak:libQt5Core.so\nleak:libqoffscreen.so\n";
}

// A race entry matches when any frame of any stack of a report matches, so none names a
// library that runs code of ours or touches our memory: GLib runs callbacks, and ONNX Runtime
// writes the outputs bound over our buffers and reads the aligned input.
// tests/support/planted_race.cpp plants such races, and a lock order of ours in a GLib
// callback, and the tests fail if this list hides them.
// - GDAL, loaded by OpenCV's image codecs, takes two of its own mutexes in both orders while
//   it registers its drivers, on one thread.
// - libXau names the X authority file in one static buffer whichever thread connects to the
//   display (the viewer's window library, or the window list).
// - The viewer's window library (Qt, with D-Bus) is not built for the race detector: its own
//   threads hand work over in ways the detector cannot see; nor is OpenCV's thread pool (TBB).
//   Neither runs code of ours. They can hide a race on a buffer of ours that they read while a
//   thread of ours writes it (a frame handed to the viewer, an image to OpenCV's pool).
// - GLib, under Qt, is not built for the detector either: the calls it makes itself into what
//   the detector intercepts (memcpy, free, its wake-up descriptors) are left out of its view
//   (seen: a wake-up descriptor made on Qt's thread and written on the viewer's), while the
//   callbacks of ours that it runs stay checked; without the entry the detector crashes as
//   GLib starts. It can hide a race of ours on memory that GLib itself copies or frees for us
//   (a buffer of ours handed to g_strdup or a GVariant while another thread of ours writes it).
//   A called_from_lib entry names one library: the detector stops at one that matches two.
// - Nothing names ONNX Runtime, whose frames stand in every race on our bound outputs, nor the
//   exit-time destructors (cxa_at_exit_wrapper), which are ours too. The library is stripped:
//   no function of its own can be named.
// - The dynamic loader frees the thread-local blocks of libraries opened at run time when a
//   thread's memory is taken back, under its own lock, which the detector does not see (seen:
//   free in _dl_deallocate_tls against a write of a thread that had ended). Only that function
//   is named: the constructors of the libraries we open (our plug-ins among them) that the
//   loader runs stay checked.
// - Nor is cpp-httplib, whose server threads run only the tests' stand-in for the model
//   service, never the program's code.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n"
           "race:XauFileName\n"
           "called_from_lib:libglib-2.0.so\n"
           "race:libQt5Core.so\n"
           "race:libQt5Gui.so\n"
           "race:libQt5Widgets.so\n"
           "race:libQt5XcbQpa.so\n"
           "race:libQt5DBus.so\n"
           "race:libdbus-1.so\n"
           "deadlock:libdbus-1.so\n"
           "race:libtbb.so\n"
           "called_from_lib:libQt5Core.so\n"
           "race:libcpp-httplib.so\n"
           "race:_dl_deallocate_tls\n";
}

namespace {

// A leak report names ONNX Runtime's frames only while the library is still mapped at exit: it
// stays loaded; the engine's own loads and unloads go on as usual.
// The library's telemetry is switched off before anything makes an environment, as the program
// does at its start while it has one thread.
const bool pinned = [] {
    eyetracking::SwitchOffOrtTelemetry();
    const auto path = eyetracking::DefaultOrtLibraryCandidates().front();
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}();

}  // namespace
