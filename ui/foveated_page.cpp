// The foveated-rendering page: what dynamic foveated rendering needs, the two links, the
// "Enable DFR" switch and the way into the Quad-Views-Foveated layer's settings; and the
// popups that set up and tune the layer.
#include "ui/foveated_page.h"

#include <imgui.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_constants.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "steamvr/environment_checks.h"
#include "ui/popup_rows.h"
#include "ui/popups.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace {

void GreyText(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
    localized_text_wrapped(text);
    ImGui::PopStyleColor();
}

}  // namespace

void UI::dfr_page(UI_Run_State& state) {
    const float s = UiScale.load();
    push_font(font_large);
    localized_text(GetText(220));
    ImGui::PopFont();

    spacings(2);
    localized_text_wrapped(GetText(221));
    localized_text(GetText(222));
    ImGui::SameLine();
    if (link_text(GetText(223), false)) RequestPopup(state, PopupName::DfrApps);
    // Japanese puts the rest of the sentence on a line of its own.
    if (state.active_locale != 2) ImGui::SameLine();
    localized_text(GetText(224));

    spacings(2);
    localized_text_wrapped(GetText(225));
    spacings(2);
    localized_text_wrapped(GetText(226));
    ImGui::Spacing();
    if (link_text(GetText(227), true)) popup_services.open_url(AppConstants.QuadViewsSetupLink);
    ImGui::Spacing();
    localized_text_wrapped(GetText(228));
    spacings(2);
    localized_text_wrapped(GetText(229));
    spacings(2);
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();

    bool publish = state.et_publish_memmap;
    large_checkbox("##DFR", &publish);
    checkbox_label(GetText(230));
    if (publish != state.et_publish_memmap) {
        if (publish && !state.dfr_settings_prompted) {
            // The layer's settings come first; the user ticks again after answering.
            RequestPopup(state, PopupName::DfrConfirm);
        } else if (!publish && state.enabled_alignment_helper) {
            RequestPopup(state, PopupName::DfrDisable);
        } else {
            {
                std::lock_guard lock(state.guard);
                state.et_publish_memmap = publish;
            }
            SaveSettings(state);
        }
    }

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
    const int pushed = push_light_button_colors();
    if (ProbedButton(shown_text(GetText(57)), ImVec2(120 * s, 0))) state.page = 3;
    ImGui::SameLine();
    if (ProbedButton(shown_text(GetText(231)), ImVec2(0, 0))) RequestPopup(state, PopupName::QuadViewSettings);
    ImGui::PopStyleColor(pushed);
}

void UI::quad_view_settings(UI_Run_State& state) {
    const float s = UiScale.load();
    // A copy: a language switch may rebuild the table while a setter runs.
    const std::vector<TextFieldRow> rows = quad_text_fields;
    for (const TextFieldRow& row : rows) {
        char buffer[256] = {};
        const std::string value = row.get();
        std::memcpy(buffer, value.data(), std::min(value.size(), sizeof buffer - 1));
        ImGui::Separator();
        ImGui::Spacing();
        localized_text(row.title);
        ImGui::Spacing();
        ImGui::PushID(row.title.c_str());
        ImGui::SetNextItemWidth(row.width * s);
        const int pushed = push_input_colors();
        // While the field is active ImGui shows its own edit buffer, so the user's text stays
        // on screen; once left, the stored, clamped value shows.
        const bool edited = ImGui::InputText("", buffer, sizeof buffer);
        ProbeLastItem(("##quad " + row.title).c_str(), edited, buffer);
        if (edited) {
            state.quad_settings_changed = true;
            row.set(buffer);
        }
        ImGui::PopStyleColor(pushed);
        ImGui::SameLine();
        const std::string description = shown_text(row.description);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::CalcTextSize(description.c_str()).y / 4);
        GreyText(row.description);
        ImGui::PopID();
    }
    ImGui::Separator();
    ImGui::Spacing();

    bool cursor = state.quad_debug_gaze > 0;
    if (large_checkbox("##cursor", &cursor)) {
        state.quad_settings_changed = true;
        std::lock_guard lock(state.guard);
        state.quad_debug_gaze = cursor ? 1 : 0;
    }
    checkbox_label(GetText(232));
    GreyText(GetText(320));

    // Once the user has left the field (or let go of the box), ask whether to write the layer.
    if (!ImGui::IsAnyItemActive() && state.quad_settings_changed) {
        ImGui::CloseCurrentPopup();
        state.quad_settings_changed = false;
        RequestPopup(state, PopupName::DfrConfirm);
    }
}

void DfrDisablePopup(UI_Run_State& state) {
    localized_text_wrapped(GetText(253));
    const Choice choice = ButtonPair(GetText(254), GetText(56));
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;
    {
        std::lock_guard lock(state.guard);
        state.enabled_alignment_helper = false;
        state.et_publish_memmap = false;
    }
    SaveSettings(state);
}

void DfrConfirmPopup(UI_Run_State& state) {
    localized_text(GetText(state.dfr_settings_prompted ? 266 : 264));
    ImGui::Spacing();
    localized_text(GetText(265));
    ImGui::Spacing();
    const Choice choice = ButtonPair(GetText(249), GetText(250));
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice == Choice::Ok) {
        // A failed write changes nothing: the next prompt asks the first question again.
        if (!WriteQuadViewsSettings(state)) {
            RequestPopup(state, PopupName::DfrSettingsFailure);
            return;
        }
        RequestPopup(state, PopupName::DfrSettingsSuccess);
    }
    state.dfr_settings_prompted = true;
    SaveSettings(state);
}

void DfrAppsPopup(const UI& ui) {
    localized_text_wrapped(GetText(267));
    localized_text_wrapped(GetText(268));
    ImGui::Spacing();
    ImGui::Separator();
    for (const DfrGameHelp& game : ui.dfr_game_help) {
        ImGui::Separator();
        ImGui::Spacing();
        localized_text(game.name);
        GreyText(game.howTo);
    }
    ImGui::Separator();
    ImGui::Spacing();
    if (SmallButton(GetText(251))) ImGui::CloseCurrentPopup();
}

void QuadViewSettingsPopup(UI& ui, UI_Run_State& state) {
    ui.quad_view_settings(state);
    ImGui::Separator();
    ImGui::Spacing();
    if (SmallButton(GetText(251))) ImGui::CloseCurrentPopup();
}
