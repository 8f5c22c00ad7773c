// The program's own frame services (UI::frame_services) driving the frame loop for a few
// passes: only the window system is replaced (there is no window here); every job, dialog and
// toast is the program's, so a step whose wiring stayed a no-op shows. Toasts go through the
// real desktop thread and libnotify to a fake notification server on a private session bus.
#include <gtest/gtest.h>

#include <memory>

#include "core/log.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "eyetracking/runtime.h"
#include "platform/desktop.h"
#include "steamvr/running_apps.h"
#include "steamvr/steamvr_settings.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_notification_server.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "ui/frame_loop.h"
#include "ui/toasts.h"
#include "ui/ui.h"

namespace {

using namespace std::chrono_literals;

class ProgramFrameServices : public testing::Test {
protected:
    void SetUp() override {
        if (std::string why = testsupport::NoToastsHere(); !why.empty()) GTEST_SKIP() << why;
        session = std::make_unique<testsupport::DesktopSession>(dir.path(), false);
        ASSERT_TRUE(session->has_bus());
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            std::filesystem::create_directories(dir.path() / name);
            // The user's alone, as a runtime folder must be to be used.
            std::filesystem::permissions(dir.path() / name, std::filesystem::perms::owner_all);
            env.Set(name, (dir.path() / name).string());
        }
        env.Set("DBUS_SESSION_BUS_ADDRESS", session->bus_address());
        env.Set("DISPLAY", std::nullopt);
        env.Set("WAYLAND_DISPLAY", std::nullopt);
        server = std::make_unique<testsupport::FakeNotificationServer>(session->bus_address());
        ASSERT_TRUE(server->owns_name());
        platform::StartDesktop();
        setup_toasts();
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        ui_run_state.settings_file = dir.file("orlune_settings.json");
        ui_shared.running = true;
        ui_shared.pending_refresh_code = -1;
        UiScale = 1.0f;
        SeedSetupHintAppStates();
    }
    void TearDown() override {
        ui_shared.running = false;
        JoinSteamVRChecks();  // the program's own 15 s round started its thread
        eyetracking::StopAndJoinRuntime(eyetracking::runtime_control);
        platform::StopDesktop();
        reset_toasts();
        server.reset();
        session.reset();
        LogFile.Close();
    }

    // The program's services with a headless window system in place of GLFW and OpenGL.
    FrameServices Services() {
        FrameServices s = ui.frame_services();
        const FrameServices headless = NullFrameServices();
        s.poll_events = [] { ui.commands.RunPending(); };
        s.iconified = headless.iconified;
        s.visible = headless.visible;
        s.content_scale = headless.content_scale;
        s.apply_scale = headless.apply_scale;
        s.ensure_window = headless.ensure_window;
        s.begin_frame = headless.begin_frame;
        s.end_frame = headless.end_frame;
        return s;
    }

    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::ScopedEnv env;
    std::unique_ptr<testsupport::DesktopSession> session;
    std::unique_ptr<testsupport::FakeNotificationServer> server;
    testsupport::ImGuiHarness imgui{ImVec2(600, 690)};
};

// A set-up application seen running, with the eye-tracking edition and no driver yet: its hint
// toast is shown once, however many passes follow.
TEST_F(ProgramFrameServices, ASetupApplicationThatRunsGetsItsHintToastOnce) {
    FrameLoop loop(ui, ui_run_state, headset_device, eyetracking::runtime_control, Services());
    ASSERT_TRUE(loop.start());
    ui_run_state.model_is_et = true;
    ui_run_state.eyetracking_driver_registered = false;
    GetSetupHintAppState("VRChat.exe").running = true;
    for (int pass = 0; pass < 4; ++pass) loop.pass();

    const auto call = server->WaitForCall(0, 10s);
    ASSERT_TRUE(call.has_value()) << "no set-up hint toast";
    EXPECT_EQ(call->summary, GetText(185));
    EXPECT_EQ(call->body, GetText(184));
    EXPECT_TRUE(GetSetupHintAppState("VRChat.exe").notified);
    for (int pass = 0; pass < 4; ++pass) loop.pass();
    EXPECT_FALSE(server->WaitForCall(1, 500ms).has_value());
    GetSetupHintAppState("VRChat.exe").running = false;
}

}  // namespace
