#pragma once
// A GLib CRITICAL or WARNING that a call of ours brings about, in any library, fails the running
// test. GLib only prints these and carries on: a reference dropped once too often, a signal name
// misspelt or a widget of the wrong type shows as one line on standard error that nobody reads,
// and under the sanitizers too. A warning that a library raises from its own calls (the desktop libraries
// complain about a missing bus or tray, or about each other) is printed as before.
#include <dlfcn.h>
#include <execinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport {

namespace glib_log_guard {

inline bool InLibrary(void* address, const char* name) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, name);
}

inline bool InThisProgram(void* address) {
    Dl_info info{}, ours{};
    static int anchor = 0;
    return ::dladdr(address, &info) != 0 && ::dladdr(&anchor, &ours) != 0 && info.dli_fname && ours.dli_fname &&
           std::strcmp(info.dli_fname, ours.dli_fname) == 0;
}

// A test that hands a library a callback of the library's own, standing in for GLib's loop,
// marks the hand-over with this, so that its frames do not count as a call of ours.
inline thread_local int relayed_library_callbacks = 0;
class RelayedLibraryCallback {
  public:
    RelayedLibraryCallback() { ++relayed_library_callbacks; }
    ~RelayedLibraryCallback() { --relayed_library_callbacks; }
    RelayedLibraryCallback(const RelayedLibraryCallback&) = delete;
    RelayedLibraryCallback& operator=(const RelayedLibraryCallback&) = delete;
};

// Whose call the message answers: above GLib's logging frames, past the frames of the libraries
// that complained (GObject, GIO, GTK, the tray library, libnotify, dbusmenu or any other), lies
// either our code or GLib again: a frame of GLib there means a callback of the main loop or a
// thread of the library's own, not a call of ours. Our frames beyond a relay's count.
inline bool RaisedByOurCall() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    const auto in_another_library = [](void* frame) {
        Dl_info info{};
        return ::dladdr(frame, &info) != 0 && info.dli_fname && !InThisProgram(frame) &&
               !std::strstr(info.dli_fname, "libglib-2.0");
    };
    int at = 0;
    while (at < count && !InLibrary(frames[at], "libglib-2.0")) ++at;  // this guard's frames
    while (at < count && InLibrary(frames[at], "libglib-2.0")) ++at;   // GLib's logging
    int runs_of_ours = 0;
    while (at < count) {
        if (InThisProgram(frames[at])) {
            ++runs_of_ours;
            while (at < count && InThisProgram(frames[at])) ++at;
        } else if (in_another_library(frames[at])) {
            ++at;
        } else {
            break;  // GLib, or code of no library
        }
    }
    return runs_of_ours > relayed_library_callbacks;
}

inline GLogWriterOutput Writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0 && RaisedByOurCall()) {
        std::string domain, message;
        for (gsize i = 0; i < count; ++i) {
            const std::string key = fields[i].key;
            const char* value = static_cast<const char*>(fields[i].value);
            if (!value || fields[i].length > 0) continue;  // strings are NUL-terminated (length -1)
            if (key == "GLIB_DOMAIN") domain = value;
            if (key == "MESSAGE") message = value;
        }
        const std::string what = std::string((level & G_LOG_LEVEL_CRITICAL) ? "CRITICAL" : "WARNING") +
                                 " from a GLib call of ours: " + domain + ": " + message;
        if (testing::UnitTest::GetInstance()->current_test_info()) {
            ADD_FAILURE() << what;
        } else {
            std::fprintf(stderr, "%s (outside any test)\n", what.c_str());
        }
    }
    return g_log_writer_default(level, fields, count, data);
}

// GLib takes one writer per process, set before the first message.
inline const bool installed = [] {
    g_log_set_writer_func(Writer, nullptr, nullptr);
    return true;
}();

}  // namespace glib_log_guard

}  // namespace testsupport
