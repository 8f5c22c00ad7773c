/*
 * Finds and loads the window library, then hands out the table of calls it exports.
 */
#include "eyetracking/opencv_windows.h"

#include <mutex>

#include "platform/dynamic_library.h"
#include "platform/paths.h"

namespace eyetracking {

// The path is built from the executable's own folder, not the working directory.
std::filesystem::path DefaultWindowLibrary() {
    return platform::ExecutablePath().parent_path() / "dependencies" / "opencv" / "libOrluneWindows.so";
}

const OpenCvWindowCalls* LoadOpenCvWindowCalls(const std::filesystem::path& library, std::string& error) {
    static std::mutex mutex;
    // Never closed: the window library's threads and globals live until the process ends.
    static platform::DynamicLibrary* loaded = nullptr;
    static std::filesystem::path loaded_from;
    std::lock_guard lock(mutex);
    // A request for another path opens that library, and the one loaded before stays loaded.
    if (!loaded || loaded_from != library) {
        auto opened = std::make_unique<platform::DynamicLibrary>();
        if (!opened->Open(library, &error)) return nullptr;
        loaded = opened.release();
        loaded_from = library;
    }
    using Entry = const OpenCvWindowCalls* (*)();
    // The symbol is looked up on every call. When it is missing, the result is null with the
    // reason in error.
    auto entry = reinterpret_cast<Entry>(loaded->Symbol("orlune_opencv_window_calls", &error));
    return entry ? entry() : nullptr;
}

}  // namespace eyetracking
