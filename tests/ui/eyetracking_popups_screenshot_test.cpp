// The eye-tracking popups drawn by the real renderer with the program's fonts, in English and
// Japanese, kept in the build folder for a person to look at. Each popup must fit the window
// it is centred in, and every item of it must stay inside the popup.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <map>

#include "core/log.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "tests/support/real_window.h"
#include "tests/support/screenshot_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "ui/popups.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"

namespace {

// The items each frame drew, by label.
class ItemRecorder : public WidgetProbe {
  public:
    // Keyed by label, so a second item drawn under the same label replaces the first, and the map
    // keeps the last record for each label.
    void Record(const WidgetRecord& record) override { items[record.label] = record; }
    std::map<std::string, WidgetRecord> items;
};

TEST(EyetrackingPopupsScreenshot, EveryPopupInEnglishAndJapanese) {
    testsupport::ScreenshotSession session;
    ASSERT_TRUE(session.ok());
    const testsupport::TempDir& dir = session.dir;
    // The settings file and locale are saved here and put back at the end, and settings_file
    // points into the session's folder meanwhile, so a popup that saves writes there.
    const std::string saved_file = ui_run_state.settings_file;
    const std::int32_t saved_locale = ui_run_state.active_locale;
    ui_run_state.settings_file = dir.file("orlune_settings.json");
    const std::string model = "s3://b/u/2025-01-15_10-30-00/eye.model";
    // Longer than half the window in both scripts: the headers show it shortened.
    const std::string label = "Halo mount, evening session - ハローマウント用の夕方のセッションで登録したモデル";
    {
        // The list, the selection and the label are set under the state's guard; the label's key
        // is the model's path without its leading folders and ".model", the name the popups look
        // labels up by.
        std::lock_guard lock(ui_run_state.guard);
        ui_run_state.model_list = {{model, "eyetracking/Models", ModelKindCloud}};
        ui_run_state.et_selected_model = model;
        ui_run_state.et_labeled_models = {{"2025-01-15_10-30-00/eye", label}};
    }
    ItemRecorder recorder;
    // Installed before any frame is drawn and removed again before the recorder leaves scope, so
    // the probe never points at a dead object.
    SetWidgetProbe(&recorder);
    {
        UI page;
        testsupport::RealWindow window(page.width, page.height, page.locale_assets, ORLUNE_ASSET_DIR);
        ASSERT_TRUE(window.ok());
        EXPECT_NE(window.fonts.normal, nullptr);

        const char* popups[] = {PopupName::EnrollConfirm,    PopupName::EnableAlignmentHelper,
                                PopupName::AlignmentHelperRequirements, PopupName::OpenXRLayers,
                                PopupName::EyeViewerWarning, PopupName::AccuracyTips,
                                PopupName::LabelModel,       PopupName::RemoveModel,
                                PopupName::ModelTraining};
        // 1 and 2 are the two languages, as the "_en" and "_ja" file names below show.
        for (const int language : {1, 2}) {
            SetLanguage(language);
            // The page's tables are rebuilt after SetLanguage so its texts come from the language
            // just set.
            page.localize_tables();
            ui_run_state.active_locale = language;
            for (const char* popup : popups) {
                SCOPED_TRACE(testing::Message() << popup << " language " << language);
                // Refilled for every popup so the name popups show the long label whatever an
                // earlier popup left in the field.
                ui_run_state.model_name_input = label;
                RequestPopup(ui_run_state, popup);
                ImRect rect;
                // The recorder is cleared each frame, so after the loop it holds only the last
                // frame's items, and rect is the popup's last size.
                for (int frame = 0; frame < 4; ++frame) {  // the auto size settles over frames
                    recorder.items.clear();
                    window.Frame([&] {
                        OpenRequestedPopup(ui_run_state);
                        page.popups();
                    });
                    if (ImGuiWindow* w = ImGui::FindWindowByName(popup)) rect = w->Rect();
                }
                const ImVec2 display = ImGui::GetIO().DisplaySize;
                EXPECT_GE(rect.Min.x, 0.0f);
                EXPECT_GE(rect.Min.y, 0.0f);
                EXPECT_LE(rect.Max.x, display.x);
                EXPECT_LE(rect.Max.y, display.y);
                EXPECT_FALSE(recorder.items.empty());
                // Only the horizontal extent of each item is checked against the popup.
                for (const auto& [name, item] : recorder.items) {
                    EXPECT_GE(item.min.x, rect.Min.x) << name;
                    EXPECT_LE(item.max.x, rect.Max.x) << name;
                }
                // Spaces and dashes become underscores, so a popup named "A b-c" is saved as
                // popup_A_b_c_en.png.
                std::string file = std::string("popup_") + popup + (language == 1 ? "_en.png" : "_ja.png");
                for (char& c : file)
                    if (c == ' ' || c == '-') c = '_';
                EXPECT_TRUE(window.Save(std::filesystem::path(ORLUNE_ARTIFACT_DIR) / file));
                // One extra frame closes every open popup, so the next popup starts with none
                // open.
                window.Frame([&] { ImGui::ClosePopupToLevel(0, false); });
                EXPECT_TRUE(ui_run_state.popup_request.empty()) << "drawing alone asked for nothing";
            }
        }
    }
    SetWidgetProbe(nullptr);
    {
        std::lock_guard lock(ui_run_state.guard);
        ui_run_state.model_list.clear();
        ui_run_state.et_selected_model.clear();
        ui_run_state.et_labeled_models.clear();
        ui_run_state.model_name_input.clear();
    }
    ui_run_state.active_locale = saved_locale;
    ui_run_state.settings_file = saved_file;
    // Language 1 is left active for the tests that run after this one.
    SetLanguage(1);
}

}  // namespace
