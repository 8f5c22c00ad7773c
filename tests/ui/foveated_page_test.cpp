// The foveated-rendering page and its popups in the frame loop as the program wires it
// (UI::frame_services), driven by clicks on their labels: the "Enable DFR" switch, the two
// links, the quad-view editor and the confirmation that writes the layer's settings file
// under $XDG_DATA_HOME.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <memory>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "eyetracking/config.h"
#include "tests/support/imgui_harness.h"
#include "tests/support/program_pages.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "ui/popups.h"
#include "ui/widgets.h"
#include "ui/ui.h"

namespace {

namespace fs = std::filesystem;

// Drives the foveated-rendering page and its popups through the program's own frame loop, with a
// temporary folder as the working directory, data home and settings file, so that nothing outside
// it is read or written. SetUp resets every run-state field that the page or its popups read,
// because ui_run_state and ui_shared are globals that outlive each test; TearDown restores the
// page, the settings path and the working directory for the suites that follow. Each test follows
// the same pattern: Settle, then Click a label, then Settle again, and only then check the open
// popups. It then reads back the stored state, the saved settings through Saved() and the layer
// file under data/Quad-Views-Foveated. Settle comes before each click because a popup opened in
// one pass is sized in the next passes and takes no clicks before that.
class FoveatedPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        env.Set("XDG_DATA_HOME", dir.file("data"));
        LogFile.Open(dir.file("utility.log"));
        SetLanguage(1);
        test_ui.localize_tables();

        UI_Run_State& s = ui_run_state;
        s.settings_file = dir.file("orlune_settings.json");
        s.active_locale = 1;
        // The page the frame loop draws at the start of each test; TearDown puts it back to 0.
        s.page = 4;
        s.popup_request.clear();
        s.quad_settings_changed = false;
        s.et_publish_memmap = false;
        s.dfr_settings_prompted = false;
        s.enabled_alignment_helper = false;
        s.quad_peripheral_multiplier = "0.5";
        s.quad_focus_multiplier = "3";
        s.quad_horizontal_focus_section = "0.5";
        s.quad_vertical_focus_section = "0.45";
        s.quad_transition_thickness = "0.2";
        s.quad_debug_gaze = 0;
        s.steamvr_checks_done = true;  // no SteamVR round: this page does not need one
        s.last_steamvr_check = clock;
        ui_shared.running = true;
        WindowHiddenToTray = false;
        UiScale = 1.0f;
        // Link clicks are recorded instead of opened, so a test can compare the URLs that were
        // asked for and count them.
        test_ui.popup_services.open_url = [this](const std::string& url) { opened_urls.push_back(url); };
    }

    void TearDown() override {
        ui_shared.running = false;
        ui_run_state.page = 0;
        // A default-constructed state supplies the program's settings path again, so later suites
        // do not write into this test's temporary folder.
        ui_run_state.settings_file = UI_Run_State().settings_file;  // later suites save beside them
        SetLanguage(1);
        LogFile.Close();
        // The working directory is restored last, after the log is closed, because SetUp changed
        // it before opening the log.
        fs::current_path(old_cwd);
    }

    void Pass() { pages.Pass(); }
    // A popup opened in this pass is measured in the next ones (auto size) before it takes clicks.
    void Settle() { pages.Settle(); }
    bool Click(const std::string& label) { return pages.Click(label); }
    static bool Open(const char* name) { return testsupport::ProgramPages::Open(name); }
    static void CloseAllPopups() { testsupport::ProgramPages::CloseAllPopups(); }
    bool Shown(int text) const { return imgui.Find(GetText(text)) != nullptr; }
    // Returns null while no settings file exists; tests remove the file first, so null means that
    // nothing has been saved since then.
    static std::unique_ptr<UI_Run_State> Saved() { return testsupport::ProgramPages::Saved(); }
    fs::path LayerFile() const { return dir.path() / "data" / "Quad-Views-Foveated" / "settings.cfg"; }
    void OpenQuadViewSettings() {
        Settle();
        ASSERT_TRUE(Click(shown_text(GetText(231))));
        Settle();
        ASSERT_TRUE(Open(PopupName::QuadViewSettings));
    }

    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    fs::path old_cwd;
    UI test_ui;
    // The order of these members matters: pages drives test_ui, so test_ui must be declared before
    // it. imgui and clock are references into pages, so they must be declared after it.
    testsupport::ProgramPages pages{test_ui, ImVec2(600, 690)};
    testsupport::ImGuiHarness& imgui = pages.imgui;
    std::uint64_t& clock = pages.clock;
    std::vector<std::string> opened_urls;
};

// Each case sets the three flags and clicks the switch once. For example, in "untick with the
// helper on" (prompted, helper and DFR all on), the DfrDisable popup opens, et_publish_memmap
// stays true and no file is written.
TEST_F(FoveatedPageTest, TheSwitchAsksFirstGoesThroughDisableForTheHelperAndElseSavesAtOnce) {
    struct Case {
        const char* name;
        bool prompted, helper, on;
        const char* popup;  // opened instead of storing; nullptr: stored and saved
    };
    const Case cases[] = {
        {"first tick asks", false, false, false, PopupName::DfrConfirm},
        {"untick with the helper on", true, true, true, PopupName::DfrDisable},
        {"tick once prompted", true, false, false, nullptr},
        {"untick without the helper", true, false, true, nullptr},
        {"untick never prompted", false, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file lets the Saved() check show whether this case, and not an earlier one,
        // saved.
        fs::remove(ui_run_state.settings_file);
        // Restart and CloseAllPopups clear whatever the previous case left open or requested.
        pages.Restart();
        CloseAllPopups();
        ui_run_state.dfr_settings_prompted = c.prompted;
        ui_run_state.enabled_alignment_helper = c.helper;
        ui_run_state.et_publish_memmap = c.on;
        Settle();
        ASSERT_TRUE(Click("##DFR"));
        Settle();
        if (c.popup) {
            EXPECT_TRUE(Open(c.popup));
            EXPECT_EQ(ui_run_state.et_publish_memmap, c.on) << "the box shows its old state again";
            EXPECT_EQ(Saved(), nullptr) << "the page saved nothing";
        } else {
            EXPECT_EQ(ui_run_state.et_publish_memmap, !c.on);
            const auto saved = Saved();
            ASSERT_NE(saved, nullptr);
            EXPECT_EQ(saved->et_publish_memmap, !c.on);
        }
    }
}

TEST_F(FoveatedPageTest, FirstTickConfirmsWritesTheLayerThenTheNextTickSwitchesOn) {
    Settle();
    ASSERT_TRUE(Click("##DFR"));
    Settle();
    ASSERT_TRUE(Open(PopupName::DfrConfirm));
    EXPECT_TRUE(Shown(264));
    EXPECT_FALSE(Shown(266));
    ASSERT_TRUE(Click(GetText(249)));
    Settle();
    EXPECT_FALSE(Open(PopupName::DfrConfirm));
    EXPECT_TRUE(Open(PopupName::DfrSettingsSuccess));
    // The expected text uses CRLF line endings and takes its values from SetUp.
    // smoothen_focus_view_edges carries quad_transition_thickness ("0.2"), and debug_eye_gaze
    // carries quad_debug_gaze (0).
    EXPECT_EQ(testsupport::ReadText(LayerFile()),
              "#[ Orlune specific settings ]\r\nhorizontal_focus_section=0.5\r\nvertical_focus_section=0.45\r\n"
              "peripheral_multiplier=0.5\r\nsmoothen_focus_view_edges=0.2\r\nfocus_multiplier=3\r\n"
              "debug_eye_gaze=0\r\n");
    auto saved = Saved();
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->dfr_settings_prompted);
    EXPECT_FALSE(saved->et_publish_memmap) << "answering never switches DFR on";
    ASSERT_TRUE(Click(GetText(55)));
    Settle();
    EXPECT_FALSE(Open(PopupName::DfrSettingsSuccess));

    // Once dfr_settings_prompted is set, the tick switches DFR on and saves at once, with no popup
    // and no Settle in between.
    ASSERT_TRUE(Click("##DFR"));
    EXPECT_TRUE(ui_run_state.et_publish_memmap);
    saved = Saved();
    EXPECT_TRUE(saved->et_publish_memmap);
}

TEST_F(FoveatedPageTest, ConfirmAnswersAndAFailedWriteKeepTheFirstQuestion) {
    struct Case {
        const char* name;
        bool prompted;
        bool write_fails;
        int answer;         // 249 Yes, 250 No
        const char* next;   // popup asked for by the answer
        bool prompted_after;
        bool saved;
    };
    // For example, in "yes, write fails" the question has never been asked before: the failure
    // popup opens, dfr_settings_prompted stays false and nothing is saved, so the next tick asks
    // again. In "yes later, write fails" the flag was already true and stays true.
    const Case cases[] = {
        {"yes, written", false, false, 249, PopupName::DfrSettingsSuccess, true, true},
        {"yes, write fails", false, true, 249, PopupName::DfrSettingsFailure, false, false},
        {"yes later, write fails", true, true, 249, PopupName::DfrSettingsFailure, true, false},
        {"no", false, false, 250, nullptr, true, true},
        {"no later", true, false, 250, nullptr, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ui_run_state.settings_file);
        fs::remove_all(dir.path() / "data");
        // A file where the data folder belongs: the layer's folder cannot be made (root too).
        if (c.write_fails) testsupport::WriteText(dir.path() / "data", "not a folder");
        pages.Restart();
        CloseAllPopups();
        ui_run_state.dfr_settings_prompted = c.prompted;
        // The confirmation is requested directly rather than by a tick, so the cases with prompted
        // already set can reach it.
        RequestPopup(ui_run_state, PopupName::DfrConfirm);
        Settle();
        ASSERT_TRUE(Open(PopupName::DfrConfirm));
        // Text 266 replaces 264 when the question has been asked before; 265 is shown either way.
        EXPECT_TRUE(Shown(c.prompted ? 266 : 264));
        EXPECT_TRUE(Shown(265));
        ASSERT_TRUE(Click(GetText(c.answer)));
        Settle();
        EXPECT_FALSE(Open(PopupName::DfrConfirm));
        if (c.next) {
            EXPECT_TRUE(Open(c.next));
        }
        if (c.next == PopupName::DfrSettingsFailure) {
            EXPECT_TRUE(Shown(263));
        }
        // "No" must not lead to the success popup, and "Yes" must not leave the confirmation open.
        EXPECT_FALSE(Open(c.answer == 250 ? PopupName::DfrSettingsSuccess : PopupName::DfrConfirm));
        EXPECT_EQ(ui_run_state.dfr_settings_prompted, c.prompted_after);
        EXPECT_EQ(Saved() != nullptr, c.saved);
        // The layer file exists only after a "Yes" whose write succeeded.
        EXPECT_EQ(fs::is_regular_file(LayerFile()), c.answer == 249 && !c.write_fails);
        EXPECT_FALSE(ui_run_state.et_publish_memmap);
    }
}

TEST_F(FoveatedPageTest, DisableContinueTurnsBothOffAndCancelKeepsBoth) {
    // The answer 254 turns both the helper and DFR off and saves. The answer 56 keeps both on and
    // saves nothing.
    for (const int answer : {254, 56}) {
        SCOPED_TRACE(answer);
        fs::remove(ui_run_state.settings_file);
        ui_run_state.dfr_settings_prompted = true;
        // With DFR and the helper both on and the question already asked, the switch click goes to
        // DfrDisable rather than toggling DFR.
        ui_run_state.enabled_alignment_helper = ui_run_state.et_publish_memmap = true;
        Settle();
        ASSERT_TRUE(Click("##DFR"));
        Settle();
        ASSERT_TRUE(Open(PopupName::DfrDisable));
        ASSERT_TRUE(Click(GetText(answer)));
        Settle();
        EXPECT_FALSE(Open(PopupName::DfrDisable));
        const bool on = answer == 56;
        EXPECT_EQ(ui_run_state.enabled_alignment_helper, on);
        EXPECT_EQ(ui_run_state.et_publish_memmap, on);
        const auto saved = Saved();
        ASSERT_EQ(saved != nullptr, !on);
        if (saved) {
            EXPECT_FALSE(saved->enabled_alignment_helper || saved->et_publish_memmap);
        }
    }
}

TEST_F(FoveatedPageTest, LinksOpenTheTitlesListAndTheSetupPageAndBackLeads) {
    Settle();
    // Label 227 opens its URL directly, with no popup in between.
    ASSERT_TRUE(Click(GetText(227)));
    EXPECT_EQ(opened_urls, std::vector<std::string>{AppConstants.QuadViewsSetupLink});

    ASSERT_TRUE(Click(GetText(223)));
    Settle();
    ASSERT_TRUE(Open(PopupName::DfrApps));
    for (const DfrGameHelp& game : test_ui.dfr_game_help) {
        EXPECT_NE(imgui.Find(game.name), nullptr) << game.name;
        EXPECT_NE(imgui.Find(game.howTo), nullptr) << game.howTo;
    }
    EXPECT_EQ(test_ui.dfr_game_help.size(), 5u);
    ASSERT_TRUE(Click(GetText(251)));
    Settle();
    EXPECT_FALSE(Open(PopupName::DfrApps));
    // The count stays at one, which shows that the close click did not fall through to a link on
    // the page behind the popup.
    EXPECT_EQ(opened_urls.size(), 1u) << "a click on the page behind the popup opened nothing";

    ASSERT_TRUE(Click(shown_text(GetText(57))));
    EXPECT_EQ(ui_run_state.page, 3u);
}

TEST_F(FoveatedPageTest, JapaneseStartsTheEndOfTheTitlesSentenceOnANewLine) {
    for (const int language : {1, 2}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        // The tables are localized again after each language change, so the page draws the labels
        // of that language.
        test_ui.localize_tables();
        ui_run_state.active_locale = language;
        Settle();
        const WidgetRecord* link = imgui.Find(GetText(223));
        const WidgetRecord* rest = imgui.Find(GetText(224));
        ASSERT_TRUE(link && rest);
        if (language == 1) {
            // In English the rest of the sentence continues on the link's own row, to its right.
            EXPECT_EQ(rest->min.y, link->min.y);
            EXPECT_GT(rest->min.x, link->min.x);
        } else {
            // In Japanese the rest starts at or below the link's bottom edge.
            EXPECT_GE(rest->min.y, link->max.y);
        }
    }
}

TEST_F(FoveatedPageTest, TypingIsClampedOnLeavingTheFieldWhichAsksToConfirm) {
    OpenQuadViewSettings();
    const std::string field = "##quad " + GetText(312);  // Focus Clarity
    ASSERT_TRUE(Click(field));
    // The field held "3", so typing gives "37". The stored value is clamped to "5" while the field
    // keeps the typed text; two passes let the typed character reach the widget and the store.
    imgui.Type("7");
    Pass();
    Pass();
    EXPECT_EQ(ui_run_state.quad_focus_multiplier, "5") << "stored clamped while typing";
    EXPECT_EQ(imgui.Find(field)->text, "37") << "the field shows what the user typed";
    EXPECT_TRUE(Open(PopupName::QuadViewSettings)) << "still editing";

    // Leaving the field: a click on the popup's text beside it.
    ASSERT_TRUE(Click(GetText(312)));
    Settle();
    EXPECT_FALSE(Open(PopupName::QuadViewSettings));
    ASSERT_TRUE(Open(PopupName::DfrConfirm));
    // Leaving the field closes the editor, opens the confirmation and clears the changed flag,
    // without saving.
    EXPECT_FALSE(ui_run_state.quad_settings_changed);
    EXPECT_EQ(Saved(), nullptr) << "the quad-view rows do not save on change";
    ASSERT_TRUE(Click(GetText(249)));
    // Answering "Yes" writes the clamped value into the layer file and saves it to the settings.
    EXPECT_NE(testsupport::ReadText(LayerFile()).find("\r\nfocus_multiplier=5\r\n"), std::string::npos);
    const auto saved = Saved();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->quad_focus_multiplier, "5");
}

TEST_F(FoveatedPageTest, TheGazeBoxClosesTheEditorAtOnceAndOpeningWithoutAnEditAsksNothing) {
    ui_run_state.quad_debug_gaze = 2;
    OpenQuadViewSettings();
    ASSERT_EQ(ImGui::GetCurrentContext()->OpenPopupStack.Size, 1);
    // Stored 2 shows ticked; a click unticks.
    const WidgetRecord* box = imgui.Find("##cursor");
    ASSERT_NE(box, nullptr);
    // A click is built in three passes: the mouse moves onto the box, the button goes down, then
    // the button is released.
    imgui.MoveMouse(testsupport::ImGuiHarness::Centre(*box));
    Pass();
    imgui.SetMouseDown(true);
    Pass();
    imgui.SetMouseDown(false);
    Pass();  // the click lands on release; the editor closes in this very frame
    EXPECT_EQ(ui_run_state.quad_debug_gaze, 0);
    EXPECT_EQ(ui_run_state.popup_request, PopupName::DfrConfirm);
    Pass();
    EXPECT_FALSE(Open(PopupName::QuadViewSettings));
    EXPECT_TRUE(Open(PopupName::DfrConfirm));
    CloseAllPopups();

    // Open and close without an edit asks nothing.
    CloseAllPopups();
    // Clearing the request and the changed flag makes the second opening start as an unedited one,
    // so closing it must request nothing.
    ui_run_state.popup_request.clear();
    ui_run_state.quad_settings_changed = false;
    OpenQuadViewSettings();
    ASSERT_TRUE(Click(GetText(251)));
    Settle();
    EXPECT_FALSE(Open(PopupName::QuadViewSettings));
    EXPECT_FALSE(Open(PopupName::DfrConfirm));
    EXPECT_TRUE(ui_run_state.popup_request.empty());
}

}  // namespace
