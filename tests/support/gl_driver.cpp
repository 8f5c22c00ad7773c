/*
 * Finds the GL driver of a display by running glXChooseVisual on it and then searching the names
 * of the libraries the process has loaded. Once a visual is found, every library loaded at that
 * point is reopened with RTLD_NODELETE so that it stays mapped for the rest of the process.
 */
#include "tests/support/gl_driver.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <vector>

namespace testsupport {

namespace {

std::vector<std::string> LoadedLibraries() {
    std::vector<std::string> loaded;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* names) {
            // The main program has an empty name and is skipped.
            if (info->dlpi_name && info->dlpi_name[0])
                static_cast<std::vector<std::string>*>(names)->push_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    return loaded;
}

}  // namespace

void KeepGlDriverLoaded(const std::string& display) {
    // The work runs once per process. A display that fails to open, or one with no matching
    // visual, leaves kept false so a later call tries again.
    static bool kept = false;
    if (kept) return;
    Display* connection = ::XOpenDisplay(display.c_str());
    if (!connection) return;
    int attributes[] = {GLX_RGBA, None};
    if (XVisualInfo* visual = ::glXChooseVisual(connection, DefaultScreen(connection), attributes)) {
        ::XFree(visual);
        for (const std::string& name : LoadedLibraries())
            if (void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(handle);
        kept = true;
    }
    ::XCloseDisplay(connection);
}

std::string GlDriverLibrary(const std::string& display) {
    KeepGlDriverLoaded(display);
    // Gives the first loaded name containing _dri.so, or an empty string when there is none.
    return LoadedLibrary("_dri.so");
}

std::string LoadedLibrary(const std::string& part) {
    for (const std::string& name : LoadedLibraries())
        if (name.find(part) != std::string::npos) return name;
    return {};
}

}  // namespace testsupport
