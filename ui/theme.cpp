/*
 * Pushes ImGui style colors taken from numbered slots of the app palette, in one group per kind of
 * widget. Each push function returns how many colors it pushed, and the caller passes that count
 * to ImGui::PopStyleColor after drawing. The three accent button variants share one helper that
 * scales palette colors by a factor. Sizes that depend on the scale read ui_shared.ui_scale at
 * each call.
 */
#include "ui/theme.h"

#include <initializer_list>
#include <utility>

#include "core/app_constants.h"
#include "core/ui_shared.h"

namespace {

using Slot = std::pair<ImGuiCol, ImVec4>;

// The returned count is the list's length, e.g. 4 for the four slots of push_input_colors.
std::int32_t Push(std::initializer_list<Slot> slots) {
    for (const auto& [slot, color] : slots) ImGui::PushStyleColor(slot, color);
    return static_cast<std::int32_t>(slots.size());
}

// Multiplies red, green and blue but keeps alpha: with factor 1.3 a channel of 0.5 becomes 0.65,
// and with 0.9 it becomes 0.45.
ImVec4 Scaled(int index, float factor) {
    ImVec4 c = palette_color(index);
    return {c.x * factor, c.y * factor, c.z * factor, c.w};
}

std::int32_t PushAccentButtons(float factor) {
    // Only the idle and hovered button colors are scaled; the pressed color and the text use slots
    // 14 and 15 unchanged.
    return Push({{ImGuiCol_Button, Scaled(12, factor)},
                 {ImGuiCol_ButtonHovered, Scaled(13, factor)},
                 {ImGuiCol_ButtonActive, palette_color(14)},
                 {ImGuiCol_Text, palette_color(15)}});
}

}  // namespace

ImVec4 palette_color(int index) {
    const Rgba& c = AppConstants.Palette.at(static_cast<std::size_t>(index));
    return {c.r, c.g, c.b, c.a};
}

std::int32_t push_input_colors() {
    return Push({{ImGuiCol_FrameBg, palette_color(16)},
                 {ImGuiCol_FrameBgHovered, palette_color(17)},
                 {ImGuiCol_FrameBgActive, palette_color(17)},
                 {ImGuiCol_Text, palette_color(18)}});
}

std::int32_t push_input_colors_light_disabled() {
    // Returns 4 + 1 = 5, the input colors plus the disabled text color, all popped by one
    // PopStyleColor(5).
    return push_input_colors() + Push({{ImGuiCol_TextDisabled, ImVec4(1, 1, 1, 1)}});
}

std::int32_t push_slider_style() {
    const float scale = ui_shared.ui_scale.load();
    // This style var is not in the returned count, so the caller also needs ImGui::PopStyleVar()
    // after the slider. Only the vertical padding follows the scale; the horizontal one is kept
    // from the current style.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, AppConstants.SliderPaddingY * scale));
    return Push({{ImGuiCol_FrameBg, palette_color(19)},
                 {ImGuiCol_FrameBgHovered, palette_color(20)},
                 {ImGuiCol_FrameBgActive, palette_color(20)},
                 {ImGuiCol_SliderGrab, palette_color(21)},
                 {ImGuiCol_SliderGrabActive, palette_color(22)}});
}

std::int32_t push_light_button_colors() {
    return Push({{ImGuiCol_Button, palette_color(0)},
                 {ImGuiCol_ButtonHovered, palette_color(1)},
                 {ImGuiCol_ButtonActive, palette_color(2)},
                 {ImGuiCol_Text, palette_color(3)}});
}

std::int32_t push_accent_button_colors() { return PushAccentButtons(1.0f); }
std::int32_t push_dark_accent_button_colors() { return PushAccentButtons(0.9f); }
std::int32_t push_bright_accent_button_colors() { return PushAccentButtons(1.3f); }

std::int32_t push_checkbox_colors() {
    return Push({{ImGuiCol_FrameBg, palette_color(12)},
                 {ImGuiCol_FrameBgHovered, palette_color(13)},
                 {ImGuiCol_FrameBgActive, palette_color(14)},
                 {ImGuiCol_CheckMark, palette_color(15)}});
}

std::int32_t push_combo_colors() {
    return Push({{ImGuiCol_FrameBg, palette_color(23)},
                 {ImGuiCol_FrameBgHovered, palette_color(24)},
                 {ImGuiCol_FrameBgActive, palette_color(25)},
                 {ImGuiCol_Button, palette_color(26)},
                 {ImGuiCol_ButtonHovered, palette_color(30)},
                 {ImGuiCol_ButtonActive, palette_color(31)},
                 {ImGuiCol_PopupBg, palette_color(23)},
                 {ImGuiCol_HeaderHovered, palette_color(27)},
                 {ImGuiCol_HeaderActive, palette_color(30)}});
}

// Uses the same nine slots as push_combo_colors except the frame and header ones. The frame uses
// 28 and 29 in place of 23 and 24, and the header uses hovered 29 and active 25 in place of 27 and
// 30.
std::int32_t push_combo_colors_empty() {
    return Push({{ImGuiCol_FrameBg, palette_color(28)},
                 {ImGuiCol_FrameBgHovered, palette_color(29)},
                 {ImGuiCol_FrameBgActive, palette_color(25)},
                 {ImGuiCol_Button, palette_color(26)},
                 {ImGuiCol_ButtonHovered, palette_color(30)},
                 {ImGuiCol_ButtonActive, palette_color(31)},
                 {ImGuiCol_PopupBg, palette_color(23)},
                 {ImGuiCol_HeaderHovered, palette_color(29)},
                 {ImGuiCol_HeaderActive, palette_color(25)}});
}

// ImGui 1.86 has no per-push size: a font is always drawn at the size it was loaded with.
void push_font(ImFont* font) { ImGui::PushFont(font ? font : ImGui::GetFont()); }

ImVec2 scaled_vec2(float x, float y) {
    // E.g. at a ui_scale of 1.5, scaled_vec2(10, 20) gives (15, 30).
    const float scale = ui_shared.ui_scale.load();
    return {x * scale, y * scale};
}
