// The foveated-rendering page and its popups drawn by ImGui's real GLFW and OpenGL 3 back
// ends with the real fonts, on a private Xvfb display, in English and Japanese. The pictures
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
#include "ui/popups.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

// Draws the page alone and then each popup over it, in English (language 1) and Japanese (language
// 2), and saves one PNG per picture and language.
TEST(FoveatedScreenshot, PageAndPopupsInBothLanguages) {
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());
    const testsupport::TempDir& dir = session.dir;

    int max_texture = 0;
    GLFWwindow* window = testsupport::CreateHiddenGlWindow(600, 690, "dfr", &max_texture);
    ASSERT_NE(window, nullptr);

    UI page;
    ASSERT_TRUE(testsupport::InitRealImGui(window, page, max_texture));
    // Scales are pinned to 1 so that the pictures come out at the 600 x 690 window size whatever
    // display runs the test.
    ui_shared.ui_scale = 1.0f;
    UiScale = 1.0f;

    UI_Run_State& state = ui_run_state;
    state.settings_file = dir.file("orlune_settings.json");
    state.et_publish_memmap = true;

    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        page.localize_tables();
        state.active_locale = language;
        const std::string suffix = language == 1 ? "_en.png" : "_ja.png";
        // The empty name stands for the page with no popup and gives the file name "dfr_page".
        for (const char* name : {"", PopupName::DfrDisable, PopupName::DfrSettingsSuccess, PopupName::DfrSettingsFailure,
                                 PopupName::DfrConfirm, PopupName::DfrApps, PopupName::QuadViewSettings}) {
            bool opened = false;
            std::string file = *name ? std::string("popup_") + name : std::string("dfr_page");
            // Spaces and hyphens become underscores, so a name such as "a b-c" gives
            // "popup_a_b_c".
            for (char& c : file)
                if (c == ' ' || c == '-') c = '_';
            int fb_w = 0, fb_h = 0;
            // The popup is opened in the first frame only; the later frames draw it again so that
            // the page and the popup are fully laid out before the read.
            for (int frame = 0; frame < 4; ++frame)
                testsupport::RenderHostFrame(
                    window,
                    [&] {
                        page.dfr_page(state);
                        if (*name && !opened) ImGui::OpenPopup(name);
                        opened = true;
                        page.popups();
                    },
                    fb_w, fb_h);
            const fs::path shot = fs::path(ORLUNE_ARTIFACT_DIR) / (file + suffix);
            EXPECT_TRUE(testsupport::SaveFramebufferPng(shot, fb_w, fb_h)) << file;
            std::cout << "screenshot: " << shot.string() << std::endl;
            // Closes every open popup so the next name starts from the page alone.
            if (*name) ImGui::ClosePopupToLevel(0, false);
            EXPECT_TRUE(state.popup_request.empty()) << "drawing alone asked for nothing";
        }
    }

    // Puts back the shared state that other tests read: page 0, the default settings path and
    // English.
    state.page = 0;
    state.settings_file = UI_Run_State().settings_file;
    SetLanguage(1);
    // Shuts down in reverse order of set-up: the back ends before the ImGui context, and the
    // window last.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
}

}  // namespace
