// The main page drawn by ImGui's real GLFW and OpenGL 3 back ends with the real fonts, in
// English and Japanese at UI scales 1 and 2, on a private Xvfb display. The pictures are kept
// in the build folder for a person to look at.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/log.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "platform/files.h"
#include "tests/support/gl_window.h"
#include "tests/support/screenshot.h"
#include "tests/support/sim_headset.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/main_page.h"
#include "ui/png_decoder.h"
#include "ui/ui.h"

namespace {

// Copies the page's locale assets and prefixes each font file with ORLUNE_ASSET_DIR so BuildFonts
// loads the real font files; only the copy is changed, so the page's own map keeps its short
// names.
std::map<int, LocaleAssets> RealAssets(const UI& ui) {
    std::map<int, LocaleAssets> assets = ui.locale_assets;
    for (auto& [key, a] : assets) a.fontFile = std::string(ORLUNE_ASSET_DIR) + "/" + a.fontFile;
    return assets;
}

TEST(MainPageScreenshot, EnglishAndJapaneseAtScalesOneAndTwo) {
    // The session must report ok before any window is made; otherwise the test stops here.
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());

    // main_page_services is shared by every test, so it is saved here and restored at the end; the
    // clock fixed at 0 makes anything time-dependent draw the same in each run.
    const MainPageServices saved_services = main_page_services;
    main_page_services.now_seconds = [] { return std::uint64_t{0}; };
    testsupport::SimHeadset sim;
    DeviceThreadConfig config;
    config.hid = &sim;
    HeadsetDevice device(config);  // no thread: the page only queues
    // Fixed identity values keep the pictures the same from run to run; as the firmware test's
    // table shows, headset 1.4.12 against a file of 1.5.0 offers the update button, so it appears
    // in the shot.
    device.firmwareVersion.Set("1.4.12");
    device.serial.Set("VO2E00001234");
    device.cameraFirmwareRevision.Set("119");
    device.usageStats[1] = 1501;
    device.usageStats[2] = 95;

    // One atlas per scale holds both languages' glyphs (the slow part), so both are drawn with it.
    for (const float scale : {1.0f, 2.0f}) {
        // The scale is set before the window and fonts are made, and sizes the window with it:
        // scale 2 gives 1200 by 1380.
        ui_shared.ui_scale = scale;
        const int width = static_cast<int>(600 * scale), height = static_cast<int>(690 * scale);
        int max_texture = 0;
        // max_texture is filled in by the window creation and handed to BuildFonts as the limit
        // for the atlas it builds.
        GLFWwindow* window = testsupport::CreateHiddenGlWindow(width, height, "main page", &max_texture);
        ASSERT_NE(window, nullptr);

        UI page;
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // With no ini file ImGui neither reads nor writes saved window positions, so a layout
        // cannot carry over from another run.
        io.IniFilename = nullptr;
        ImGui::StyleColorsDark();
        // Padding, spacing and rounding are scaled to match the fonts built at the same scale.
        ImGui::GetStyle().ScaleAllSizes(scale);
        const FontBuild fonts = BuildFonts(io, RealAssets(page), scale, max_texture);
        EXPECT_NE(fonts.normal, nullptr);
        // The back ends start only after the font atlas exists; passing false installs no GLFW
        // callbacks, so input reaches ImGui only through the frames this test renders.
        ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window, false));
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 130"));

        for (const int language : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "language " << language << " scale " << scale);
            // The text language and the state's locale are set to the same value so the texts and
            // the page's language button agree.
            SetLanguage(language);
            UI_Run_State state;
            state.active_locale = language;
            state.steamvr_folder_valid = true;
            state.steamvr_addon_registered = true;
            state.steamvr_path = "/home/user/.local/share/Steam/steamapps/common/SteamVR";
            state.model_is_gen2 = state.model_is_et = true;
            state.eyetracking_driver_registered = true;
            state.camera_firmware_version = "120";  // newer than the cameras: its update button shows
            state.firmware_version = "1.5.0";
            state.overdrive = true;
            state.effective_brightness = state.overdrive_brightness = 125;

            int fb_w = 0, fb_h = 0;
            float overflow = 0;
            for (int frame = 0; frame < 3; ++frame) {  // the first frames settle the layout
                testsupport::RenderHostFrame(
                    window,
                    [&] {
                        page.main_page(state, device);
                        // Read inside each frame's callback; only the value from the last of the
                        // three frames is checked.
                        overflow = ImGui::GetScrollMaxY();
                    },
                    fb_w, fb_h);
            }
            EXPECT_EQ(overflow, 0.0f) << "the page is taller than its window";
            // For example, language 2 at scale 2 gives main_page_ja_2.png.
            const std::string name = std::string("main_page_") + (language == 1 ? "en" : "ja") + "_" +
                                     std::to_string(static_cast<int>(scale)) + ".png";
            const std::filesystem::path shot = std::filesystem::path(ORLUNE_ARTIFACT_DIR) / name;
            EXPECT_TRUE(testsupport::SaveFramebufferPng(shot, fb_w, fb_h));

            std::vector<std::uint8_t> file;
            // The written picture is read back, capped at 64 MiB (64 << 20 bytes), to prove it
            // decodes and has exactly the window's size.
            ASSERT_EQ(platform::ReadWholeFile(shot, file, 64u << 20), platform::ReadFileResult::kOk);
            PngDecoder decoder;
            std::vector<std::uint8_t> rgba;
            decoder.decode(rgba, file.data(), file.size(), true);
            ASSERT_EQ(decoder.error, 0);
            EXPECT_EQ(decoder.info.width, static_cast<std::uint32_t>(width));
            EXPECT_EQ(decoder.info.height, static_cast<std::uint32_t>(height));
        }
        // Torn down in the reverse order of setup, once per scale, because each scale makes a new
        // window, context and atlas.
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
    }
    // Restores the shared globals so later tests start at scale 1 in language 1.
    main_page_services = saved_services;
    ui_shared.ui_scale = 1.0f;
    SetLanguage(1);
}

}  // namespace
