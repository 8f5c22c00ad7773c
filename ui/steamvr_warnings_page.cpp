// The SteamVR warnings page: one row per rule that the last settings check found firing, with
// "Resolve" (rewrite the setting) and "Ignore" (silence it for good, through the "Ignore
// Setting" popup). The rows go away when the next check no longer finds them.
#include <imgui.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/texts.h"
#include "steamvr/steamvr_settings.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace {

// Probed as "<label>##<id>" so that each row's buttons can be told apart.
bool RowButton(const std::string& label, int id, float width) {
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(width, 0));
    ProbeLastItem((label + "##" + std::to_string(id)).c_str(), clicked);
    return clicked;
}

}  // namespace

void UI::steamvr_warnings_page(UI_Run_State& state) {
    const float s = UiScale.load();
    std::vector<std::int32_t> ids;
    {
        std::lock_guard lock(state.guard);  // the check thread replaces the list
        ids = state.active_warnings;
    }
    for (const std::int32_t id : ids) {
        const auto found = steamvr_warning_rows.find(id);
        if (found == steamvr_warning_rows.end()) continue;
        const SteamVrWarningRow row = found->second;  // a language switch may rebuild the table
        ImGui::PushID(id);
        ImGui::Columns(3, nullptr, false);
        ImGui::SetColumnOffset(1, 170 * s);
        ImGui::SetColumnOffset(2, 490 * s);
        localized_text_wrapped(row.title);
        ImGui::NextColumn();
        ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
        localized_text_wrapped(row.description);
        ImGui::PopStyleColor();
        ImGui::NextColumn();
        const std::int32_t colors = push_light_button_colors();
        ImGui::Indent(30 * s);
        if (RowButton(shown_text(GetText(53)), id, 65 * s)) {
            if (ApplySteamVRSetting(state, row)) {
                shared.steamvr_restart_needed.exchange(true);
                state.steamvr_checks_done = false;
            } else {
                popup_services.message_box(GetText(5));
            }
        }
        if (RowButton(shown_text(GetText(54)), id, 65 * s)) {
            state.ignore_candidate = id;
            RequestPopup(state, PopupName::IgnoreSetting);
        }
        ImGui::Unindent(30 * s);
        ImGui::PopStyleColor(colors);
        ImGui::Columns(1);
        ImGui::PopID();
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Separator();
        ImGui::Spacing();
    }
    centered_text_wrapped(GetText(162));
    for (int i = 0; i < 4; ++i) ImGui::Spacing();
    const std::int32_t colors = push_light_button_colors();
    if (centered_button(shown_text(GetText(57)), ImVec2(120 * s, 0))) state.page = 0;
    ImGui::PopStyleColor(colors);
}
