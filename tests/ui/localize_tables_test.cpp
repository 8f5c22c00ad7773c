// The localized row tables: their contents, the setters' parse, clamp, store and save rules
// (against the real settings file), the rebuild on a language switch and the toast actions.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "eyetracking/steamvr_presence.h"
#include "tests/support/temp_dir.h"
#include "ui/ui.h"

namespace {

// Points the settings file into a temporary directory and makes each language change rebuild this
// fixture's UI tables. The English strings expected below are the texts under language 1.
class LocalizeTablesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved so TearDown can restore the global path that other tests use.
        saved_settings_file = ui_run_state.settings_file;
        ui_run_state.settings_file = dir.file("orlune_settings.json");
        // The hook captures this fixture, so it must be cleared in TearDown before the fixture is
        // gone.
        SetLocalizeTablesHook([this] { tables.localize_tables(); });
        SetLanguage(1);
    }
    void TearDown() override {
        // Cleared before switching back to language 0, so that switch does not rebuild these
        // tables.
        SetLocalizeTablesHook(nullptr);
        SetLanguage(0);
        ui_run_state.settings_file = saved_settings_file;
    }

    // Whether body wrote the settings file.
    template <class F>
    bool Saves(F&& body) {
        // The file is removed first, so its existence afterwards means the body saved.
        std::filesystem::remove(ui_run_state.settings_file);
        body();
        return std::filesystem::exists(ui_run_state.settings_file);
    }

    testsupport::TempDir dir;
    std::string saved_settings_file;
    UI tables;
};

// Floats and ints follow stof and stoi: leading blanks and a sign are skipped and trailing junk is
// ignored, so "9000abc" is 9000 and "1e2" is 100 as a float but 1 as an int. Nothing is returned
// for text with no digits, for NaN or infinity, for a float overflow such as 1e40, or for an int
// out of range such as 99999999999. ".5" parses as a float but not as an int.
TEST(ParseSettingNumbers, AcceptWhatStofAndStoiAcceptButNoNonFiniteValues) {
    struct Case {
        const char* text;
        std::optional<float> f;
        std::optional<int> i;
    };
    const Case cases[] = {
        {"0.8", 0.8f, 0},
        {" 9000", 9000.0f, 9000},
        {"9000abc", 9000.0f, 9000},
        {"\t+2.5x", 2.5f, 2},
        {"-0.5", -0.5f, 0},
        {".5", 0.5f, {}},
        {"1e2", 100.0f, 1},
        {"abc", {}, {}},
        {"", {}, {}},
        {"-", {}, {}},
        {"+-1", {}, {}},
        {"nan", {}, {}},
        {"inf", {}, {}},
        {"-infinity", {}, {}},
        {"1e40", {}, 1},
        {"99999999999", 1e11f, {}},
        {"-2147483648", -2147483648.0f, INT32_MIN},
    };
    for (const Case& c : cases) {
        const std::optional<float> f = ParseSettingFloat(c.text);
        EXPECT_EQ(f.has_value(), c.f.has_value()) << c.text;
        if (f && c.f) {
            EXPECT_FLOAT_EQ(*f, *c.f) << c.text;
        }
        EXPECT_EQ(ParseSettingInt(c.text), c.i) << c.text;
    }
}

TEST_F(LocalizeTablesTest, TablesHoldTheirRowsInOrder) {
    std::vector<int> ids;
    // Iteration follows the ids in ascending order, and id 4 has no row.
    for (const auto& [id, row] : tables.steamvr_warning_rows) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 5, 6}));
    const SteamVrWarningRow& scale = tables.steamvr_warning_rows.at(1);
    EXPECT_EQ(scale.title, "! Render Resolution");
    EXPECT_EQ(std::tie(scale.section, scale.key, scale.value),
              std::make_tuple("steamvr", "supersampleScale", "1"));
    EXPECT_TRUE(scale.warnIfAbove);
    EXPECT_FALSE(scale.warnIfAbsent);
    const SteamVrWarningRow& idle = tables.steamvr_warning_rows.at(3);
    EXPECT_EQ(std::tie(idle.section, idle.key, idle.value),
              std::make_tuple("power", "turnOffScreensTimeout", "60"));
    EXPECT_TRUE(idle.warnIfAbsent);
    // The copy holds all six rows.
    EXPECT_EQ(tables.steamvr_warning_rows_copy().size(), 6u);

    ASSERT_EQ(tables.banner_texts.size(), 9u);
    EXPECT_EQ(tables.banner_texts.begin()->first, 1);
    EXPECT_EQ(tables.banner_texts.at(9).button, "Restart");
    EXPECT_EQ(tables.banner_texts.at(3).button, "Resolve");
    EXPECT_EQ(tables.banner_texts.at(8).button, "View >");
    // Banner kinds 4 to 7 show no button.
    for (int kind : {4, 5, 6, 7}) EXPECT_EQ(tables.banner_texts.at(kind).button, "") << kind;

    ASSERT_EQ(tables.dfr_game_help.size(), 5u);
    EXPECT_EQ(tables.dfr_game_help[2].name, "iRacing*");
    EXPECT_EQ(tables.dfr_game_help[3].name, "Microsoft Flight Simulator 2024*");
    // A help entry can join two texts with a newline.
    EXPECT_EQ(tables.dfr_game_help[3].howTo, GetText(280) + "\n" + GetText(281));
    EXPECT_EQ(tables.dfr_game_help[4].name, "Kayak VR: Mirage");
    EXPECT_EQ(tables.tips, (std::vector<std::string>{GetText(284), GetText(285), GetText(286), GetText(287),
                                                     GetText(288)}));

    ASSERT_EQ(tables.toggle_rows.size(), 4u);
    std::vector<std::string> toggle_ids;
    for (const ToggleRow& r : tables.toggle_rows) toggle_ids.push_back(r.id);
    EXPECT_EQ(toggle_ids, (std::vector<std::string>{"##osc", "##cft", "##xr", "##view"}));
    // The third toggle only acts: it has a setter but no getter.
    EXPECT_TRUE(tables.toggle_rows[2].setterOnly);
    EXPECT_FALSE(tables.toggle_rows[2].get);

    ASSERT_EQ(tables.checkbox_groups.size(), 3u);
    EXPECT_EQ(tables.checkbox_groups[2].items[0].label, "Track Right Eye");
    EXPECT_EQ(tables.checkbox_groups[2].items[1].label, "Track Left Eye");

    ASSERT_EQ(tables.et_text_fields.size(), 3u);
    // The first field's description ends with its default.
    EXPECT_EQ(tables.et_text_fields[0].description.substr(tables.et_text_fields[0].description.size() - 14),
              "(Default: 0.8)");
    EXPECT_EQ((std::vector<int>{tables.et_text_fields[0].width, tables.et_text_fields[1].width,
                                tables.et_text_fields[2].width}),
              (std::vector<int>{45, 100, 60}));

    ASSERT_EQ(tables.dropdown_rows.size(), 1u);
    EXPECT_EQ(tables.dropdown_rows[0].options,
              (std::vector<std::string>{"Blinking", "Winking (VRCFT)", "None"}));

    ASSERT_EQ(tables.quad_text_fields.size(), 5u);
    EXPECT_NE(tables.quad_text_fields[0].description.find("(Recommended: 0.4)"), std::string::npos);
    EXPECT_NE(tables.quad_text_fields[1].description.find("(Recommended: 1)"), std::string::npos);

    ASSERT_EQ(tables.model_filter_options.size(), 3u);
    EXPECT_EQ(tables.model_filter_options[1].label, "Downloaded");
    EXPECT_EQ(tables.model_filter_options[2].filter, 2);
    ASSERT_EQ(tables.app_list_tabs.size(), 2u);
    EXPECT_STREQ(tables.app_list_tabs[1].label, "Selected Apps");
}

// Text 109 holds a "%d", which takes the value. Text 87 holds none and comes back as is, and an
// unknown id gives an empty string.
TEST_F(LocalizeTablesTest, PlaceholderReplacesOnlyTheFirstPercentD) {
    EXPECT_EQ(replace_placeholder(109, "70"), "Apply 70mm to your headset?");
    EXPECT_EQ(replace_placeholder(87, "70"), "Error");  // no "%d"
    EXPECT_EQ(replace_placeholder(9999, "70"), "");     // unknown text
}

// One table per text setter: the text typed, the value then held and whether the file was written.
TEST_F(LocalizeTablesTest, TextFieldSettersParseClampStoreAndSave) {
    struct Case {
        std::string text;
        std::string expected;
        bool saved;
    };
    struct Field {
        std::vector<TextFieldRow>* rows;
        int index;
        std::function<void()> reset;
        std::vector<Case> cases;
    };
    // Smoothing clamps to 0..1 and saves only on change. Text that does not parse, or that parses
    // to NaN, infinity or an overflow, leaves the value unsaved. The IP keeps the text up to an
    // embedded NUL; that string is built with its length of 16. The port follows ParseSettingInt,
    // so " 9001" and "9001abc" give 9001, out-of-range text is ignored, and -5 and 70000 are kept
    // as typed. Quad fields show three decimals without trailing zeros (0.12345 becomes 0.123) and
    // clamp at 0 below and at 5 or 0.5 above.
    const Field fields[] = {
        {&tables.et_text_fields,
         0,
         [] { ui_run_state.et_smoothing_intensity = 0.8f; },
         {{"2", "1", true},
          {"-0.5", "0", true},
          {"0.25", "0.25", true},
          {"0.8", "0.8", false},
          {"x", "0.8", false},
          {"nan", "0.8", false},
          {"inf", "0.8", false},
          {"1e40", "0.8", false}}},
        {&tables.et_text_fields,
         1,
         [] { ui_run_state.et_osc_ip = "127.0.0.1"; },
         {{"10.0.0.2", "10.0.0.2", true}, {std::string("192.168.1.5\0junk", 16), "192.168.1.5", true}}},
        {&tables.et_text_fields,
         2,
         [] { ui_run_state.et_osc_port = 9000; },
         {{" 9001", "9001", true},
          {"9001abc", "9001", true},
          {"9000", "9000", false},
          {"abc", "9000", false},
          {"", "9000", false},
          {"99999999999", "9000", false},
          {"-5", "-5", true},
          {"70000", "70000", true}}},
        // The quad-view fields never save; they keep the formatted clamped value.
        {&tables.quad_text_fields,
         0,
         [] { ui_run_state.quad_peripheral_multiplier = "0.4"; },
         {{"0.12345", "0.123", false},
          {"0.400", "0.4", false},
          {"-3", "0", false},
          {"-0", "0", false},
          {"nan", "0.4", false},
          {"garbage", "0.4", false}}},
        {&tables.quad_text_fields,
         1,
         [] { ui_run_state.quad_focus_multiplier = "1"; },
         {{"7", "5", false}, {"2.5", "2.5", false}}},
        {&tables.quad_text_fields,
         4,
         [] { ui_run_state.quad_transition_thickness = "0.3"; },
         {{"1", "0.5", false}, {"0.25", "0.25", false}}},
    };
    for (const Field& f : fields) {
        for (const Case& c : f.cases) {
            // Each case starts from the field's default, so a case saves only because its own text
            // changed the value.
            f.reset();
            const TextFieldRow& row = (*f.rows)[f.index];
            EXPECT_EQ(Saves([&] { row.set(c.text); }), c.saved) << row.title << " <- " << c.text;
            EXPECT_EQ(row.get(), c.expected) << row.title << " <- " << c.text;
        }
    }
}

// The setters run on the UI thread while other threads read the same settings under the
// run-state lock (the runtime's presence gate, a save from the folder picker's thread): every
// setter writes under that lock too. The thread sanitizer sees a setter that does not.
TEST_F(LocalizeTablesTest, SettersWriteUnderTheLockOtherThreadsReadUnder) {
    // The reader thread runs the presence gate and SaveSettings in a loop while this thread calls
    // every setter, for twenty rounds alternating two values.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        const eyetracking::NoSteamVRWatcher watcher;
        while (!done) {
            eyetracking::SteamVRPresenceGate(ui_run_state, watcher);
            SaveSettings(ui_run_state);
        }
    });
    for (int round = 0; round < 20; ++round) {
        const bool on = round % 2 == 0;
        for (const CheckboxGroup& group : tables.checkbox_groups)
            for (const CheckboxItem& item : group.items) item.set(on);
        for (const ToggleRow& row : tables.toggle_rows)
            if (!row.setterOnly) row.set(on);
        tables.et_text_fields[0].set(on ? "0.5" : "0.25");
        tables.et_text_fields[1].set(on ? "10.0.0.2" : "10.0.0.3");
        tables.et_text_fields[2].set(on ? "9001" : "9002");
        for (const TextFieldRow& row : tables.quad_text_fields) row.set(on ? "0.25" : "0.5");
        tables.dropdown_rows[0].set(on ? 1 : 0);
    }
    done = true;
    reader.join();
    // Round 19 is odd, so the last value written to every quad field is "0.5".
    EXPECT_EQ(tables.quad_text_fields[0].get(), "0.5");
}

TEST_F(LocalizeTablesTest, UnchangedQuadTextIsNotReassigned) {
    // "0.400" formats to the stored "0.4": the field keeps its own text.
    ui_run_state.quad_peripheral_multiplier = "0.4";
    // The buffer address shows whether the string was assigned again.
    const char* before = ui_run_state.quad_peripheral_multiplier.data();
    tables.quad_text_fields[0].set("0.400");
    EXPECT_EQ(ui_run_state.quad_peripheral_multiplier.data(), before);
}

TEST_F(LocalizeTablesTest, DropdownReadsOutOfRangeAsBlinkingAndClampsChoices) {
    const DropdownRow& row = tables.dropdown_rows[0];
    // Stored values outside 0..2 read as choice 0.
    for (int stored : {7, -1}) {
        ui_run_state.et_blink_mode = stored;
        EXPECT_EQ(row.get(), 0) << stored;
    }
    struct Case {
        int stored, chosen, expected;
        bool saved;
    } const cases[] = {{0, 5, 2, true}, {2, -4, 0, true}, {1, 1, 1, false}, {2, 9, 2, false}};
    for (const Case& c : cases) {
        ui_run_state.et_blink_mode = c.stored;
        EXPECT_EQ(Saves([&] { row.set(c.chosen); }), c.saved) << c.chosen;
        EXPECT_EQ(ui_run_state.et_blink_mode, c.expected) << c.chosen;
    }
}

TEST_F(LocalizeTablesTest, EyeCheckboxesKeepOneEyeTrackedAndAlwaysSave) {
    const CheckboxItem& right = tables.checkbox_groups[2].items[0];
    const CheckboxItem& left = tables.checkbox_groups[2].items[1];
    struct Case {
        bool left_before, right_before;
        const CheckboxItem* item;
        bool value, left_after, right_after;
    } const cases[] = {
        {true, false, &left, false, false, true},  {true, true, &left, false, false, true},
        {false, true, &right, false, true, false}, {true, true, &right, true, true, true},
        {false, true, &left, true, true, true},
    };
    // Unchecking the only tracked eye turns the other one on, so at least one eye stays tracked.
    // With only right on, unchecking right leaves left on and right off. Every set saves even when
    // nothing changes, as when checking right while both are already on.
    for (const Case& c : cases) {
        ui_run_state.et_left_eye_enabled = c.left_before;
        ui_run_state.et_right_eye_enabled = c.right_before;
        EXPECT_TRUE(Saves([&] { c.item->set(c.value); })) << c.item->label;
        EXPECT_EQ(left.get(), c.left_after) << c.item->label << " " << c.value;
        EXPECT_EQ(right.get(), c.right_after) << c.item->label << " " << c.value;
    }
    // The first box of the first group goes from true to false and also saves.
    ui_run_state.et_require_steamvr_presence = true;
    EXPECT_TRUE(Saves([&] { tables.checkbox_groups[0].items[0].set(false); }));
    EXPECT_FALSE(tables.checkbox_groups[0].items[0].get());
}

TEST_F(LocalizeTablesTest, TogglesStoreSaveOrAct) {
    ui_run_state.et_publish_vrchat = false;
    // The first two toggles store their flags and save.
    EXPECT_TRUE(Saves([&] { tables.toggle_rows[0].set(true); }));
    EXPECT_TRUE(tables.toggle_rows[0].get());
    EXPECT_TRUE(Saves([&] { tables.toggle_rows[1].set(true); }));
    EXPECT_TRUE(ui_run_state.et_publish_vrcft);

    for (bool v : {true, false}) {
        ui_run_state.page = 0;
        // The third toggle saves nothing and goes to page 4 whether it is set on or off.
        EXPECT_FALSE(Saves([&] { tables.toggle_rows[2].set(v); }));
        EXPECT_EQ(ui_run_state.page, 4u) << v;
    }

    // The viewer turns on only through its warning's OK; neither direction saves.
    ui_run_state.viewer_enabled = false;
    ui_run_state.popup_request.clear();
    EXPECT_FALSE(Saves([&] { tables.toggle_rows[3].set(true); }));
    EXPECT_FALSE(ui_run_state.viewer_enabled);
    EXPECT_EQ(ui_run_state.popup_request, "Eye Viewer Warning");
    ui_run_state.popup_request.clear();
    ui_run_state.viewer_enabled = true;
    EXPECT_FALSE(Saves([&] { tables.toggle_rows[3].set(false); }));
    EXPECT_FALSE(tables.toggle_rows[3].get());
    EXPECT_EQ(ui_run_state.popup_request, "");
    // Reset so later tests start with both publish flags off.
    ui_run_state.et_publish_vrchat = ui_run_state.et_publish_vrcft = false;
}

TEST_F(LocalizeTablesTest, LanguageSwitchRebuildsTextsAndKeepsBindings) {
    ui_run_state.et_osc_port = 9000;
    const std::string english_title = tables.toggle_rows[3].title;
    const std::string english_tab = tables.app_list_tabs[0].label;
    // Through the fixture's hook, this rebuilds every table in language 2's texts. Ids, widths and
    // warning keys must stay as they were.
    SetLanguage(2);
    EXPECT_NE(tables.steamvr_warning_rows.at(0).description, "");
    EXPECT_EQ(tables.steamvr_warning_rows.at(0).description, GetText(187));
    EXPECT_EQ(tables.banner_texts.at(1).button, GetText(174));
    EXPECT_EQ(tables.banner_texts.at(9).text, "！ユーティリティが更新されました。新しいバージョンを使うには再起動してください。");
    EXPECT_EQ(tables.banner_texts.at(9).button, "再起動");
    EXPECT_EQ(tables.tips[4], GetText(288));
    EXPECT_EQ(tables.dropdown_rows[0].options[2], GetText(339));
    EXPECT_EQ(tables.model_filter_options[0].label, GetText(321));
    EXPECT_NE(tables.toggle_rows[3].title, english_title);
    EXPECT_NE(std::string(tables.app_list_tabs[0].label), english_tab);
    EXPECT_STREQ(tables.app_list_tabs[0].label, GetText(340).c_str());
    EXPECT_EQ(tables.toggle_rows[3].id, "##view");
    EXPECT_EQ(tables.et_text_fields[1].width, 100);
    EXPECT_EQ(tables.steamvr_warning_rows.at(6).key, "gpuBusMonitoring");
    // Bindings survive the rebuild.
    EXPECT_TRUE(Saves([&] { tables.et_text_fields[2].set("9100"); }));
    EXPECT_EQ(ui_run_state.et_osc_port, 9100);
    // Restored for later tests.
    ui_run_state.et_osc_port = 9000;
}

// Rebuilds the tables 50 times while another thread copies the warning rows. Each copy must hold
// all six rows, never a half-built table.
TEST_F(LocalizeTablesTest, WarningRulesCanBeCopiedWhileTheyAreRebuilt) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            const auto rows = tables.steamvr_warning_rows_copy();
            ASSERT_EQ(rows.size(), 6u);
        }
    });
    for (int i = 0; i < 50; ++i) tables.localize_tables();
    stop = true;
    reader.join();
}

// Actions run on another thread only queue their work. The page stays at 0 until RunPending runs
// that work here, and then it shows page 3.
TEST_F(LocalizeTablesTest, ToastActionsBringTheWindowForwardOnTheUiThread) {
    ui_run_state.page = 0;
    std::thread([&] {
        tables.setup_hint_toast_action()();
        tables.first_headset_toast_action()();
    }).join();
    EXPECT_EQ(ui_run_state.page, 0u);  // nothing happens off the UI thread
    tables.commands.RunPending();      // no window here: only the page changes
    EXPECT_EQ(ui_run_state.page, 3u);
    // Reset for later tests.
    ui_run_state.page = 0;
}

}  // namespace
