// The eye-tracking popups drawn headless through the program's own popups (the frame services'
// popup drawing, the real enrollment launcher with the fake enrollment tool, OpenXR layer
// folders, a model store and model service client against a loopback service, the settings
// file and xdg-open): clicks on labels, then what shows, what opens next, what runs
// and what is saved.
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utf.h"
#include "eyetracking/enrollment.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "steamvr/environment_checks.h"
#include "tests/support/fake_enroll_tool.h"
#include "tests/support/model_service.h"
#include "tests/support/popup_driver.h"
#include "tests/support/program_pages.h"
#include "tests/support/saved_settings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "ui/eyetracking_page.h"
#include "ui/eyetracking_popups.h"
#include "ui/model_list.h"
#include "ui/popups.h"
#include "ui/ui.h"
#include "ui/widgets.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeEnrollTool;
using testsupport::ReadText;
using testsupport::WaitFor;
using testsupport::WriteText;

// A cloud model path; its display name is the part after the second folder, without ".model".
const std::string kCloud = "s3://b/u/2025-01-15_10-30-00/eye.model";
// The key that labels and removals are stored under, as the label and remove tests check.
const std::string kCloudName = "2025-01-15_10-30-00/eye";  // its display name without label
// A second cloud model, which must stay listed when kCloud is removed.
const std::string kOtherCloud = "s3://b/u/2025-02-01_08-00-00/eye.model";

// The fields of the program's state that these popups read or write, as a fresh start has them.
void ResetEyetrackingFields(UI_Run_State& s) {
    std::lock_guard lock(s.guard);
    s.popup_request.clear();
    // Page 3 is the starting page; the alignment-helper test expects 4 only after its OK.
    s.page = 3;
    s.active_locale = 1;
    s.model_list.clear();
    s.model_list_filter = 2;
    s.et_selected_model.clear();
    s.et_labeled_models.clear();
    s.et_removed_models.clear();
    s.et_enabled = false;
    s.enabled_alignment_helper = false;
    s.seen_alignment_guide = false;
    s.viewer_enabled = false;
    s.model_name_input.clear();
    // Spaces and both quote kinds, so the tool's argument check shows the token reaching it as a
    // single unchanged argument.
    s.et_user_token = "tok 'one' \"two\"";
    s.model_training = false;
    s.training_seen = false;
}

class EyetrackingPopupsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            // Each folder is created and limited to its owner, then set in the environment, so
            // nothing the program writes reaches the user's real folders.
            fs::create_directories(dir.path() / name);
            // The user's alone, as a runtime folder must be to be used.
            fs::permissions(dir.path() / name, fs::perms::owner_all);
            env.Set(name, (dir.path() / name).string());
        }
        // The system's layer folders are those under the fixture's root.
        env.Set("XDG_CONFIG_DIRS", std::nullopt);
        // With both search lists unset, only the root below decides which OpenXR layers are found.
        env.Set("XDG_DATA_DIRS", std::nullopt);
        saved_sources = environment_sources;
        // InstallLayer writes its manifests under this root.
        environment_sources.openxr_system_root = dir.path() / "root";
        // xdg-open records the address it was given.
        WriteText(dir.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + dir.file("opened") + "'\n");
        ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
        // Put first on PATH so this script is found ahead of any other xdg-open.
        env.Set("PATH", dir.file("bin") + ":" + std::getenv("PATH"));

        // The log is read back by EnrollmentLaunched, so it must point into the test's folder.
        LogFile.Open(dir.file("utility.log"));
        saved_enrollment = enrollment_services;
        // Message boxes are collected instead of shown, so a test can compare their texts.
        enrollment_services.message_box = [this](const std::string& text) { messages.push_back(text); };
        saved_settings_file = ui_run_state.settings_file;
        ui_run_state.settings_file = dir.file("orlune_settings.json");
        ResetEyetrackingFields(ui_run_state);
        // With this hook, each SetLanguage also rebuilds ui's tables in the new language.
        SetLocalizeTablesHook([] { ui.localize_tables(); });
        SetLanguage(1);
        saved_services = ui.popup_services;
        // The driver draws through the same popup function the frame loop uses.
        driver.popups = ui.frame_services().popups;
    }
    void TearDown() override {
        // The fake tool is released and the enrollment waiters joined before the enrollment
        // services are restored, because message_box captures this fixture.
        tool.reset();
        JoinEnrollmentWaiters();
        ui.popup_services = saved_services;
        eyetracking_page_services = EyetrackingPageServices();
        ResetEyetrackingFields(ui_run_state);
        ui_run_state.settings_file = saved_settings_file;
        SetLanguage(1);
        SetLocalizeTablesHook(nullptr);
        enrollment_services = saved_enrollment;
        environment_sources = saved_sources;
        LogFile.Close();
    }

    void Show(const char* name) { driver.Show(name); }
    bool Click(const std::string& label) { return driver.Click(label, 2); }
    std::vector<std::string> OpenPopups() const { return testsupport::PopupDriver::OpenPopups(); }
    const WidgetRecord* Find(const std::string& label) const { return harness.Find(label); }
    std::string Shown(const std::string& label) const {
        const WidgetRecord* r = Find(label);
        // An item that was not drawn gives a marker text, so a failing comparison shows why it
        // failed.
        return r ? r->text : "<not drawn>";
    }

    // The settings as the file holds them now.
    static std::unique_ptr<UI_Run_State> Saved() { return testsupport::SavedSettings(ui_run_state.settings_file); }
    bool FileWritten() const { return fs::exists(ui_run_state.settings_file); }
    std::string LogText() const { return ReadText(dir.file("utility.log")); }
    // Launching is judged only by this log line.
    bool EnrollmentLaunched() const { return LogText().find("Enrollment launched successfully") != std::string::npos; }

    // Placed in the test's folder, which in_dir makes the current folder.
    void PlaceTool() { tool = std::make_unique<FakeEnrollTool>(dir.path() / kEnrollmentTool); }
    void InstallLayer(const std::string& file) {
        // An implicit layer manifest under the fixture's root; its content does not matter here.
        WriteText(dir.path() / "root" / "usr" / "share" / "openxr" / "1" / "api_layers" / "implicit.d" / file, "{}");
    }

    testsupport::TempDir dir;
    // Declared after dir and destroyed before it, so the old folder is entered again before dir is
    // removed.
    testsupport::ScopedChdir in_dir{dir.path()};  // the executable's folder
    testsupport::ScopedEnv env;
    EnvironmentSources saved_sources;
    EnrollmentServices saved_enrollment;
    std::string saved_settings_file;
    PopupServices saved_services;
    std::vector<std::string> messages;
    std::unique_ptr<FakeEnrollTool> tool;
    // Draws the global ui; harness is the driver's own, so Find sees what the driver drew.
    testsupport::PopupDriver driver{ui};
    testsupport::ImGuiHarness& harness = driver.harness;
};

TEST_F(EyetrackingPopupsTest, EnrollConfirmWarnsOfTheModelsOnlyWhenThereAreAny) {
    // With no models, only the no-models text shows.
    Show(PopupName::EnrollConfirm);
    EXPECT_NE(Find(GetText(242)), nullptr);
    EXPECT_EQ(Find(GetText(241)), nullptr);

    {
        std::lock_guard lock(ui_run_state.guard);
        ui_run_state.model_list.push_back({kCloud, "eyetracking/Models", ModelKindCloud});
    }
    // One frame is enough for the popup to pick up the changed list.
    driver.Frames(1);
    EXPECT_NE(Find(GetText(241)), nullptr);
    EXPECT_EQ(Find(GetText(242)), nullptr);
    EXPECT_NE(Find(GetText(243)), nullptr);
}

TEST_F(EyetrackingPopupsTest, PrivacyLinkFollowsTheSentenceInEnglishAndHasItsOwnLineInJapanese) {
    // The link's place depends on the language, so each language is checked.
    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        ui_run_state.active_locale = language;
        Show(PopupName::EnrollConfirm);
        const WidgetRecord* sentence = Find(GetText(244));
        const WidgetRecord* link = Find(GetText(245));
        ASSERT_NE(sentence, nullptr);
        ASSERT_NE(link, nullptr);
        if (language == 1) {
            // English: the link continues the sentence's line, to the right of its last word.
            EXPECT_FLOAT_EQ(link->min.y, sentence->min.y);
            EXPECT_GT(link->min.x, sentence->max.x);
        } else {
            // Japanese: the link starts a new line below the sentence, level with its start.
            EXPECT_GE(link->min.y, sentence->max.y);
            EXPECT_FLOAT_EQ(link->min.x, sentence->min.x);
        }
        EXPECT_FALSE(harness.VerticesOfColor(ImVec4(0.2f, 0.6f, 1.0f, 1.0f)).empty()) << "the link colour";

        ASSERT_TRUE(Click(GetText(245)));
        // The address may be written after the click returns, so the file is polled.
        EXPECT_TRUE(WaitFor([&] { return ReadText(dir.file("opened")) == AppConstants.PrivacyLink; }));
        // Removed so the second language has to write it anew.
        fs::remove(dir.file("opened"));
        EXPECT_EQ(OpenPopups(), std::vector<std::string>{PopupName::EnrollConfirm});  // the link keeps it open
        ASSERT_TRUE(Click(GetText(56)));
        EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    }
}

// A layer manifest is installed and eye tracking is on, to see what Start does when layers are
// present.
TEST_F(EyetrackingPopupsTest, StartWithOpenXRLayersWarnsFirstAndTheWarningsOkStartsTheTool) {
    PlaceTool();
    InstallLayer("XrApiLayer_overlay.json");
    ui_run_state.et_enabled = true;
    Show(PopupName::EnrollConfirm);
    // Start opens the layers warning instead of the tool, and eye tracking stays on until the
    // warning's OK.
    ASSERT_TRUE(Click(GetText(246)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{PopupName::OpenXRLayers});
    EXPECT_NE(Find(GetText(255)), nullptr);
    EXPECT_FALSE(EnrollmentLaunched());
    EXPECT_TRUE(ui_run_state.et_enabled);

    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    ASSERT_TRUE(tool->WaitStarted());
    // Language 1 passes locale "0"; the next test shows language 2 passing "1".
    EXPECT_EQ(tool->Args(),
              (std::vector<std::string>{"--token", ui_run_state.et_user_token, "--locale", "0", "--xr-mode", "on"}));
    EXPECT_TRUE(messages.empty());
    {
        std::lock_guard lock(ui_run_state.guard);
        // Eye tracking is off while the tool runs and is switched back on after it quits.
        EXPECT_FALSE(ui_run_state.et_enabled);  // the tool has the cameras
    }
    tool->Quit();
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(ui_run_state.guard);
        return ui_run_state.et_enabled.load();
    }));
}

TEST_F(EyetrackingPopupsTest, StartWithoutLayersStartsTheToolAtOnceAndCancelStartsNothing) {
    PlaceTool();
    // Layer folders holding no manifest count nothing.
    fs::create_directories(dir.path() / "root/etc/xdg/openxr/1/api_layers/explicit.d");
    Show(PopupName::EnrollConfirm);
    // Cancel closes the popup and launches nothing.
    ASSERT_TRUE(Click(GetText(56)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_FALSE(EnrollmentLaunched());

    SetLanguage(2);
    ui_run_state.active_locale = 2;
    Show(PopupName::EnrollConfirm);
    // With no manifest, Start launches at once, without the layers warning.
    ASSERT_TRUE(Click(GetText(246)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_TRUE(EnrollmentLaunched());
    ASSERT_TRUE(tool->WaitStarted());
    EXPECT_EQ(tool->Args(),
              (std::vector<std::string>{"--token", ui_run_state.et_user_token, "--locale", "1", "--xr-mode", "on"}));
    EXPECT_TRUE(messages.empty());
}

// No tool is placed, so starting it fails.
TEST_F(EyetrackingPopupsTest, StartWithoutTheToolSaysSoAndLeavesEyeTrackingOn) {
    ui_run_state.et_enabled = true;
    Show(PopupName::EnrollConfirm);
    ASSERT_TRUE(Click(GetText(246)));
    // The failure reaches the user as a single message box, and eye tracking stays on.
    EXPECT_EQ(messages, std::vector<std::string>{GetText(17)});
    EXPECT_TRUE(ui_run_state.et_enabled);
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
}

TEST_F(EyetrackingPopupsTest, EnableAlignmentHelperShowsTheGuideOnlyTheFirstTimeAndSaves) {
    Show(PopupName::EnableAlignmentHelper);
    ASSERT_TRUE(Click(GetText(250)));  // No
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_FALSE(ui_run_state.enabled_alignment_helper);
    // No writes nothing, not even a settings file.
    EXPECT_FALSE(FileWritten());

    Show(PopupName::EnableAlignmentHelper);
    ASSERT_TRUE(Click(GetText(249)));  // Yes
    // The first Yes also opens the guide and saves that it has been seen.
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{PopupName::AlignmentHelperGuide});
    EXPECT_TRUE(ui_run_state.enabled_alignment_helper);
    EXPECT_TRUE(Saved()->enabled_alignment_helper);
    EXPECT_TRUE(Saved()->seen_alignment_guide);
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});

    // Switched off elsewhere, then on again: no guide this time.
    ui_run_state.enabled_alignment_helper = false;
    // Saved so the file holds the helper as off before it is switched on again.
    SaveSettings(ui_run_state);
    Show(PopupName::EnableAlignmentHelper);
    ASSERT_TRUE(Click(GetText(249)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    // The guide was seen before, so this Yes asks for no further popup.
    EXPECT_TRUE(ui_run_state.popup_request.empty());
    EXPECT_TRUE(Saved()->enabled_alignment_helper);
}

TEST_F(EyetrackingPopupsTest, AlignmentHelperRequirementsOkLeadsToTheFoveatedRenderingPage) {
    Show(PopupName::AlignmentHelperRequirements);
    EXPECT_NE(Find(GetText(252)), nullptr);
    // Cancel stays on the current page.
    ASSERT_TRUE(Click(GetText(56)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_EQ(ui_run_state.page, 3u);

    Show(PopupName::AlignmentHelperRequirements);
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    // OK moves to page 4.
    EXPECT_EQ(ui_run_state.page, 4u);
}

TEST_F(EyetrackingPopupsTest, EyeViewerSwitchAsksFirstAndTheWarningsOkOpensTheViewerUnsaved) {
    const auto row = std::find_if(ui.toggle_rows.begin(), ui.toggle_rows.end(),
                                  [](const ToggleRow& r) { return r.id == "##view"; });
    ASSERT_NE(row, ui.toggle_rows.end());
    // Switching the viewer row on does not turn the viewer on; it asks for the warning first.
    row->set(true);
    EXPECT_FALSE(ui_run_state.viewer_enabled);
    // The requested popup opens over the following frames.
    driver.Frames(3);
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{PopupName::EyeViewerWarning});
    EXPECT_NE(Find(GetText(256)), nullptr);
    EXPECT_NE(Find(GetText(257)), nullptr);
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_TRUE(ui_run_state.viewer_enabled);
    // The viewer is turned on but not saved, so no settings file exists.
    EXPECT_FALSE(FileWritten());
}

TEST_F(EyetrackingPopupsTest, AccuracyTipsListsEveryTipInOrderInEitherLanguage) {
    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        Show(PopupName::AccuracyTips);
        // Starts below any position, so the first tip always passes.
        float last_y = -1;
        // Texts 284 to 288 must be drawn and each must sit lower than the one before.
        for (TextId id = 284; id <= 288; ++id) {
            const WidgetRecord* tip = Find(GetText(id));
            ASSERT_NE(tip, nullptr) << id;
            EXPECT_GT(tip->min.y, last_y) << id;
            last_y = tip->min.y;
        }
        ASSERT_TRUE(Click(GetText(55)));
        EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    }
}

TEST_F(EyetrackingPopupsTest, ModelTrainingOkCloses) {
    Show(PopupName::ModelTraining);
    EXPECT_NE(Find(GetText(261)), nullptr);
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
}

TEST_F(EyetrackingPopupsTest, LabelModelStoresTheLabelUnderTheUnlabelledName) {
    ui_run_state.et_selected_model = kCloud;
    Show(PopupName::LabelModel);
    // With no label, the header shows the display name.
    EXPECT_EQ(Shown("##model-header"), "Rename model: " + kCloudName);

    // An empty field keeps the popup open and changes nothing.
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{PopupName::LabelModel});
    // OK with an empty field changes nothing and keeps the popup open.
    EXPECT_FALSE(FileWritten());

    // A label is the user's text, never a format.
    const std::string label = "Work 100%s %n";
    ASSERT_TRUE(Click("##ModelName"));
    harness.Type(label);
    // The typed text reaches the field within two frames.
    driver.Frames(2);
    EXPECT_EQ(ui_run_state.model_name_input, label);
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    // After OK the field is emptied and the label is saved under kCloudName.
    EXPECT_TRUE(ui_run_state.model_name_input.empty());
    EXPECT_EQ(Saved()->et_labeled_models, (std::unordered_map<std::string, std::string>{{kCloudName, label}}));
    // The list names the model by its label now.
    EXPECT_EQ(eyetracking::ModelDisplayName(kCloud, false, ui_run_state), label);

    // Renamed again: the new label replaces the old one under the same name.
    ui_run_state.model_name_input = label;
    Show(PopupName::LabelModel);
    // The field was refilled with the label, and the header now shows the label too.
    EXPECT_EQ(Shown("##model-header"), "Rename model: " + label);
    ASSERT_TRUE(Click("##ModelName"));
    harness.Type("2");
    driver.Frames(2);
    ASSERT_TRUE(Click(GetText(55)));
    // Still one entry, under the same key, now with the new text.
    EXPECT_EQ(Saved()->et_labeled_models, (std::unordered_map<std::string, std::string>{{kCloudName, label + "2"}}));

    // Cancel closes and leaves the field as typed.
    ui_run_state.model_name_input = "draft";
    Show(PopupName::LabelModel);
    ASSERT_TRUE(Click(GetText(56)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_EQ(ui_run_state.model_name_input, "draft");
    // Cancel changes neither the field nor the stored label.
    EXPECT_EQ(ui_run_state.et_labeled_models.at(kCloudName), label + "2");
}

TEST_F(EyetrackingPopupsTest, RemoveModelHidesItDeselectsItAndSwitchesEyeTrackingOffOnce) {
    // The service's last list, as a client fetched it, and a store over the test's folders.
    testsupport::FakeModelService service;
    // The service lists both cloud models, and the client keeps that list after the fetch below.
    service.Set("/get_user_files", {200, "[\"" + kCloud + "\", \"" + kOtherCloud + "\"]"});
    eyetracking::ModelServiceClient client{service.url()};
    eyetracking::ModelStore store{ui_run_state, client, dir.path() / "data"};
    eyetracking_page_services.client = &client;
    eyetracking_page_services.store = &store;
    client.FetchUserFiles();
    ASSERT_EQ(client.files(), (std::vector<std::string>{kCloud, kOtherCloud}));
    // A local model file next to the cloud models.
    WriteText("eyetracking/Models/local.model", "l");
    ui_run_state.et_selected_model = kCloud;
    ui_run_state.et_enabled = true;
    ui_run_state.et_labeled_models[kCloudName] = "Mine";
    // A filled field; the empty-field case is the next test.
    ui_run_state.model_name_input = "Mine";

    Show(PopupName::RemoveModel);
    // The header names the model by its label.
    EXPECT_EQ(Shown("##model-header"), "Remove model: Mine");
    EXPECT_NE(Find(GetText(260)), nullptr);
    // Yes removes the model.
    ASSERT_TRUE(Click(GetText(249)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    {
        std::lock_guard lock(ui_run_state.guard);
        EXPECT_EQ(ui_run_state.et_removed_models, std::vector<std::string>{kCloudName});
        std::vector<std::string> names;
        for (const ModelEntry& e : ui_run_state.model_list) names.push_back(e.name);
        // Only the removed model goes; the other cloud model stays first and the local file
        // second.
        EXPECT_EQ(names, (std::vector<std::string>{kOtherCloud, "local.model"}));
        EXPECT_TRUE(ui_run_state.et_selected_model.empty());
        EXPECT_FALSE(ui_run_state.et_enabled);
        EXPECT_TRUE(ui_run_state.model_name_input.empty());
    }
    EXPECT_EQ(Saved()->et_removed_models, std::vector<std::string>{kCloudName});
    EXPECT_TRUE(Saved()->et_selected_model.empty());
    EXPECT_FALSE(Saved()->et_enabled);

    // Removed already: the popup still closes and empties the field, and changes nothing else.
    fs::remove(ui_run_state.settings_file);
    ui_run_state.et_selected_model = kCloud;
    ui_run_state.et_enabled = true;
    ui_run_state.model_name_input = "Mine";
    Show(PopupName::RemoveModel);
    ASSERT_TRUE(Click(GetText(249)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_TRUE(ui_run_state.model_name_input.empty());
    EXPECT_EQ(ui_run_state.et_removed_models, std::vector<std::string>{kCloudName});
    // The model is in the removed list already, so eye tracking is not switched off again and
    // nothing is saved.
    EXPECT_TRUE(ui_run_state.et_enabled);
    EXPECT_FALSE(FileWritten());
}

TEST_F(EyetrackingPopupsTest, RemoveModelWithAnEmptyFieldStaysOpenAndNoCloses) {
    ui_run_state.et_selected_model = kCloud;
    Show(PopupName::RemoveModel);
    // With an empty field Yes does nothing and the popup stays open.
    ASSERT_TRUE(Click(GetText(249)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{PopupName::RemoveModel});
    // No closes without removing or saving.
    ASSERT_TRUE(Click(GetText(250)));
    EXPECT_EQ(OpenPopups(), std::vector<std::string>{});
    EXPECT_TRUE(ui_run_state.et_removed_models.empty());
    EXPECT_FALSE(FileWritten());
}

// A long label shows as a prefix of whole characters ending in "..." that fits half the window.
TEST_F(EyetrackingPopupsTest, LongModelNamesAreShortenedToHalfTheWindow) {
    std::string label;
    // 40 times five characters, 200 in all, 600 bytes, far wider than the header allows.
    for (int i = 0; i < 40; ++i) label += "視線モデル";
    ui_run_state.et_selected_model = kCloud;
    ui_run_state.et_labeled_models[kCloudName] = label;
    ui_run_state.model_name_input = label;
    for (const char* popup : {PopupName::LabelModel, PopupName::RemoveModel}) {
        SCOPED_TRACE(popup);
        Show(popup);
        const std::string shown = Shown("##model-header");
        const std::string full = (popup == PopupName::LabelModel ? "Rename model: " : "Remove model: ") + label;
        ASSERT_GT(shown.size(), 3u);
        EXPECT_EQ(shown.substr(shown.size() - 3), "...");
        const std::string prefix = shown.substr(0, shown.size() - 3);
        // The shown prefix is a byte-for-byte start of the full header.
        EXPECT_EQ(full.compare(0, prefix.size(), prefix), 0);
        // Compared as decoded characters, so a cut inside a character would not match.
        EXPECT_EQ(FromUtf8(prefix), FromUtf8(full).substr(0, FromUtf8(prefix).size())) << "a whole character cut";
        // The header is held to 300 pixels, and the popup to 600 below.
        EXPECT_LE(ImGui::CalcTextSize(shown.c_str()).x, 300.0f);
        const ImGuiWindow* w = testsupport::PopupDriver::Drawn(popup);
        ASSERT_NE(w, nullptr);
        EXPECT_LE(w->Size.x, 600.0f);
        // Closed without changes, so the next popup starts from the same state.
        ASSERT_TRUE(Click(popup == PopupName::LabelModel ? GetText(56) : GetText(250)));
    }
}

// From the page's icons through the popups and back to the page's model combo, as the frame
// loop draws them.
TEST(EyetrackingPopupsFromThePage, ALabelShowsInTheComboAndARemovedModelLeavesIt) {
    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::ScopedEnv env;
    // Model data goes to the test's folder.
    env.Set("XDG_DATA_HOME", dir.file("data"));
    LogFile.Open(dir.file("utility.log"));
    UI test_ui;
    SetLanguage(1);
    test_ui.localize_tables();
    testsupport::FakeModelService service;
    eyetracking::ModelServiceClient client{service.url()};
    eyetracking::ModelStore store{ui_run_state, client, dir.path() / "data"};
    eyetracking_page_services.client = &client;
    eyetracking_page_services.store = &store;
    ResetEyetrackingFields(ui_run_state);
    ui_run_state.settings_file = dir.file("orlune_settings.json");
    ui_run_state.et_enabled = true;
    WriteText("eyetracking/Models/local.model", "l");
    WriteText("eyetracking/Models/other.model", "o");
    // The list is built from the two local model files.
    rebuild_model_list(ui_run_state, store, {});
    ui_run_state.et_selected_model = "local.model";
    {
        testsupport::ProgramPages pages{test_ui, ImVec2(600, 900)};
        const auto shown = [&](const std::string& label) {
            const WidgetRecord* r = pages.imgui.Find(label);
            return r ? r->text : "<not drawn>";
        };
        pages.Settle();
        // The combo shows a local model's name without ".model".
        EXPECT_EQ(shown("##ModelSelectCombo"), "local");

        ASSERT_TRUE(pages.Click("##modeledit"));
        pages.Settle();
        ASSERT_TRUE(testsupport::ProgramPages::Open(PopupName::LabelModel));
        ASSERT_TRUE(pages.Click("##ModelName"));
        // Appended to the name the field starts with, so the label becomes "local (mine)".
        pages.imgui.Type(" (mine)");
        pages.Settle();
        ASSERT_TRUE(pages.Click(GetText(55)));
        pages.Settle();
        EXPECT_FALSE(testsupport::ProgramPages::Open(PopupName::LabelModel));
        // The combo now shows the label instead of the file name.
        EXPECT_EQ(shown("##ModelSelectCombo"), "local (mine)");

        ASSERT_TRUE(pages.Click("##modelremove"));
        pages.Settle();
        ASSERT_TRUE(testsupport::ProgramPages::Open(PopupName::RemoveModel));
        EXPECT_EQ(shown("##model-header"), "Remove model: local (mine)");
        ASSERT_TRUE(pages.Click(GetText(249)));
        pages.Settle();
        EXPECT_FALSE(testsupport::ProgramPages::Open(PopupName::RemoveModel));
        // After removal nothing is selected, and the combo shows the placeholder text.
        EXPECT_EQ(shown("##ModelSelectCombo"), shown_text(GetText(324)));  // nothing chosen
        std::vector<std::string> listed;
        for (const ModelEntry& e : ui_run_state.model_list) listed.push_back(e.name);
        EXPECT_EQ(listed, std::vector<std::string>{"other.model"});
        EXPECT_FALSE(ui_run_state.et_enabled);
        const auto saved = testsupport::SavedSettings(ui_run_state.settings_file);
        // The removal is saved under the display name, and the label stays saved.
        EXPECT_EQ(saved->et_removed_models, std::vector<std::string>{"local"});
        EXPECT_EQ(saved->et_labeled_models.at("local"), "local (mine)");
    }
    // Shut down before client and store leave scope; the page services still point at them until
    // the next line resets them.
    client.Shutdown();
    store.Shutdown();
    eyetracking_page_services = EyetrackingPageServices();
    ResetEyetrackingFields(ui_run_state);
    // The settings path goes back to a fresh state's value, and page to 0.
    ui_run_state.settings_file = UI_Run_State().settings_file;
    ui_run_state.page = 0;
    LogFile.Close();
}

// Width: one unit per byte, so a cut inside a character would fit where a whole one does not.
TEST(ShortenToWidth, CutsAtWholeCharactersUntilItFits) {
    // One width unit per byte: "日" counts 3, "😀" counts 4.
    const auto bytes = [](const std::string& t) { return static_cast<float>(t.size()); };
    const struct Case {
        std::string text;
        int limit;
        std::string shown;
    } cases[] = {
        {"abcdef", 6, "abcdef"},                         // fits as it is
        {"abcdefg", 6, "abc..."},                        //
        {"日本語モデル", 10, "日本..."},                 // 9 bytes; a byte more would split 語
        {"日本語モデル", 11, "日本..."},                 //
        {"日本語モデル", 12, "日本語..."},               //
        {"ab日", 5, "ab日"},                             //
        {"ab日", 4, "a..."},                             //
        {"😀😀😀", 8, "😀..."},                         // four-byte characters
        {"日本", 2, "日本"},                             // no prefix fits: the whole text
        {"", 0, ""},                                     //
        {std::string("ab\xff\xfe" "cd"), 5, "ab..."},    // stray bytes count one each
        {std::string("ab\xff\xfe" "cd"), 7, std::string("ab\xff\xfe" "cd")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
        // Example: "abcdefg" with limit 6 does not fit (7); "abcd..." is 7, so "abc..." (6) is
        // shown. With limit 4, "ab日" tries "ab..." (5) and then "a..." (4).
        EXPECT_EQ(ShortenToWidth(c.text, c.limit, bytes), c.shown);
    }
    // Widths are rounded up, never down, before they are compared.
    const auto wide = [](const std::string& t) { return 1.01f * static_cast<float>(t.size()); };
    // "abcdef" is 6.06, rounded up to 7, so it does not fit 6; "abc..." also rounds to 7, while
    // "ab..." (5.05) rounds to 6 and fits.
    EXPECT_EQ(ShortenToWidth("abcdef", 6, wide), "ab...");
    // With limit 7, the rounded-up 7 fits.
    EXPECT_EQ(ShortenToWidth("abcdef", 7, wide), "abcdef");
}

}  // namespace
