/*
 * Provides the small button rows that popup bodies share. Each button goes through ProbedButton,
 * so the widget probe records it under its label. Each row pushes the light button colours and
 * pops exactly the count that push returned. The spacing and centring widths are scaled by the UI
 * scale, read at each call.
 */
#include "ui/popup_rows.h"

#include "core/texts.h"
#include "core/ui_shared.h"
#include "ui/theme.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

bool ProbedButton(const std::string& label, ImVec2 size) {
    const bool clicked = ImGui::Button(label.c_str(), size);
    ProbeLastItem(label.c_str(), clicked);
    return clicked;
}

Choice ButtonPair(const std::string& first, const std::string& second) {
    ImGui::Spacing();
    ImGui::Separator();
    const float s = ui_shared.ui_scale.load();
    const int pushed = push_light_button_colors();
    center_next_item(160 * s);
    Choice choice = Choice::None;
    if (ProbedButton(first, ImVec2(75 * s, 0))) choice = Choice::Ok;
    ImGui::SameLine();
    // If both buttons report a click in the same frame, Cancel wins because it is checked last.
    if (ProbedButton(second, ImVec2(75 * s, 0))) choice = Choice::Cancel;
    ImGui::PopStyleColor(pushed);
    return choice;
}

bool SmallButton(const std::string& label) {
    const float s = ui_shared.ui_scale.load();
    const int pushed = push_light_button_colors();
    center_next_item(80 * s);
    const bool clicked = ProbedButton(label, ImVec2(75 * s, 0));
    ImGui::PopStyleColor(pushed);
    return clicked;
}

bool SeparatedOk() {
    ImGui::Separator();
    if (!SmallButton(GetText(55))) return false;
    // The popup is closed only on a click. Without a click, nothing else changes.
    ImGui::CloseCurrentPopup();
    return true;
}

void MessageWithOk(const std::string& text) {
    localized_text(text);
    ImGui::Spacing();
    SeparatedOk();
}
