#pragma once
// The looks of the window: colour sets pushed from the palette of AppConstants. Each push
// function returns how many colours it pushed; the caller pops that many with
// ImGui::PopStyleColor after its widgets. UI thread, inside a frame.
#include <imgui.h>

#include <cstdint>

// Palette entry i of AppConstants as an ImGui colour (components above 1 kept as they are).
ImVec4 palette_color(int index);

std::int32_t push_input_colors();
std::int32_t push_input_colors_light_disabled();
// Also pushes one style variable (FramePadding), for ImGui::PopStyleVar.
std::int32_t push_slider_style();
std::int32_t push_light_button_colors();
std::int32_t push_accent_button_colors();
std::int32_t push_dark_accent_button_colors();
std::int32_t push_bright_accent_button_colors();
std::int32_t push_checkbox_colors();
std::int32_t push_combo_colors();
std::int32_t push_combo_colors_empty();  // a combo with no entries

// Pushes the font at the size it was loaded with; null pushes the current font. Paired with
// ImGui::PopFont.
void push_font(ImFont* font);

// (x, y) multiplied by the UI scale.
ImVec2 scaled_vec2(float x, float y);
