#pragma once
// Layout and widget helpers of the pages and popups. UI thread, inside an ImGui frame, except
// format_duration. Sizes in pixels are multiplied by the UI scale.
//
// centered_text, centered_text_wrapped, localized_text(_wrapped) and wrapped_tooltip take
// localized texts, in which "%%" stands for "%"; they never use a text as a format, so any
// other "%" shows as it is.
#include <imgui.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct UI_Run_State;

// A localized text as it shows: the texts write "%" as "%%" for printf-style drawing; we draw
// them unformatted, so only that escape is undone.
std::string shown_text(const std::string& text);

// The text with a line break wherever a line would pass width, as advance measures each
// character. A line breaks after blanks (dropped at the break) or between two characters of
// which one is Chinese, Japanese or Korean, but never before closing punctuation ("。", "）",
// ...) or a combining mark, never after opening punctuation ("「", "（", ...), and never inside
// a run of other characters, such as a word or the version "0.3.0", unless the line has no other
// break (a path then breaks after its last "/"). A line ends at its last break before the edge.
// Blanks may pass the edge. The text's own line breaks stay.
std::string wrap_text(std::string_view text, float width, const std::function<float(char32_t)>& advance);
// A text as it is (no "%%" escape), wrapped as wrap_text does at the window's content edge with
// the current font. One item.
void wrapped_text(const std::string& text);
// "v" + a version, or text 168 ("loading...") while the version is still empty.
std::string version_or_loading(const std::string& version);

// Cursor x := (window width - width) / 2, for the next item.
void center_next_item(float width);
void centered_text(const std::string& text);
// A localized text at the cursor, as it stands or wrapped at the window's width.
void localized_text(const std::string& text);
void localized_text_wrapped(const std::string& text);
void centered_text_wrapped(const std::string& text);
// A button centred by size.x, or by the width of its whole label ("##" part included) plus
// the frame padding when size.x is 0.
bool centered_button(const std::string& label, ImVec2 size = ImVec2(0, 0));
// A tooltip with text wrapped at the width of the calling window less 150 pixels.
void wrapped_tooltip(const std::string& text);

// A button of the refresh-rate selector: amber when highlighted, grey otherwise. A disabled
// one is never clicked and explains on hover why it is disabled (text 76).
bool styled_button(const std::string& label, bool highlighted, bool enabled, ImVec2 size);

// The brightness slider ("##brightness", no label): an integer slider whose track turns to
// the overdrive colour from the threshold on and shows the values below 0 in blue. Writes the
// threshold's offset from the slider's left edge on every drawn frame. Needs maximum > minimum.
bool brightness_slider(std::int32_t* value, const std::int32_t* minimum, const std::int32_t* maximum,
                       const std::int32_t* threshold, float* threshold_offset);

// What the eye-tracking runtime and the SteamVR watcher report, for the status word.
struct EyetrackingStatusFlags {
    // The runtime's control block.
    bool running = false;
    bool model_loaded = false;
    bool camera_initialized = false;
    bool frustum_failed = false;
    bool model_failed = false;
    bool camera_open_failed = false;
    bool camera_search_running = false;
    bool waiting_for_steamvr = false;
    // Settings.
    bool et_enabled = false;
    bool et_require_steamvr_presence = true;
    bool selected_apps_empty = true;
    // The SteamVR watcher.
    bool steamvr_running = false;
    bool selected_app_running = false;
};

struct EyetrackingStatus {
    std::string text;
    ImVec4 color;
};

// The flags as the eye-tracking runtime, the settings and the SteamVR watcher have them now.
EyetrackingStatusFlags current_eyetracking_status_flags(const UI_Run_State& state);

// 0 to 3 dots, one more every half second of time_seconds: the progress texts' tail.
std::string progress_dots(double time_seconds);

// Spacing lines.
void spacings(int count);
// A localized text in the link colour, as it stands or wrapped; true when left-clicked now.
bool link_text(const std::string& text, bool wrapped = false);
// A check box at the large check-box scale in the check-box colours; true when clicked.
bool large_checkbox(const char* id, bool* value);
// A label beside the check box just drawn, lowered to its text line.
void checkbox_label(const std::string& text);

// The status word and its colour; searching and waiting texts get 0 to 3 dots, one more every
// half second of time_seconds.
EyetrackingStatus eyetracking_status_text(const EyetrackingStatusFlags& flags, double time_seconds);

// A usage time: "loading..." for -1, else hours and minutes in the current language.
std::string format_duration(std::int64_t minutes);
