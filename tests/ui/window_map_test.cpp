// The program's window as the X server sees it while the program's own window code makes,
// shows and first draws it.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/tray_started_ui.h"
#include "tests/support/wait.h"
#include "tests/support/x11_window.h"
#include "ui/frame_loop.h"
#include "ui/ui.h"

namespace {

// A window the program makes hidden (a start into the tray, or again after a release) is
// mapped only once its first frame, whose fonts and renderer take long to build, is drawn into
// it: mapped before, it would show black all that time. The X server is asked at each step.
TEST(WindowRelease, AWindowMadeAgainIsMappedOnlyWithItsFirstFrame) {
    using namespace std::chrono_literals;
    testsupport::TrayStartedUi started;
    ASSERT_TRUE(started.ok()) << started.ui.init_error;
    UI& program_ui = started.ui;
    testsupport::X11Probe x(started.session.xvfb.display());
    ASSERT_TRUE(x.ok());
    FrameServices services = program_ui.frame_services();
    const char* const title = "Vantorell Orlune Utility";

    struct Case {
        const char* name;
        bool release_first;  // the shown window hidden and released before
        std::function<void()> show;
    } cases[] = {
        {"start into the tray, then \"Open Utility...\"", false,
         [&] { program_ui.handle_command(kCommandToggle); }},
        {"released, then \"Open Utility...\"", true, [&] { program_ui.handle_command(kCommandToggle); }},
        {"released, then a second start", true, [&] { program_ui.show_window(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.release_first) {
            program_ui.handle_command(kCommandToggle);  // hidden into the tray
            ASSERT_FALSE(program_ui.window_visible());
            services.release_window();
            ASSERT_EQ(program_ui.window, nullptr);
            ASSERT_EQ(x.Find(title), 0u);
        }
        c.show();
        ASSERT_NE(program_ui.window, nullptr);
        EXPECT_TRUE(program_ui.window_visible()) << "shown, for the frame loop to draw";
        const Window w = x.Find(title);
        ASSERT_NE(w, 0u);
        EXPECT_FALSE(x.Mapped(w)) << "mapped before anything was drawn";

        services.begin_frame();  // the fonts and the renderer are built here
        EXPECT_FALSE(x.Mapped(w)) << "mapped while the first frame is built";
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("Drawn with the first frame");
        ImGui::End();
        services.end_frame(1);
        EXPECT_TRUE(x.Mapped(w));
        int wx = 0, wy = 0, ww = 0, wh = 0;
        ASSERT_TRUE(x.Geometry(w, wx, wy, ww, wh));
        EXPECT_TRUE(testsupport::WaitFor([&] { return x.CountBrightPixels(wx, wy, ww, wh, 200) > 20; }, 10s))
            << "the first frame on the screen";
    }

}

}  // namespace
