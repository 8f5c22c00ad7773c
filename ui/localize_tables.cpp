/*
 * Builds the UI's localized tables from text ids, and parses the numbers typed into settings
 * fields. Every row pairs display texts with getter and setter closures over the shared
 * ui_run_state. Setters write through Store under the run-state guard and then call Save, which
 * writes the settings file outside that lock. Parsing setters run inside Quietly, so that bad
 * input or a throwing save is dropped. localize_tables replaces every table each time it runs;
 * among them, only steamvr_warning_rows is replaced and read under its own mutex.
 */
#include "ui/localize_tables.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "core/app_constants.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utils.h"
#include "ui/ui.h"

// Only the first "%d" is replaced, and a text without one is returned unchanged. For example,
// "Default: %d" with "0.50" gives "Default: 0.50".
std::string replace_placeholder(TextId id, const std::string& replacement) {
    std::string text = GetText(id);
    const std::size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, replacement);
    return text;
}

namespace {

// White space as the C locale's isspace, then one optional sign. Returns where the number
// starts; negative is set for '-'. from_chars takes neither the space nor a '+'.
const char* SkipToNumber(const char* p, const char* end, bool& negative) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
    negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    return p;
}

}  // namespace

// Text after the number is ignored, since ptr is not checked: " -2.5x" skips the space, notes the
// sign, parses 2.5 and returns -2.5. An empty or signless non-number fails in from_chars and gives
// nullopt.
std::optional<float> ParseSettingFloat(const std::string& text) {
    const char* end = text.data() + text.size();
    bool negative = false;
    const char* p = SkipToNumber(text.data(), end, negative);
    // A second sign ("+-1") is no number, as for strtof.
    if (p < end && (*p == '+' || *p == '-')) return std::nullopt;
    float value = 0;
    const auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
    // "nan" and "inf" parse, but a setting must stay a usable number.
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

// Only leading digits are taken: " 12px" gives 12. A bare sign or no digits gives an empty or "-"
// string that from_chars refuses, and values outside int give result_out_of_range, so both become
// nullopt.
std::optional<int> ParseSettingInt(const std::string& text) {
    const char* end = text.data() + text.size();
    bool negative = false;
    const char* p = SkipToNumber(text.data(), end, negative);
    // Parsed with its sign, so that the lowest int is still in range.
    std::string digits = negative ? "-" : "";
    while (p < end && *p >= '0' && *p <= '9') digits += *p++;
    int value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

namespace {

// The single run state that every getter and setter closure below reads and writes.
UI_Run_State& State() { return ui_run_state; }

// Writes the whole run state, not just the field that changed; the callers call it after Store has
// released the guard.
void Save() { SaveSettings(State()); }

// Other threads read the settings under the run-state lock (the runtime's presence gate, a
// save from a worker thread), so a setter writes under it too; the save itself comes after.
template <class F>
void Store(F&& write) {
    // The guard is held only while write runs, and never across the file save.
    std::lock_guard lock(State().guard);
    write();
}

// "+ 0" turns a typed "-0" into 0, so that it never reaches a file as "-0".
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v + 0.0f); }

// Setters that parse run inside this: a failed parse or a throwing save leaves things as they
// were, quietly.
template <class F>
void Quietly(F&& body) {
    try {
        body();
    } catch (...) {
    }
}

ToggleRow Toggle(TextId title, const char* id, TextId description, bool setterOnly, std::function<bool()> get,
                 std::function<void(bool)> set) {
    // GetText is resolved now, so a row keeps the texts of the language in force when
    // localize_tables ran until the tables are built again.
    return {GetText(title), id, GetText(description), setterOnly, std::move(get), std::move(set)};
}

// A boolean setting that saves on every change.
CheckboxItem SavedCheckbox(TextId label, bool UI_Run_State::*field) {
    // The member pointer is captured by value, so one helper serves any boolean field; the getter
    // reads without taking the guard.
    return {GetText(label), [field] { return State().*field; },
            [field](bool v) {
                Store([&] { State().*field = v; });
                Save();
            }};
}

// One eye's flag; unticking it keeps the other eye tracked. Saves on every call.
CheckboxItem EyeCheckbox(TextId label, bool UI_Run_State::*self, bool UI_Run_State::*other) {
    return {GetText(label), [self] { return State().*self; },
            [self, other](bool v) {
                // Both writes share one Store, so a reader holding the guard never sees both eyes
                // off between them.
                Store([&] {
                    State().*self = v;
                    if (!v) State().*other = true;
                });
                Save();
            }};
}

// default_text points at the constant whose text fills the description's "%d"; upper is the top of
// the clamp range, and the bottom is always 0.
struct QuadField {
    TextId title, description;
    const std::string* default_text;
    std::string UI_Run_State::*field;
    float upper;
};

TextFieldRow QuadTextField(const QuadField& q) {
    return {GetText(q.title), replace_placeholder(q.description, *q.default_text), 45,
            [field = q.field] { return State().*field; },
            [field = q.field, upper = q.upper](const std::string& text) {
                // Not saved here: the values reach the file with the next save of the settings.
                Quietly([&] {
                    const std::optional<float> v = ParseSettingFloat(text);
                    if (!v) return;
                    std::string formatted = FormatFloat(Clamp(*v, 0.0f, upper), 3);
                    // The value is stored as formatted text, and an unchanged text skips the lock.
                    // For example, "7" with an upper of 5 is clamped to 5 before it is formatted.
                    if (formatted != State().*field) Store([&] { State().*field = std::move(formatted); });
                });
            }};
}

}  // namespace

void UI::localize_tables() {
    // Built as a local map first, so that steamvr_rows_mutex_ is held only for the swap and not
    // while the texts are looked up.
    std::map<int, SteamVrWarningRow> warnings{
        {0, {GetText(186), GetText(187), "steamvr", "motionSmoothing", "true", false, true}},
        {1, {GetText(188), GetText(189), "steamvr", "supersampleScale", "1", true, false}},
        {2, {GetText(190), GetText(191), "steamvr", "supersampleManualOverride", "false", false, true}},
        {3, {GetText(192), GetText(193), "power", "turnOffScreensTimeout", "60", false, true}},
        {5, {GetText(194), GetText(195), "perfcheck", "GPUProfiling", "true", false, false}},
        {6, {GetText(196), GetText(197), "perfcheck", "gpuBusMonitoring", "true", false, false}},
    };
    {
        std::lock_guard lock(steamvr_rows_mutex_);
        steamvr_warning_rows.clear();
        steamvr_warning_rows.insert(warnings.begin(), warnings.end());
    }

    const std::map<int, BannerText> banners{
        {1, {GetText(170), GetText(174)}}, {2, {GetText(172), GetText(174)}},
        {3, {GetText(171), GetText(175)}}, {4, {GetText(269), ""}},
        {5, {GetText(270), ""}},           {6, {GetText(271), ""}},
        {7, {GetText(272), ""}},           {8, {GetText(173), GetText(174)}},
        {9, {GetPhrase(Phrase::ProgramFileReplaced), GetPhrase(Phrase::RestartProgram)}},
    };
    // Cleared and refilled without a lock, unlike the warning rows above.
    banner_texts.clear();
    banner_texts.insert(banners.begin(), banners.end());

    dfr_game_help = std::vector<DfrGameHelp>{
        {GetText(273), GetText(274)},       {GetText(275), GetText(276)},
        {GetText(277) + "*", GetText(278)}, {GetText(279) + "*", GetText(280) + "\n" + GetText(281)},
        {GetText(282), GetText(283)},
    };

    tips = std::vector<std::string>{GetText(284), GetText(285), GetText(286), GetText(287), GetText(288)};

    toggle_rows = std::vector<ToggleRow>{
        Toggle(
            289, "##osc", 290, false, [] { return State().et_publish_vrchat; },
            [](bool v) {
                Store([&] { State().et_publish_vrchat = v; });
                Save();
            }),
        Toggle(
            291, "##cft", 292, false, [] { return State().et_publish_vrcft; },
            [](bool v) {
                Store([&] { State().et_publish_vrcft = v; });
                Save();
            }),
        Toggle(293, "##xr", 294, true, nullptr, [](bool) { State().page = 4; }),
        // Turning the viewer on goes through its warning; neither state is saved.
        Toggle(
            295, "##view", 296, false, [] { return State().viewer_enabled; },
            [](bool v) {
                // Ticking only asks for the warning popup, and viewer_enabled is not set here;
                // unticking clears it directly, without Store and without a save.
                if (v) {
                    State().popup_request = "Eye Viewer Warning";
                } else {
                    State().viewer_enabled = false;
                }
            }),
    };

    checkbox_groups = std::vector<CheckboxGroup>{
        {GetText(297), {SavedCheckbox(298, &UI_Run_State::et_require_steamvr_presence)}},
        {GetText(299), {SavedCheckbox(300, &UI_Run_State::et_smoothing_enabled)}},
        {GetText(301),
         {EyeCheckbox(302, &UI_Run_State::et_right_eye_enabled, &UI_Run_State::et_left_eye_enabled),
          EyeCheckbox(303, &UI_Run_State::et_left_eye_enabled, &UI_Run_State::et_right_eye_enabled)}},
    };

    et_text_fields = std::vector<TextFieldRow>{
        {GetText(304), replace_placeholder(305, FormatFloat(AppConstants.DefaultSmoothingIntensity, 2)), 45,
         [] { return FormatFloat(State().et_smoothing_intensity, 3); },
         [](const std::string& text) {
             Quietly([&] {
                 const std::optional<float> v = ParseSettingFloat(text);
                 if (!v) return;
                 // Intensity is kept within 0..1, so "1.7" stores 1.0; a value equal to the
                 // current one neither locks nor saves.
                 const float clamped = Clamp(*v, 0.0f, 1.0f);
                 if (clamped == State().et_smoothing_intensity) return;
                 Store([&] { State().et_smoothing_intensity = clamped; });
                 Save();
             });
         }},
        {GetText(306), GetText(307), 100, [] { return State().et_osc_ip; },
         [](const std::string& text) {
             // Everything from the first NUL character on is dropped; text with no NUL is kept
             // whole, since find then returns npos.
             Store([&] { State().et_osc_ip = text.substr(0, text.find('\0')); });
             Save();
         }},
        // Any int is kept: the port range is the OSC sender's to check.
        {GetText(308), GetText(309), 60, [] { return std::to_string(State().et_osc_port); },
         [](const std::string& text) {
             Quietly([&] {
                 const std::optional<int> v = ParseSettingInt(text);
                 if (!v || *v == State().et_osc_port) return;
                 Store([&] { State().et_osc_port = *v; });
                 Save();
             });
         }},
    };

    dropdown_rows = std::vector<DropdownRow>{
        {GetText(335),
         GetText(336),
         {GetText(337), GetText(338), GetText(339)},
         [] {
             // Read as unsigned, so negative modes fall outside 0..2 and show as 0, as does 3.
             const auto mode = static_cast<std::uint32_t>(State().et_blink_mode);
             return mode <= 2 ? static_cast<int>(mode) : 0;
         },
         [](int i) {
             Quietly([&] {
                 // The selection is clamped into 0..2 before it is compared and stored.
                 const int clamped = i < 0 ? 0 : (i > 2 ? 2 : i);
                 if (clamped == State().et_blink_mode) return;
                 Store([&] { State().et_blink_mode = clamped; });
                 Save();
             });
         }},
    };

    // Upper bounds: 1 for the peripheral multiplier and both focus sections, 5 for the focus
    // multiplier, and 0.5 for the transition thickness.
    quad_text_fields = std::vector<TextFieldRow>{
        QuadTextField({310, 311, &AppConstants.DefaultQuadPeripheralMultiplier,
                       &UI_Run_State::quad_peripheral_multiplier, 1.0f}),
        QuadTextField(
            {312, 313, &AppConstants.DefaultQuadFocusMultiplier, &UI_Run_State::quad_focus_multiplier, 5.0f}),
        QuadTextField({314, 315, &AppConstants.DefaultQuadHorizontalFocusSection,
                       &UI_Run_State::quad_horizontal_focus_section, 1.0f}),
        QuadTextField({316, 317, &AppConstants.DefaultQuadVerticalFocusSection,
                       &UI_Run_State::quad_vertical_focus_section, 1.0f}),
        QuadTextField({318, 319, &AppConstants.DefaultQuadTransitionThickness,
                       &UI_Run_State::quad_transition_thickness, 0.5f}),
    };

    model_filter_options =
        std::vector<ModelFilterOption>{{GetText(321), 0}, {GetText(322), 1}, {GetText(323), 2}};

    app_list_tabs = std::vector<AppListTab>{{GetText(340).c_str(), 0}, {GetText(341).c_str(), 1}};
}

// Returns a copy made under the mutex, so callers can iterate while localize_tables swaps the
// rows.
std::map<int, SteamVrWarningRow> UI::steamvr_warning_rows_copy() const {
    std::lock_guard lock(steamvr_rows_mutex_);
    return steamvr_warning_rows;
}

// The returned action runs nothing itself: it posts the window change to commands, which show the
// window and select page 3 when processed. The captured this must outlive both closures.
std::function<void()> UI::setup_hint_toast_action() {
    return [this] {
        commands.Post([this] {
            show_window();
            ui_run_state.page = 3;
        });
    };
}

// Like the setup hint action, but the window opens on whatever page it was already showing.
std::function<void()> UI::first_headset_toast_action() {
    return [this] { commands.Post([this] { show_window(); }); };
}
