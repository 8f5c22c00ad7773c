// The frame loop drawing into a real GLFW window through ImGui's OpenGL 3 renderer on a private
// Xvfb display, with the simulated headset in each device mode. One picture per mode is kept
// in the build folder's artifacts for a person to look at.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

#include "core/log.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "eyetracking/config.h"
#include "tests/support/gl_window.h"
#include "tests/support/png_file.h"
#include "tests/support/screenshot.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/frame_loop.h"
#include "ui/texture_cache.h"
#include "ui/ui.h"

namespace {

using testsupport::SimIdentity;

// Pixels of the picture that are mostly red, and the count of its distinct colours (a page
// drawn at all has more than the clear colour).
struct PictureFacts {
    int red = 0;
    std::size_t colours = 0;
};

PictureFacts Facts(const testsupport::RgbaPicture& picture) {
    PictureFacts facts;
    std::vector<std::uint32_t> seen;
    for (std::size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
        const std::uint8_t* p = &picture.pixels[i];
        if (p[0] > 180 && p[1] < 60 && p[2] < 60) ++facts.red;
        const std::uint32_t colour = p[0] << 16 | p[1] << 8 | p[2];
        if (seen.size() < 64 && std::find(seen.begin(), seen.end(), colour) == seen.end()) seen.push_back(colour);
    }
    facts.colours = seen.size();
    return facts;
}

TEST(FrameLoopWindow, EachDeviceModeDrawnByTheRealRenderer) {
    testsupport::IgnoreDriverLeaks ignore_driver_leaks;
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    testsupport::TempDir dir;
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory_symlink(std::filesystem::path(ORLUNE_ASSET_DIR) / "images", "images");
    LogFile.Open(dir.file("utility.log"));
    SetLanguage(1);

    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(600, 690, "Vantorell Orlune Utility", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    glfwMakeContextCurrent(window);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window, false));
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));
    ASSERT_TRUE(load_texture("images/logo.png"));

    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    DeviceThreadConfig config;
    config.hid = &sim;
    config.ui = &ui_shared;
    config.sysfs_root = sysfs.root();
    config.sleep_ms = [](int) {};
    UI test_ui;
    UI_Run_State state;
    state.active_locale = 1;
    eyetracking::EyeTrackingRuntimeControl runtime;
    ui_shared.running = true;

    FrameServices services = NullFrameServices();
    services.sleep_ms = [](int) {};
    services.poll_events = [] { glfwPollEvents(); };
    services.begin_frame = testsupport::BeginRealFrame;
    int width = 0, height = 0;
    services.end_frame = [&](int) { testsupport::RenderToBackBuffer(window, width, height, 0); };

    struct Case {
        const char* name;
        SimIdentity identity;
        DeviceMode mode;
    } cases[] = {
        {"no-headset", SimIdentity::Absent, DeviceMode::None},
        {"normal", SimIdentity::Normal, DeviceMode::Normal},
        {"bootloader", SimIdentity::Bootloader, DeviceMode::Bootloader},
        {"camera-dfu", SimIdentity::Normal, DeviceMode::CameraDfu},
        {"fault", SimIdentity::Fault, DeviceMode::Fault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.Plug(c.identity);
        HeadsetDevice device(config);
        device.ThreadStart();
        // The eye cameras in update mode have no HID identity of their own here.
        if (c.mode == DeviceMode::CameraDfu) device.SetMode(DeviceMode::CameraDfu);
        ASSERT_EQ(device.Mode(), c.mode);
        FrameLoop loop(test_ui, state, device, runtime, services);
        ASSERT_TRUE(loop.start());
        for (int pass = 0; pass < 4; ++pass) {  // the first passes settle the layout
            device.Pass();
            loop.pass();
        }
        const std::filesystem::path shot =
            std::filesystem::path(ORLUNE_ARTIFACT_DIR) / (std::string("frame-loop-") + c.name + ".png");
        ASSERT_TRUE(testsupport::SaveFramebufferPng(shot, width, height));
        testsupport::RgbaPicture picture;
        ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
        EXPECT_EQ(picture.width, 600u);
        EXPECT_EQ(picture.height, 690u);
        const PictureFacts facts = Facts(picture);
        EXPECT_GT(facts.colours, 4u) << "the logo and the page are drawn";
        // Only the page without a headset says so in red.
        if (c.mode == DeviceMode::None) {
            EXPECT_GT(facts.red, 50);
        } else {
            EXPECT_EQ(facts.red, 0);
        }
    }

    ui_shared.running = false;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    LogFile.Close();
    std::filesystem::current_path(old_cwd);
}

// The OpenGL objects of one kind that exist now: the driver hands out names from 1 upwards.
int LiveGlObjects(const char* is_function) {
    using Is = unsigned char (*)(unsigned);
    const auto is = reinterpret_cast<Is>(glfwGetProcAddress(is_function));
    int live = 0;
    for (unsigned name = 1; name < 2048; ++name) live += is(name) ? 1 : 0;
    return live;
}

// A scale change rebuilds the fonts: only the font texture is made again, and nothing of the
// renderer's (its shader program, its two buffers) is left behind.
TEST(FontRebuild, RecreatesOnlyTheFontTexture) {
    testsupport::IgnoreDriverLeaks ignore_driver_leaks;
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir(dir.path());
    LogFile.Open(dir.file("utility.log"));
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(200, 100, "fonts", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    glfwMakeContextCurrent(window);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window, false));
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));
    UI ui;
    auto frame = [&] {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::Text("scale");
        ImGui::Render();
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    };
    ui.load_fonts();
    frame();
    const int programs = LiveGlObjects("glIsProgram"), buffers = LiveGlObjects("glIsBuffer");
    const int textures = LiveGlObjects("glIsTexture");
    EXPECT_GE(programs, 1);
    EXPECT_GE(buffers, 2);
    for (int rebuild = 0; rebuild < 3; ++rebuild) {
        ui.load_fonts();
        frame();
        EXPECT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
    }
    EXPECT_EQ(LiveGlObjects("glIsProgram"), programs);
    EXPECT_EQ(LiveGlObjects("glIsBuffer"), buffers);
    EXPECT_EQ(LiveGlObjects("glIsTexture"), textures);

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    LogFile.Close();
}

}  // namespace
