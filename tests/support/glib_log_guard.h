#pragma once
// A GLib CRITICAL or WARNING that a call of ours brings about fails the running test. GLib only
// prints these and carries on: a reference dropped once too often, a signal name misspelt or a
// widget of the wrong type shows as one line on standard error that nobody reads, and under the
// sanitizers too. A warning that a library raises from its own calls (the desktop libraries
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

// Whose call the message answers: above GLib's logging frames, past the frames of GObject, GIO
// and GTK that complained, lies either our code or another library that made the call itself (a
// frame of GLib there means a callback of the main loop, not a call of ours).
inline bool RaisedByOurCall() {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    const auto in_glib_family = [](void* frame) {
        for (const char* library : {"libgobject-2.0", "libgio-2.0", "libgtk-3", "libgdk-3"})
            if (InLibrary(frame, library)) return true;
        return false;
    };
    int at = 0;
    while (at < count && !InLibrary(frames[at], "libglib-2.0")) ++at;  // this guard's frames
    while (at < count && InLibrary(frames[at], "libglib-2.0")) ++at;   // GLib's logging
    while (at < count && in_glib_family(frames[at])) ++at;
    return at < count && InThisProgram(frames[at]);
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
