/*
 * Draws the pages' text, buttons, check boxes, a custom brightness slider and the eye-tracking
 * status. It also wraps text by its own line-break rules. wrap_text splits a text at its newlines
 * and hands each paragraph to WrapParagraph. WrapParagraph decodes the UTF-8 into code points with
 * their byte spans, finds the allowed breaks and cuts the lines. WrapAtContentEdge supplies the
 * width and each glyph's advance from the current font, and DrawLines draws the result as one item
 * while the log gets the unwrapped text. Each drawing helper reports its item to the widget probe
 * right after drawing it.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/app_constants.h"
#include "core/run_state.h"
#include "core/texts.h"
#include "core/utf.h"
#include "core/ui_shared.h"
#include "eyetracking/config.h"
#include "eyetracking/steamvr_presence.h"
#include "steamvr/steamvr_watcher.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"

namespace {

// Loaded from the shared atomic on every call, so a changed UI scale takes effect at the next use.
float Scale() { return ui_shared.ui_scale.load(); }

// Adds 0.1 to the red, green and blue channels and leaves alpha as it is.
ImVec4 Lighter(ImVec4 c) { return {c.x + 0.1f, c.y + 0.1f, c.z + 0.1f, c.w}; }

// One code point with the byte span [begin, end) it came from, so wrapped lines can be copied from
// the original bytes instead of re-encoded.
struct Character {
    char32_t code;
    std::size_t begin, end;  // bytes in the text
};

// A byte that begins no well-formed sequence is one character of its own (U+FFFD).
std::vector<Character> Decode(std::string_view text) {
    std::vector<Character> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            out.push_back({U'\uFFFD', at, at + 1});
            ++at;
            continue;
        }
        const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
        // The lead byte keeps only its payload bits: for a 3-byte sequence 0x7F >> 3 = 0x0F, the
        // four x bits of 1110xxxx.
        char32_t code = length == 1 ? byte(0) : byte(0) & (0x7Fu >> length);
        // Each continuation byte adds its low six bits: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) |
        // 0x2C = 0x20AC.
        for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3Fu);
        out.push_back({code, at, at + length});
        at += length;
    }
    return out;
}

bool IsBlank(char32_t c) { return c == U' ' || c == U'\t'; }

// Chinese, Japanese and Korean scripts, their punctuation and the full-width forms: a line may
// break between any two of them.
bool IsCjk(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Marks that join the character before them: a line never starts with one.
bool IsCombining(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || c == 0x200D || (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Never at the start of a line: closing brackets, stops, and the marks that belong to the
// character before them (small kana, the long-vowel, voicing and iteration marks, the wave dash),
// in their full- and half-width forms. The half-width ｦ (U+FF66) is an ordinary kana.
bool NoBreakBefore(char32_t c) {
    static constexpr std::u32string_view kClosing =
        U"、。，．・：；？！‐ー）」』】〕〉》｝］〙〗〞〟’”…‥〜～゛゜ゝゞヽヾ々〻ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶ"
        U"｡｣､･ｧｨｩｪｫｬｭｮｯｰﾞﾟ)]},.;:!?%";
    return IsCombining(c) || (c >= 0x31F0 && c <= 0x31FF) || kClosing.find(c) != std::u32string_view::npos;
}

// Never at the end of a line: opening brackets and quotes.
bool NoBreakAfter(char32_t c) {
    static constexpr std::u32string_view kOpening = U"（「『【〔〈《｛［〘〖〝‘“｢([{";
    return kOpening.find(c) != std::u32string_view::npos;
}

// Whether a line may break between line[i-1] and line[i]; needs i >= 1. A break falls before the
// first non-blank after blanks, so the blanks stay on the line that ends and are trimmed there.
bool BreakBefore(const std::vector<Character>& line, std::size_t i) {
    const char32_t before = line[i - 1].code, at = line[i].code;
    if (IsBlank(at) || IsCombining(at)) return false;
    if (IsBlank(before)) return true;
    return (IsCjk(before) || IsCjk(at)) && !NoBreakBefore(at) && !NoBreakAfter(before);
}

// Appends one paragraph, which holds no '\n', wrapped to width. Keeps the current line's start,
// its summed advance and the last allowed break seen after the start. When the sum passes width it
// cuts, emits the line and scans again from the cut.
void WrapParagraph(std::string_view text, float width, const std::function<float(char32_t)>& advance,
                   std::string& out) {
    const std::vector<Character> chars = Decode(text);
    const auto emit = [&](std::size_t from, std::size_t to) {
        while (to > from && IsBlank(chars[to - 1].code)) --to;
        // Copies the original bytes from the first kept character's begin to the last one's end,
        // so malformed bytes pass through unchanged rather than as U+FFFD.
        if (to > from) out.append(text.substr(chars[from].begin, chars[to - 1].end - chars[from].begin));
    };
    std::size_t line = 0;
    float line_width = 0;
    std::size_t last_break = 0;  // 0: none on this line yet
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // i > line keeps a break from being recorded before the line's own first character, which
        // would cut an empty line.
        if (i > line && BreakBefore(chars, i)) last_break = i;
        line_width += advance(chars[i].code);
        // The line continues while it fits, at its first character (a single glyph wider than
        // width still gets a line of its own), or on a blank, since blanks may pass the edge and
        // are trimmed at the next cut.
        if (line_width <= width || i == line || IsBlank(chars[i].code)) continue;
        // The line ends at its last break, which may be right before the character that passes
        // the edge. Only a run with no break on the line (a path, a long word) is split: after
        // its last "/" on the line, else where it passes the edge, or a little before, so that
        // no closing mark starts a line.
        std::size_t cut = last_break;
        // cut <= line means no break was recorded past the line start, because last_break is reset
        // to 0 at each cut, so the run is split by force.
        if (cut <= line) {
            cut = i;
            // Searches back from i - 1 down to line + 1 for a character that follows a '/'. For
            // "a/bc/defg" passing the edge at 'f', cut lands before 'd'.
            for (std::size_t at = i - 1; at > line; --at) {
                if (chars[at - 1].code == U'/') {
                    cut = at;
                    break;
                }
            }
            while (cut > line + 1 && (NoBreakBefore(chars[cut].code) || NoBreakAfter(chars[cut - 1].code))) --cut;
        }
        emit(line, cut);
        out += '\n';
        line = cut;
        last_break = 0;
        line_width = 0;
        // Cannot underflow: every cut is at least line + 1, so line is at least 1 here.
        i = line - 1;  // the next line starts over from its first character
    }
    // False only for an empty paragraph, since every cut is at most the last index and leaves a
    // character after it.
    if (line < chars.size()) {
        // The last line keeps its trailing blanks, as the text had them.
        out.append(text.substr(chars[line].begin));
    }
}

}  // namespace

// Each piece between '\n's is wrapped on its own and the '\n' is put back, so "a\n\nb" gives three
// paragraphs with an empty middle one. The reserve allows for about one inserted break per 16
// bytes.
std::string wrap_text(std::string_view text, float width, const std::function<float(char32_t)>& advance) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        WrapParagraph(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), width,
                      advance, out);
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

namespace {

// wrap_text from the cursor to the pushed wrap position, or else to the content edge of the
// current window, with the current font.
std::string WrapAtContentEdge(const std::string& text) {
    ImFont* font = ImGui::GetFont();
    // Glyph advances are stored at the font's base size; this ratio rescales them, so a 13-pixel
    // font drawn at 26 doubles each advance.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    // A negative wrap position, meaning no wrapping, is clamped to 0, which CalcWrapWidthForPos
    // takes as the window's content edge. The text therefore still wraps there.
    const float width = ImGui::CalcWrapWidthForPos(window->DC.CursorPos, std::max(window->DC.TextWrapPos, 0.0f));
    return wrap_text(text, width, [&](char32_t c) {
        // Code points beyond what ImWchar can index use the fallback glyph's advance.
        return (c <= IM_UNICODE_CODEPOINT_MAX ? font->GetCharAdvance(static_cast<ImWchar>(c)) : font->FallbackAdvanceX) *
               scale;
    });
}

// The lines of text as one item. ImGui's text log (its "copy as text") gets the text as
// written, as it does for ImGui's own wrapping.
void DrawLines(const std::string& text, const std::string& lines) {
    ImGuiContext& g = *GImGui;
    const ImGuiWindow* window = g.CurrentWindow;
    const ImVec2 at(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    const bool logging = g.LogEnabled;
    // The log is paused while the wrapped lines are drawn, and is given the unwrapped text
    // afterwards at the item's baseline position.
    g.LogEnabled = false;
    ImGui::PushTextWrapPos(-1.0f);  // ImGui's own wrapping would break the lines again by its rules
    ImGui::TextUnformatted(lines.c_str(), lines.c_str() + lines.size());
    ImGui::PopTextWrapPos();
    g.LogEnabled = logging;
    // Not logged when the window skips items, since nothing was drawn there.
    if (logging && !window->SkipItems) ImGui::LogRenderedText(&at, text.c_str(), text.c_str() + text.size());
}

}  // namespace

void wrapped_text(const std::string& text) { DrawLines(text, WrapAtContentEdge(text)); }

std::string version_or_loading(const std::string& version) { return version.empty() ? GetText(168) : "v" + version; }

// Copies each byte and skips the second '%' of each "%%" pair: "100%% and 5%" becomes "100% and
// 5%", and "%%%" becomes "%%".
std::string shown_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

void center_next_item(float width) { ImGui::SetCursorPosX((ImGui::GetWindowWidth() - width) / 2); }

void centered_text(const std::string& text) {
    const std::string shown = shown_text(text);
    center_next_item(ImGui::CalcTextSize(shown.c_str()).x);
    ImGui::TextUnformatted(shown.c_str());
    // The probe's label is the text with its "%%" escapes, as written in the texts; the record's
    // text is the shown form.
    ProbeLastItem(text.c_str(), false, shown);
}

void centered_text_wrapped(const std::string& text) {
    const std::string shown = shown_text(text);
    const std::string lines = WrapAtContentEdge(shown);
    // CalcTextSize of a multi-line string returns its widest line, so the block is centred by that
    // line and every line starts at the same x.
    center_next_item(ImGui::CalcTextSize(lines.c_str(), lines.c_str() + lines.size()).x);
    DrawLines(shown, lines);
    ProbeLastItem(text.c_str(), false, shown);
}

void localized_text(const std::string& text) {
    const std::string shown = shown_text(text);
    ImGui::TextUnformatted(shown.c_str());
    ProbeLastItem(text.c_str(), false, shown);
}

void localized_text_wrapped(const std::string& text) {
    const std::string shown = shown_text(text);
    wrapped_text(shown);
    ProbeLastItem(text.c_str(), false, shown);
}

bool centered_button(const std::string& label, ImVec2 size) {
    const float width =
        size.x > 0 ? size.x : ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
    center_next_item(width);
    const bool clicked = ImGui::Button(label.c_str(), size);
    ProbeLastItem(label.c_str(), clicked);
    return clicked;
}

void wrapped_tooltip(const std::string& text) {
    const float scale = Scale();
    // Taken before BeginTooltip, while the current window is still the caller's.
    const float wrap_width = ImGui::GetWindowWidth() - 150 * scale;  // of the calling window
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10 * scale, 10 * scale));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5 * scale);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    const std::string shown = shown_text(text);
    wrapped_text(shown);
    // Probed before the pops and EndTooltip, while the wrapped text is still the last item.
    ProbeLastItem("##tooltip", false, shown);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    // Popped only after EndTooltip, so both style variables stay in force for the whole tooltip
    // window.
    ImGui::PopStyleVar(2);
}

bool styled_button(const std::string& label, bool highlighted, bool enabled, ImVec2 size) {
    // Counts the colours pushed by the branch taken (3 or 4), so the single PopStyleColor below
    // matches it.
    int pushed;
    if (highlighted) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.96f, 0.71f, 0.18f, 0.65f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.96f, 0.71f, 0.18f, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.93f, 0.70f, 0.07f, 1.0f));
        pushed = 3;
    } else {
        ImGui::PushStyleColor(ImGuiCol_Button, palette_color(8));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette_color(9));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette_color(10));
        ImGui::PushStyleColor(ImGuiCol_Text, palette_color(11));
        pushed = 4;
    }
    if (!enabled) ImGui::BeginDisabled();
    // A disabled button never counts as clicked, whatever Button returns.
    const bool clicked = ImGui::Button(label.c_str(), size) && enabled;
    if (!enabled) ImGui::EndDisabled();
    ProbeLastItem(label.c_str(), clicked);
    ImGui::PopStyleColor(pushed);
    // Runs after the pops and the probe, which add no item, so IsItemHovered still refers to the
    // button. AllowWhenDisabled is needed because a disabled item otherwise reports no hover.
    if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(GetText(76));
    return clicked;
}

bool brightness_slider(std::int32_t* value, const std::int32_t* minimum, const std::int32_t* maximum,
                       const std::int32_t* threshold, float* threshold_offset) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Returns at once when the window skips items, leaving *value and *threshold_offset untouched.
    if (window->SkipItems) return false;
    ImGuiContext& g = *GImGui;
    const ImGuiStyle& style = g.Style;
    const float scale = Scale();

    // The vertical padding is fixed at 6 scaled pixels. Every return path pops it, including the
    // early one below.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, 6 * scale));
    const ImGuiID id = window->GetID("##brightness");
    const float width = ImGui::CalcItemWidth();
    const ImVec2 at = window->DC.CursorPos;
    // style refers to the live style, so this sees the pushed padding: a 13-pixel font at scale 1
    // gives 13 + 2 * 6 = 25 pixels.
    const ImRect frame(at, ImVec2(at.x + width, at.y + g.FontSize + style.FramePadding.y * 2));
    ImGui::ItemSize(frame, style.FramePadding.y);
    // ItemAdd fails when the frame is clipped; the space was already taken by ItemSize.
    if (!ImGui::ItemAdd(frame, id, &frame)) {
        ImGui::PopStyleVar();
        return false;
    }

    // ImGui 1.86 has no key ownership: the active id alone holds the mouse for this item.
    const bool hovered = ImGui::ItemHoverable(frame, id);
    const bool clicked = hovered && g.IO.MouseClicked[0];
    // Becomes active on a click or on keyboard or gamepad activation. Claiming the left and right
    // directions lets the arrow keys move the slider instead of navigation.
    if (clicked || g.NavActivateId == id || g.NavActivateInputId == id) {
        ImGui::SetActiveID(id, window);
        ImGui::SetFocusID(id, window);
        ImGui::FocusWindow(window);
        g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
    }
    const bool lit = g.ActiveId == id || g.HoveredId == id;
    const ImU32 frame_color = ImGui::GetColorU32(palette_color(lit ? 20 : 19));
    ImGui::RenderNavHighlight(frame, id);

    const float half_grab = style.GrabMinSize / 2;
    // Divides the positions below, so maximum must be greater than minimum.
    const float range = static_cast<float>(*maximum - *minimum);
    const float usable = frame.GetWidth() - 4 - 2 * half_grab;
    // Places the threshold over the span the grab's centre can travel: the frame less 2-pixel
    // margins and one grab width. For width 300, GrabMinSize 10, range 0 to 100 and threshold 50:
    // usable 286, offset 2 + 0.5 * 286 = 145.
    const float offset = 2 + static_cast<float>(*threshold - *minimum) / range * usable;
    *threshold_offset = offset;

    const float left = frame.Min.x;
    // The normal track runs 5 pixels past the threshold, under the overdrive part drawn next from
    // the threshold to the right edge.
    ImGui::RenderFrame(frame.Min, ImVec2(left + offset + 5, frame.Max.y), frame_color, true,
                       style.FrameRounding);
    const ImVec4 overdrive = lit ? ImVec4(0.38f, 0.235f, 0.392f, 1.0f) : ImVec4(0.423f, 0.156f, 0.258f, 1.0f);
    ImGui::RenderFrame(ImVec2(left + offset, frame.Min.y), frame.Max, ImGui::GetColorU32(overdrive), true,
                       style.FrameRounding);
    if (*minimum < 0) {
        // Measured over the full frame width plus half a grab: for the range -50 to 50 and width
        // 300 with grab 10, zero = left + 0.5 * 300 + 5 = left + 155.
        const float zero = left + static_cast<float>(0 - *minimum) / range * frame.GetWidth() + half_grab;
        ImGui::RenderFrame(frame.Min, ImVec2(zero, frame.Max.y),
                           ImGui::GetColorU32(ImVec4(0.0f, 0.0f, 0.7f, 0.4f)), true, style.FrameRounding);
    }

    ImRect grab;
    // Handles dragging and keys for the active id, writes *value and fills grab with the rectangle
    // it placed.
    const bool changed =
        ImGui::SliderBehavior(frame, id, ImGuiDataType_S32, value, minimum, maximum, "%d", 0, &grab);
    if (changed) ImGui::MarkItemEdited(id);
    // An empty grab rectangle means there is no grab to draw.
    if (grab.Max.x > grab.Min.x) {
        ImVec4 grab_color = palette_color(g.ActiveId == id ? 22 : 21);
        // Past the threshold the grab is drawn lighter.
        if (*value > *threshold) grab_color = Lighter(grab_color);
        window->DrawList->AddRectFilled(grab.Min, grab.Max, ImGui::GetColorU32(grab_color),
                                        style.GrabRounding);
    }
    ImGui::PopStyleVar();

    char text[32];
    // 32 bytes hold any int32 written with "%d".
    const int length = std::snprintf(text, sizeof text, "%d", *value);
    if (g.LogEnabled) ImGui::LogSetNextTextDecoration("{", "}");
    ImGui::RenderTextClipped(frame.Min, frame.Max, text, text + length, nullptr, ImVec2(0.5f, 0.5f));
    // Probed after the value text is drawn, so the record carries the value as shown; the label is
    // the item's id string.
    ProbeLastItem("##brightness", changed, text);
    return changed;
}

// Copies the flags from the runtime control block, the settings and the watcher. Only reading the
// selected-apps list takes state.guard.
EyetrackingStatusFlags current_eyetracking_status_flags(const UI_Run_State& state) {
    const eyetracking::EyeTrackingRuntimeControl& c = eyetracking::runtime_control;
    EyetrackingStatusFlags f;
    f.running = c.running;
    f.model_loaded = c.model_loaded;
    f.camera_initialized = c.camera_initialized;
    f.frustum_failed = c.frustum_failed;
    f.model_failed = c.model_failed;
    f.camera_open_failed = c.camera_open_failed;
    f.camera_search_running = c.camera_search_running;
    f.waiting_for_steamvr = c.waiting_for_steamvr;
    f.et_enabled = state.et_enabled;
    f.et_require_steamvr_presence = state.et_require_steamvr_presence;
    {
        std::lock_guard lock(state.guard);
        f.selected_apps_empty = state.et_selected_apps.empty();
    }
    f.steamvr_running = steamvr_watcher.vrserver_running;
    f.selected_app_running = steamvr_watcher.selected_app_running;
    return f;
}

std::string progress_dots(double time_seconds) {
    // Floor of twice the seconds, modulo 4: at 1.7 s, floor(3.4) = 3 gives "...", and at 2.1 s,
    // floor(4.2) = 4 gives "".
    return std::string(static_cast<std::size_t>(static_cast<std::int64_t>(std::floor(2 * time_seconds)) % 4), '.');
}

void spacings(int count) {
    for (int i = 0; i < count; ++i) ImGui::Spacing();
}

bool link_text(const std::string& text, bool wrapped) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(35));
    wrapped ? localized_text_wrapped(text) : localized_text(text);
    ImGui::PopStyleColor();
    // Reads the hover of the text item just drawn; the probe call inside the text helper adds no
    // item.
    return ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

bool large_checkbox(const char* id, bool* value) {
    // The scale is set on the window and put back to 1 afterwards, so later items are not
    // enlarged. The returned count pops exactly the colours pushed.
    ImGui::SetWindowFontScale(AppConstants.CheckboxFontScale);
    const int pushed = push_checkbox_colors();
    const bool clicked = ImGui::Checkbox(id, value);
    ProbeLastItem(id, clicked);
    ImGui::PopStyleColor(pushed);
    ImGui::SetWindowFontScale(1);
    return clicked;
}

void checkbox_label(const std::string& text) {
    ImGui::SameLine();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3 * Scale());
    localized_text(text);
}

// The first match wins: searching or waiting, then error, then active, else the last text. With
// the presence gate open and a camera search running, the searching text shows even when the model
// has failed.
EyetrackingStatus eyetracking_status_text(const EyetrackingStatusFlags& f, double time_seconds) {
    const bool active = f.running && f.model_loaded && f.camera_initialized;
    const bool error =
        f.running && f.et_enabled && (f.frustum_failed || f.model_failed || f.camera_open_failed);
    // Only whether the list is empty is known here, so the gate gets 0 or 1 as the count of
    // selected apps.
    const bool gate_open = eyetracking::SteamVRPresenceGate(f.et_require_steamvr_presence, f.selected_apps_empty ? 0 : 1,
                                                           f.steamvr_running, f.selected_app_running);
    // Searching does not look at the running flag: the camera search runs before the runtime does.
    const bool searching = gate_open && f.camera_search_running && !f.camera_open_failed;
    const bool waiting = f.running && f.waiting_for_steamvr;

    if (searching || waiting) {
        // Built by concatenation, so a translated text may hold any character.
        const TextId id = searching ? 199 : (f.selected_apps_empty ? 200 : 201);
        return {GetText(id) + progress_dots(time_seconds), ImVec4(1.0f, 0.1f, 1.0f, 1.0f)};
    }
    if (error) return {GetText(205), palette_color(36)};
    if (active) return {GetText(206), ImVec4(0.0f, 1.0f, 0.0f, 1.0f)};
    return {GetText(207), palette_color(36)};
}

std::string format_duration(std::int64_t minutes) {
    // -1 gets the same text as a version that is still empty. Other negative values fall through
    // to the minutes branch.
    if (minutes == -1) return GetText(168);
    if (minutes >= 60) {
        // For 125 minutes: 2 hours and 5 minutes. The singular texts are used only for a count of
        // exactly 1.
        const std::int64_t hours = minutes / 60, rest = minutes % 60;
        return std::to_string(hours) + " " + GetText(hours == 1 ? 50 : 49) + ", " + std::to_string(rest) +
               " " + GetText(rest == 1 ? 52 : 51);
    }
    return std::to_string(minutes) + " " + GetText(minutes == 1 ? 52 : 51);
}
