// The widget helpers drawn by ImGui's real GLFW and OpenGL 3 back ends on a private Xvfb
// display; the picture is kept in the build folder for a person to look at.
#include "tests/support/screenshot.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/log.h"
#include "core/texts.h"
#include "tests/support/gl_driver.h"
#include "tests/support/gl_window.h"
#include "tests/support/png_builder.h"
#include "tests/support/png_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/texture_cache.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace {

// kWidth and kHeight size both the hidden GLFW window and the ImGui window that fills it, so the
// saved framebuffer and the decoded picture are both expected to be exactly 640 by 360.
constexpr int kWidth = 640, kHeight = 360;

// Lays out one frame of widgets in a single undecorated window pinned at the origin and covering
// the whole framebuffer. It must run between a frame's begin and its render, as the test's loop
// does. logo supplies the GL texture name and the size of the image at the top.
void DrawWidgets(const TextureInfo& logo) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::Begin("Widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    // center_next_item is given the width the next item will take, so the logo's own width is
    // passed before the image is drawn.
    center_next_item(static_cast<float>(logo.width));
    // The GL texture name is widened to an integer and then reinterpreted as ImGui's texture id,
    // which the OpenGL 3 back end binds when it draws the image.
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(logo.texture)),
                 ImVec2(static_cast<float>(logo.width), static_cast<float>(logo.height)));
    centered_text("Brightness 100%%");
    // brightness 120 lies between minimum -20 and maximum 150 and above threshold 100, so the
    // slider is drawn past its threshold. These locals live for one frame only, which is enough
    // for a still picture.
    std::int32_t brightness = 120;
    const std::int32_t minimum = -20, maximum = 150, threshold = 100;
    float offset = 0;
    // The same 400 goes to SetNextItemWidth and to center_next_item, so the centring matches the
    // width actually drawn.
    ImGui::SetNextItemWidth(400);
    center_next_item(400);
    brightness_slider(&brightness, &minimum, &maximum, &threshold, &offset);
    ImGui::Spacing();
    // 210 covers the two 100-pixel buttons placed side by side with SameLine, plus the gap between
    // them.
    center_next_item(210);
    styled_button("75 Hz", false, true, ImVec2(100, 30));
    ImGui::SameLine();
    // This call differs from the one above only in its first flag; the amber count at the end of
    // the test depends on the highlighted button.
    styled_button("90 Hz", true, true, ImVec2(100, 30));
    // push_accent_button_colors returns how many style colours it pushed. The same count is popped
    // right after the button, so ImGui's colour stack is balanced again before End.
    const int pushed = push_accent_button_colors();
    // substr keeps at most the first 20 bytes of text 76 in the current language.
    centered_button(GetText(76).substr(0, 20), ImVec2(200, 30));
    ImGui::PopStyleColor(pushed);
    const EyetrackingStatus status = eyetracking_status_text({}, 0);
    ImGui::TextColored(status.color, "%s", status.text.c_str());
    ImGui::TextUnformatted(format_duration(61).c_str());
    ImGui::End();
}

// A private X display is started, then a hidden GL 3.0 window is made and the logo is decoded and
// uploaded. Three ImGui frames are drawn, the back buffer is saved as a PNG and everything is torn
// down before the file on disk is checked.
TEST(Screenshot, WidgetsDrawnByTheRealRenderer) {
    testsupport::XvfbDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    testsupport::KeepGlDriverLoaded(xvfb.display());
    ASSERT_TRUE(glfwInit());
    // The window stays hidden: frames go to its back buffer, which is read back after rendering
    // and never shown.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "widgets", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    glfwMakeContextCurrent(window);
    testsupport::TempDir dir;
    LogFile.Open(dir.file("utility.log"));
    // Language 1 fixes which language text 76 and the other texts are drawn from.
    SetLanguage(1);

    // A logo-like picture through our decoder and the GL texture path.
    testsupport::PngRecipe recipe;
    recipe.width = 120, recipe.height = 40;
    // Channel 3 is fixed at 255; the other channels form a gradient masked to one byte. For
    // example, at x=10, y=2, c=0 the value is (20 + 2*1*3) & 255 = 26.
    recipe.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        return c == 3 ? 255u : (x * 2 + y * (c + 1) * 3) & 255u;
    };
    const testsupport::Bytes png = testsupport::BuildPng(recipe);
    testsupport::WriteText(dir.path() / "logo.png", std::string(png.begin(), png.end()));
    TextureCache cache;
    // The cache is looked up later by the same dir.file("logo.png") value, so the path given here
    // and on the draw line must match.
    ASSERT_TRUE(load_texture(cache, dir.file("logo.png"), GlTextureUploader()));

    ImGui::CreateContext();
    // With no ini file name, ImGui neither reads nor writes saved window settings.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::StyleColorsDark();
    // false keeps ImGui from installing its own GLFW input callbacks, since the test sends no
    // input.
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window, false));
    // GLSL version 130 goes with the OpenGL 3.0 context that the window hints asked for.
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));
    // RenderToBackBuffer fills width and height on each frame, and the values from the last frame
    // are the ones used to save.
    int width = 0, height = 0;
    for (int frame = 0; frame < 3; ++frame) {  // the first frames settle the layout
        glfwPollEvents();
        testsupport::BeginRealFrame();
        DrawWidgets(cache[dir.file("logo.png")]);
        testsupport::RenderToBackBuffer(window, width, height);
    }
    // The picture goes under ORLUNE_ARTIFACT_DIR rather than the temporary folder, so it is still
    // there after the test ends.
    const std::filesystem::path shot = std::filesystem::path(ORLUNE_ARTIFACT_DIR) / "widgets.png";
    EXPECT_TRUE(testsupport::SaveFramebufferPng(shot, width, height));
    // Teardown runs in reverse order of setup: the renderer back end, the platform back end and
    // the ImGui context go first, while the GL context and window still exist.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    LogFile.Close();
    glfwDestroyWindow(window);
    glfwTerminate();

    // Coarse facts only: the picture is there, has the window's size and is not one flat colour.
    testsupport::RgbaPicture picture;
    // The file is read back from disk, so the checks cover what was actually written.
    ASSERT_TRUE(testsupport::DecodePngFile(shot, picture));
    EXPECT_EQ(picture.width, static_cast<std::uint32_t>(kWidth));
    EXPECT_EQ(picture.height, static_cast<std::uint32_t>(kHeight));
    const std::vector<std::uint8_t>& rgba = picture.pixels;
    std::size_t amber = 0;  // the highlighted refresh-rate button, translucent over the background
    // The loop steps one four-byte pixel at a time; i + 3 < size stops it before a trailing
    // partial pixel.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i] > 140 && rgba[i + 1] > 100 && rgba[i + 2] < 70 && rgba[i] > rgba[i + 1] + 20) ++amber;
    // More than 1000 such pixels are required; for scale, a 100 by 30 button holds 3000 pixels.
    EXPECT_GT(amber, 1000u);
}

}  // namespace
