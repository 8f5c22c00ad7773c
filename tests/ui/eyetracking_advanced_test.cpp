// "Eyetracking Advanced Settings" and "Select Running Apps" drawn headless through the
// program's own popups, row tables and settings file: clicks on labels, typing, and what the
// state and the saved file hold afterwards.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>

#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "steamvr/running_apps.h"
#include "tests/support/popup_driver.h"
#include "tests/support/saved_settings.h"
#include "tests/support/temp_dir.h"
#include "ui/popups.h"
#include "ui/ui.h"

namespace {

// Each test starts from one known eye-tracking state in ui_run_state. The settings file sits in a
// fresh temporary folder, and the running-apps scan is replaced by a stub.
class EyetrackingAdvancedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_Run_State& s = ui_run_state;
        saved_file = s.settings_file;
        s.settings_file = dir.file("orlune_settings.json");
        // With the hook set, SetLanguage re-runs ui.localize_tables, so the popup tables carry
        // language 1's texts; TearDown clears the hook.
        SetLocalizeTablesHook([] { ui.localize_tables(); });
        SetLanguage(1);
        s.popup_request.clear();
        s.et_require_steamvr_presence = false;
        s.et_left_eye_enabled = s.et_right_eye_enabled = true;
        s.et_smoothing_enabled = true;
        s.et_smoothing_intensity = 0.8f;
        s.et_blink_mode = 0;
        s.et_osc_ip = "127.0.0.1";
        s.et_osc_port = 9000;
        s.et_selected_apps.clear();
        s.apps_tab = 0;
        saved_scan = ui.popup_services.scan_running_apps;
        // The stub counts calls in scans and copies scanned into RunningApps, so a test chooses
        // what a refresh finds without reading the process table; the real scan waits in
        // saved_scan until TearDown.
        ui.popup_services.scan_running_apps = [this] {
            ++scans;
            RunningApps = scanned;
        };
        RunningApps.clear();
        ImGuiIO& io = ImGui::GetIO();
        // Maps A and Enter to their own indices, so setting io.KeysDown[ImGuiKey_A] in ReplaceText
        // is what ImGui reads as the A key.
        io.KeyMap[ImGuiKey_A] = ImGuiKey_A;
        io.KeyMap[ImGuiKey_Enter] = ImGuiKey_Enter;
    }
    void TearDown() override {
        ui.popup_services.scan_running_apps = saved_scan;
        ui_run_state.et_selected_apps.clear();
        ui_run_state.settings_file = saved_file;
        RunningApps.clear();
        SetLocalizeTablesHook(nullptr);
    }

    void Frames(int n) { driver.Frames(n); }
    void Show(const char* name) { driver.Show(name); }
    bool Click(const std::string& label) { return driver.Click(label, 3); }
    // Replaces a text field's whole text (it must be active): Ctrl+A, then the characters.
    void ReplaceText(const std::string& text) {
        ImGuiIO& io = ImGui::GetIO();
        // Ctrl+A is held for one frame to select the field's whole text, then released before
        // typing, so the typed characters replace it; the tests read the state after the two
        // frames that follow.
        io.KeyCtrl = true;
        io.KeysDown[ImGuiKey_A] = true;
        Frames(1);
        io.KeyCtrl = false;
        io.KeysDown[ImGuiKey_A] = false;
        harness.Type(text);
        Frames(2);
    }
    static bool Open(const char* name) { return testsupport::PopupDriver::Drawn(name) != nullptr; }
    // Gives "<not drawn>" when no widget with that label was recorded, so a missing widget fails
    // an EXPECT_EQ with a readable value instead of a null dereference.
    std::string Shown(const std::string& label) const {
        const WidgetRecord* r = harness.Find(label);
        return r ? r->text : "<not drawn>";
    }
    // The settings as the file holds them now.
    static std::unique_ptr<UI_Run_State> Saved() { return testsupport::SavedSettings(ui_run_state.settings_file); }
    bool FileWritten() const { return std::filesystem::exists(ui_run_state.settings_file); }
    void ForgetFile() const { std::filesystem::remove(ui_run_state.settings_file); }

    testsupport::TempDir dir;
    testsupport::PopupDriver driver{ui};
    testsupport::ImGuiHarness& harness = driver.harness;
    std::string saved_file;
    std::function<void()> saved_scan;
    std::vector<AppEntry> scanned;
    int scans = 0;
};

// While et_require_steamvr_presence is false, the apps button (text 342) is drawn disabled and a
// click on it neither scans nor requests a popup; ticking the box (text 298) saves the gate and
// enables the button.
TEST_F(EyetrackingAdvancedTest, AppsButtonFollowsThePresenceGateAndOpensTheRunningTab) {
    scanned = {{"vrchat", "VRChat"}};
    ui_run_state.apps_tab = 1;
    Show(PopupName::EyetrackingAdvancedSettings);
    ASSERT_TRUE(Open(PopupName::EyetrackingAdvancedSettings));
    const std::string button = GetText(342);
    ASSERT_NE(harness.Find(button), nullptr);
    EXPECT_TRUE(harness.Find(button)->disabled);
    Click(button);
    EXPECT_EQ(scans, 0);
    EXPECT_TRUE(ui_run_state.popup_request.empty());

    ASSERT_TRUE(Click("##" + GetText(298)));
    EXPECT_TRUE(ui_run_state.et_require_steamvr_presence);
    EXPECT_TRUE(Saved()->et_require_steamvr_presence);
    EXPECT_FALSE(harness.Find(button)->disabled);

    ASSERT_TRUE(Click(button));
    // After one more frame the single scan has run, apps_tab is reset from 1 to 0, and the scanned
    // app is row 1 of the running tab.
    Frames(1);
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(ui_run_state.apps_tab, 0);
    EXPECT_TRUE(Open(PopupName::SelectRunningApps));
    EXPECT_EQ(Shown("##app-title 1"), "VRChat");
}

// One eye always stays tracked: with the left already off, unticking the right turns the left on,
// and the file holds both values.
TEST_F(EyetrackingAdvancedTest, UntickingTheOnlyTrackedEyeTracksTheOtherAndSaves) {
    ui_run_state.et_left_eye_enabled = false;
    Show(PopupName::EyetrackingAdvancedSettings);
    ASSERT_TRUE(Click("##" + GetText(302)));
    EXPECT_FALSE(ui_run_state.et_right_eye_enabled);
    EXPECT_TRUE(ui_run_state.et_left_eye_enabled);
    EXPECT_FALSE(Saved()->et_right_eye_enabled);
    EXPECT_TRUE(Saved()->et_left_eye_enabled);
}

TEST_F(EyetrackingAdvancedTest, EyeClosureDropdownShowsOptionZeroForBadValuesAndSavesAChoice) {
    // Mode 7 has no option of its own, so the dropdown shows option zero (text 337) without
    // changing the stored value.
    ui_run_state.et_blink_mode = 7;  // from a hand-edited file
    Show(PopupName::EyetrackingAdvancedSettings);
    const std::string combo = "##" + GetText(336);
    EXPECT_EQ(Shown(combo), GetText(337));

    ui_run_state.et_blink_mode = 1;
    Frames(1);
    EXPECT_EQ(Shown(combo), GetText(338));
    // The current option calls the setter, which has nothing to save.
    ForgetFile();
    ASSERT_TRUE(Click(combo));
    ASSERT_TRUE(Click(GetText(338)));
    EXPECT_EQ(ui_run_state.et_blink_mode, 1);
    EXPECT_FALSE(FileWritten());

    ASSERT_TRUE(Click(combo));
    ASSERT_TRUE(Click(GetText(339)));
    EXPECT_EQ(ui_run_state.et_blink_mode, 2);
    EXPECT_EQ(Saved()->et_blink_mode, 2);
    EXPECT_EQ(Shown(combo), GetText(339));
}

TEST_F(EyetrackingAdvancedTest, TextFieldsKeepOnlyWhatTheSettersAccept) {
    Show(PopupName::EyetrackingAdvancedSettings);
    const std::string port = "##field " + GetText(308);
    EXPECT_EQ(Shown(port), "9000");

    // Letters only: the port stays, and the field shows it again once left.
    ASSERT_TRUE(Click(port));
    // "abc" is refused by the port setter: the field keeps the typed text while it is active, and
    // clicking the label (text 333) leaves it, so it shows 9000 again with no file written.
    ReplaceText("abc");
    EXPECT_EQ(Shown(port), "abc");
    EXPECT_EQ(ui_run_state.et_osc_port, 9000);
    ASSERT_TRUE(Click(GetText(333)));
    EXPECT_EQ(Shown(port), "9000");
    EXPECT_FALSE(FileWritten());

    ASSERT_TRUE(Click(port));
    ReplaceText("9100");
    EXPECT_EQ(ui_run_state.et_osc_port, 9100);
    EXPECT_EQ(Saved()->et_osc_port, 9100);

    // Out of range is clamped by the setter; the field follows once left.
    const std::string intensity = "##field " + GetText(304);
    ASSERT_TRUE(Click(intensity));
    // Typing "2" gives 2.0, which the setter clamps to 1.0; after leaving the field it shows "1",
    // and the file holds 1.0.
    ReplaceText("2");
    EXPECT_FLOAT_EQ(ui_run_state.et_smoothing_intensity, 1.0f);
    ASSERT_TRUE(Click(GetText(333)));
    EXPECT_EQ(Shown(intensity), "1");
    EXPECT_FLOAT_EQ(Saved()->et_smoothing_intensity, 1.0f);
}

TEST_F(EyetrackingAdvancedTest, StoredTextLongerThanTheFieldIsNotCutUnasked) {
    // Of the 300 characters, the field shows the first 255, while et_osc_ip keeps all 300 and the
    // file is not written, so drawing alone shortens nothing.
    const std::string long_ip(300, '7');
    ui_run_state.et_osc_ip = long_ip;
    Show(PopupName::EyetrackingAdvancedSettings);
    EXPECT_EQ(Shown("##field " + GetText(306)), long_ip.substr(0, 255));
    EXPECT_EQ(ui_run_state.et_osc_ip, long_ip);
    EXPECT_FALSE(FileWritten());
}

TEST_F(EyetrackingAdvancedTest, OkClosesTheAdvancedSettings) {
    Show(PopupName::EyetrackingAdvancedSettings);
    EXPECT_EQ(Shown(GetText(333)), GetText(333));
    ASSERT_TRUE(Click(GetText(55)));
    EXPECT_FALSE(Open(PopupName::EyetrackingAdvancedSettings));
}

TEST_F(EyetrackingAdvancedTest, SelectingAndRemovingMovesAppsBetweenTheTabsAndSaves) {
    // A title from another program is text, never a format.
    RunningApps = {{"steamvr_game", "100%s done %n"}, {"vrchat", ""}, {"blender", "Blender"}};
    Show(PopupName::SelectRunningApps);
    EXPECT_EQ(Shown("##app-title 1"), "100%s done %n");
    EXPECT_EQ(Shown("##app-title 2"), "Untitled");
    EXPECT_EQ(Shown("##app-name 2"), "vrchat");

    // Selecting row 2 moves vrchat, with its empty title, into et_selected_apps and the file;
    // blender moves up to row 2 and no row 3 is left.
    ASSERT_TRUE(Click("Select##2"));
    EXPECT_EQ(ui_run_state.et_selected_apps, (std::vector<AppEntry>{{"vrchat", ""}}));
    EXPECT_EQ(Saved()->et_selected_apps, (std::vector<AppEntry>{{"vrchat", ""}}));
    EXPECT_EQ(Shown("##app-name 2"), "blender");  // gone from the running tab
    EXPECT_EQ(harness.Find("##app-title 3"), nullptr);

    ASSERT_TRUE(Click("Select##1"));
    // On the selected tab (text 341) rows are numbered from 0 in the order chosen, so vrchat is
    // row 0 and steamvr_game row 1.
    ASSERT_TRUE(Click(GetText(341)));
    EXPECT_EQ(ui_run_state.apps_tab, 1);
    EXPECT_EQ(Shown("##app-name 0"), "vrchat");
    EXPECT_EQ(Shown("##app-name 1"), "steamvr_game");

    ASSERT_TRUE(Click("Remove##0"));
    EXPECT_EQ(ui_run_state.et_selected_apps, (std::vector<AppEntry>{{"steamvr_game", "100%s done %n"}}));
    EXPECT_EQ(Saved()->et_selected_apps, ui_run_state.et_selected_apps);
    EXPECT_EQ(Shown("##app-name 0"), "steamvr_game");

    // Back on the running tab (text 340), vrchat is offered again: RunningApps still holds it from
    // the last scan, and it is no longer selected.
    ASSERT_TRUE(Click(GetText(340)));
    EXPECT_EQ(ui_run_state.apps_tab, 0);
    EXPECT_EQ(Shown("##app-name 1"), "vrchat");  // back, as it was in the last scan
    EXPECT_EQ(Shown("##app-name 2"), "blender");
}

TEST_F(EyetrackingAdvancedTest, RemovingTheFirstOfThreeKeepsTheOthersInOneFrame) {
    ui_run_state.et_selected_apps = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    ui_run_state.apps_tab = 1;
    Show(PopupName::SelectRunningApps);
    // The Draw callback makes the check cover the frame in which the click lands, so b and c must
    // already be drawn at rows 0 and 1 in that same frame.
    ASSERT_TRUE(harness.Click("Remove##0", [&] { driver.Draw(); }));
    // The frame of the click drew the rest under their new places.
    EXPECT_EQ(Shown("##app-name 0"), "b");
    EXPECT_EQ(Shown("##app-name 1"), "c");
    EXPECT_EQ(harness.Find("##app-name 2"), nullptr);
    EXPECT_EQ(Saved()->et_selected_apps, (std::vector<AppEntry>{{"b", "B"}, {"c", "C"}}));
}

TEST_F(EyetrackingAdvancedTest, AppSelectedUnderOtherLetterCaseIsNotOffered) {
    // Names are compared without letter case, so the selected "VRChat" hides the running "vrchat";
    // the selected empty name hides nothing, so "Also nameless" is row 1 and no row 2 exists.
    ui_run_state.et_selected_apps = {{"VRChat", "VRChat"}, {"", "nameless"}};
    RunningApps = {{"vrchat", "VRChat"}, {"", "Also nameless"}};
    Show(PopupName::SelectRunningApps);
    EXPECT_EQ(Shown("##app-title 1"), "Also nameless");  // an empty name matches nothing
    EXPECT_EQ(harness.Find("##app-title 2"), nullptr);
}

TEST_F(EyetrackingAdvancedTest, EmptyListsShowTheirTextsInOneRowAndRefreshScansAgain) {
    Show(PopupName::SelectRunningApps);
    // An empty list is one row tall, two font heights plus 20; with a 13-pixel font that is 46
    // pixels, on both tabs.
    const float row = 2 * ImGui::GetFontSize() + 20;
    EXPECT_EQ(Shown(GetText(344)), GetText(344));
    ASSERT_NE(harness.Find("##AppsList"), nullptr);
    EXPECT_FLOAT_EQ(harness.Find("##AppsList")->max.y - harness.Find("##AppsList")->min.y, row);
    ASSERT_TRUE(Click(GetText(341)));
    EXPECT_EQ(Shown(GetText(345)), GetText(345));
    EXPECT_FLOAT_EQ(harness.Find("##AppsList")->max.y - harness.Find("##AppsList")->min.y, row);

    // Many entries: the list stops growing at 340 and scrolls.
    ASSERT_TRUE(Click(GetText(340)));
    // With twenty scanned entries, refresh (text 71) scans once and the list stops at 340 pixels.
    scanned.assign(20, AppEntry{"game", "Game"});
    ASSERT_TRUE(Click(GetText(71)));
    EXPECT_EQ(scans, 1);
    EXPECT_FLOAT_EQ(harness.Find("##AppsList")->max.y - harness.Find("##AppsList")->min.y, 340.0f);

    // Closing with text 251 shuts the popup, and no setting was changed, so no file was written.
    ASSERT_TRUE(Click(GetText(251)));
    EXPECT_FALSE(Open(PopupName::SelectRunningApps));
    EXPECT_FALSE(FileWritten());
}

TEST(SelectRunningAppsWiring, RefreshScansTheProcessTable) {
    // The program's scan replaces the list from the process table (no desktop is needed: an
    // empty window list gives an empty list).
    RunningApps = {{"no-such-program", "Left from before"}};
    // Uses a fresh PopupServices, so the real scan runs rather than the fixture's stub.
    PopupServices().scan_running_apps();
    for (const AppEntry& app : RunningApps) EXPECT_NE(app.processName, "no-such-program");
    RunningApps.clear();
}

}  // namespace
