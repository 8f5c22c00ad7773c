// The SteamVR warnings page and the SteamVR and guide popups drawn by ImGui's real GLFW and
// OpenGL 3 back ends with the real fonts and images, on a private Xvfb display. The pictures
// are kept in the build folder for a person to look at.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>
#include <functional>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "tests/support/gl_window.h"
#include "tests/support/screenshot.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/gif_animation.h"
#include "ui/popups.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

// Draws the warnings page and five popups in languages 1 and 2, saving one PNG for each. At the
// end the global run state, language and ImGui context are put back to page 0, no warnings and
// language 1, because all of them outlive this test.
TEST(SteamVRScreenshot, WarningsPageAndPopupsInBothLanguages) {
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());
    const testsupport::TempDir& dir = session.dir;
    // The asset images folder is linked into the temporary folder, so lookups of images under it
    // find the real files.
    fs::create_directory_symlink(fs::path(ORLUNE_ASSET_DIR) / "images", dir.path() / "images");

    int max_texture = 0;
    // max_texture receives the GL texture size limit, which is then passed on to InitRealImGui.
    GLFWwindow* window = testsupport::CreateHiddenGlWindow(600, 690, "steamvr", &max_texture);
    ASSERT_NE(window, nullptr);

    UI page;
    ASSERT_TRUE(testsupport::InitRealImGui(window, page, max_texture));
    // Both scale values are set to 1 so the pictures are drawn at unscaled size.
    ui_shared.ui_scale = 1.0f;
    UiScale = 1.0f;

    UI_Run_State& state = ui_run_state;
    state.settings_file = dir.file("orlune_settings.json");
    {
        // active_warnings is shared under state.guard, so it is written while holding that lock.
        std::lock_guard lock(state.guard);
        state.active_warnings = {0, 1, 2, 3, 5, 6};
    }

    // Draws frames of the host window with body, the last one saved as name.
    auto shoot = [&](const std::string& name, const std::function<void()>& body, int frames) {
        // RenderHostFrame fills fb_w and fb_h on every frame; the size from the last frame is the
        // one saved.
        int fb_w = 0, fb_h = 0;
        for (int frame = 0; frame < frames; ++frame) testsupport::RenderHostFrame(window, body, fb_w, fb_h);
        const fs::path shot = fs::path(ORLUNE_ARTIFACT_DIR) / name;
        EXPECT_TRUE(testsupport::SaveFramebufferPng(shot, fb_w, fb_h)) << name;
        std::cout << "screenshot: " << shot.string() << std::endl;
    };

    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        // localize_tables runs after SetLanguage, so the page's tables take the texts of the
        // language just chosen.
        page.localize_tables();
        const std::string suffix = language == 1 ? "_en.png" : "_ja.png";
        state.page = 2;
        shoot("steamvr_warnings_page" + suffix, [&] { page.steamvr_warnings_page(state); }, 3);
        // Drawing the page must not move off it, so page stays at 2.
        EXPECT_EQ(state.page, 2u);
        for (const char* name : {PopupName::RestartSteamVR, PopupName::IgnoreSetting, PopupName::AlignmentHelperGuide,
                                 PopupName::UtilityUpdateFix, PopupName::SteamVRAddOn}) {
            bool opened = false;
            std::string file = name;
            // Spaces and hyphens become underscores. For example, "Restart SteamVR" in language 1
            // is saved as popup_Restart_SteamVR_en.png.
            for (char& c : file)
                if (c == ' ' || c == '-') c = '_';
            shoot("popup_" + file + suffix,
                  [&] {
                      page.steamvr_warnings_page(state);
                      // The popup is opened only on the first frame; the later frames just draw
                      // it, and four frames give the auto-sized popup time to reach its final
                      // size.
                      if (!opened) ImGui::OpenPopup(name);
                      opened = true;
                      page.popups();
                  },
                  4);
            // Only the two guide popups load an animation; the others must leave the texture at 0.
            const bool guide =
                std::string(name) == PopupName::AlignmentHelperGuide || std::string(name) == PopupName::UtilityUpdateFix;
            EXPECT_EQ(gif_animation.texture != 0, guide) << name << ": only a guide shows an animation";
            // All popups are closed, the guide flag is cleared and the gif is freed, so the next
            // popup starts with no animation loaded.
            ImGui::ClosePopupToLevel(0, false);
            state.guide_gif_loaded = false;
            free_gif();
        }
    }

    {
        std::lock_guard lock(state.guard);
        state.active_warnings.clear();
    }
    state.page = 0;
    SetLanguage(1);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
}

}  // namespace
