#pragma once
// Tests of the desktop thread on a real display: the display and its X11 probe, and the
// desktop thread started for each test and stopped after it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/glib_log_guard.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_window.h"

namespace testsupport {

class DesktopFixture : public testing::Test {
  protected:
    // GTK binds the process to the first display it opens: one display for the whole run,
    // ended when the process ends.
    static void SetUpTestSuite() {
        static TempDir session_dir;
        static DesktopSession shared(session_dir.path());
        session = &shared;
    }

    void SetUp() override {
        ASSERT_TRUE(session->has_display());
        env.Set("DISPLAY", session->display());
        // No session bus unless asked for: GIO keeps its bus connection for the process's life,
        // so the one bus offered is the display's, which lives as long as the process. Its end
        // at the process's exit must not end the process by a signal.
        env.Set("DBUS_SESSION_BUS_ADDRESS",
                on_session_bus ? session->bus_address() : "unix:path=" + (dir.path() / "no-bus").string());
        if (on_session_bus) {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            ASSERT_NE(bus, nullptr);
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
        env.Set("NO_AT_BRIDGE", "1");
        env.Set("HOME", dir.path().string());
        env.Set("GSETTINGS_BACKEND", "memory");  // the file chooser saves its settings
        platform::StartDesktop();
        ASSERT_TRUE(platform::DesktopHasDisplay());
        x = std::make_unique<X11Probe>(session->display());
    }
    void TearDown() override {
        platform::StopDesktop();
        x.reset();
    }

    // The first mapped window with the title; 0 when none came within ten seconds.
    Window WaitForMapped(const std::string& title) {
        for (int i = 0; i < 400; ++i) {
            Window w = x->Find(title);
            if (w && x->Mapped(w)) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return 0;
    }

    bool on_session_bus = false;  // set by a test's constructor
    TempDir dir;
    ScopedEnv env;
    static inline DesktopSession* session = nullptr;
    std::unique_ptr<X11Probe> x;
};

}  // namespace testsupport
