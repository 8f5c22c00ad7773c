// "Eyetracking Advanced Settings" and "Select Running Apps" drawn by the real renderer with the
// program's fonts, in English and Japanese, kept in the build folder for a person to look at.
// Each popup must fit the window it is centred in.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "steamvr/running_apps.h"
#include "tests/support/real_window.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/popups.h"
#include "ui/ui.h"

namespace {

// Points settings_file at the session's temporary folder so nothing drawn here writes the real
// settings; the lines at the end put the file back, clear both app lists and return to language 1,
// as later tests expect English.
TEST(EyetrackingAdvancedScreenshot, BothPopupsInEnglishAndJapanese) {
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());
    const testsupport::TempDir& dir = session.dir;
    const std::string saved_file = ui_run_state.settings_file;
    ui_run_state.settings_file = dir.file("orlune_settings.json");
    {
        UI page;
        // The window takes the UI's own page size and locale assets, so each popup is centred and
        // measured in a window the size of the program's page, with the fonts each language needs.
        testsupport::RealWindow window(page.width, page.height, page.locale_assets, ORLUNE_ASSET_DIR);
        ASSERT_TRUE(window.ok());
        EXPECT_NE(window.fonts.normal, nullptr);

        // Running apps with a long title, a Japanese title and an empty one, so the picture shows
        // how rows of each kind are laid out.
        RunningApps = {{"vrchat", "VRChat"},
                       {"blender", "Blender 4.2 - scene.blend"},
                       {"game_ja", "ゲーム設定 - 視線トラッキング"},
                       {"terminal", ""}};
        ui_run_state.et_selected_apps = {{"steamvr_room", "SteamVR Home"}};
        ui_run_state.et_require_steamvr_presence = true;
        ui_run_state.apps_tab = 0;

        const struct Shot {
            const char* popup;
            const char* file;
        } shots[] = {{PopupName::EyetrackingAdvancedSettings, "eyetracking_advanced"},
                     {PopupName::SelectRunningApps, "select_running_apps"}};
        // Language 1 is saved as "en" and 2 as "ja"; localize_tables is run after each switch so
        // the tables hold that language's texts before the popups are drawn.
        for (const int language : {1, 2}) {
            SetLanguage(language);
            page.localize_tables();
            for (const Shot& shot : shots) {
                SCOPED_TRACE(testing::Message() << shot.popup << " language " << language);
                RequestPopup(ui_run_state, shot.popup);
                ImRect popup;
                // The rect is taken after each of the four frames; only the last frame in which
                // the popup window was found counts for the bounds check below.
                for (int frame = 0; frame < 4; ++frame) {  // the auto size settles over frames
                    window.Frame([&] {
                        OpenRequestedPopup(ui_run_state);
                        page.popups();
                    });
                    if (ImGuiWindow* w = ImGui::FindWindowByName(shot.popup)) popup = w->Rect();
                }
                // Every edge of the popup must lie inside the display, so a popup wider or taller
                // than the window, or pushed past one of its edges, fails here; the PNG is still
                // saved.
                const ImVec2 display = ImGui::GetIO().DisplaySize;
                EXPECT_GE(popup.Min.y, 0.0f);
                EXPECT_LE(popup.Max.y, display.y);
                EXPECT_GE(popup.Min.x, 0.0f);
                EXPECT_LE(popup.Max.x, display.x);
                const std::string name =
                    std::string(shot.file) + "_" + (language == 1 ? "en" : "ja") + ".png";
                // For example, the running-apps popup in Japanese is saved as
                // "select_running_apps_ja.png" in ORLUNE_ARTIFACT_DIR.
                EXPECT_TRUE(window.Save(std::filesystem::path(ORLUNE_ARTIFACT_DIR) / name));
                // Closed again, so the next popup opens alone.
                window.Frame([&] {
                    if (ImGui::BeginPopupModal(shot.popup)) {
                        ImGui::CloseCurrentPopup();
                        ImGui::EndPopup();
                    }
                });
            }
        }
    }
    RunningApps.clear();
    ui_run_state.et_selected_apps.clear();
    ui_run_state.settings_file = saved_file;
    SetLanguage(1);
}

}  // namespace
