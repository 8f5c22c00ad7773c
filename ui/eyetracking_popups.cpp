#include "ui/eyetracking_popups.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/app_constants.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utf.h"
#include "eyetracking/enrollment.h"
#include "eyetracking/model_service.h"
#include "eyetracking/model_store.h"
#include "steamvr/environment_checks.h"
#include "ui/eyetracking_page.h"
#include "ui/model_list.h"
#include "ui/popup_rows.h"
#include "ui/popups.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

namespace {

float Scale() { return UiScale.load(); }

std::string SelectedModel(const UI_Run_State& state) {
    std::lock_guard lock(state.guard);
    return state.et_selected_model;
}

// A model's name or label is the user's text: drawn as it is, never as a format, and cut to
// half the screen so that the popup stays inside the window.
void ModelHeader(TextId title, const std::string& name) {
    const std::string header = shown_text(GetText(title)) + " " + name;
    const int limit = static_cast<int>(ImGui::GetMainViewport()->Size.x / 2);
    const std::string shown =
        ShortenToWidth(header, limit, [](const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x; });
    ImGui::TextUnformatted(shown.c_str());
    ProbeLastItem("##model-header", false, shown);
}

}  // namespace

std::string ShortenToWidth(const std::string& text, int limit, const std::function<float(const std::string&)>& width_of) {
    const auto fits = [&](const std::string& t) { return std::ceil(width_of(t)) <= static_cast<float>(limit); };
    if (fits(text)) return text;
    // Where each character ends; a byte that starts no well-formed sequence counts as one.
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = Utf8SequenceLength(text, at);
        at += n == 0 ? 1 : n;
        ends.push_back(at);
    }
    const auto candidate = [&](std::size_t i) { return text.substr(0, ends[i]) + "..."; };
    // A longer prefix is never narrower, so the longest one that fits is found by halving
    // (a name of thousands of characters is measured a dozen times a frame, not thousands).
    std::size_t lo = 0, hi = ends.size() - 1;  // prefixes shorter than the whole text
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (fits(candidate(mid)))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == 0 ? text : candidate(lo - 1);
}

void EnrollConfirmPopup(UI_Run_State& state, PopupServices& services) {
    bool no_models;
    {
        std::lock_guard lock(state.guard);
        no_models = state.model_list.empty();
    }
    localized_text_wrapped(GetText(no_models ? 242 : 241));
    ImGui::Spacing();
    localized_text_wrapped(GetText(243));
    ImGui::Spacing();
    localized_text(GetText(244));
    // Japanese puts the link on a line of its own.
    if (state.active_locale != 2) ImGui::SameLine();
    if (link_text(GetText(245))) services.open_url(AppConstants.PrivacyLink);
    const Choice choice = ButtonPair(GetText(246), GetText(56));
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;
    if (CountOpenXRApiLayers() > 0)
        RequestPopup(state, PopupName::OpenXRLayers);
    else
        LaunchEnrollment(state);
}

void EnableAlignmentHelperPopup(UI_Run_State& state) {
    localized_text_wrapped(GetText(247));
    ImGui::Spacing();
    localized_text_wrapped(GetText(248));
    ImGui::Spacing();
    const Choice choice = ButtonPair(GetText(249), GetText(250));
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;
    {
        std::lock_guard lock(state.guard);
        state.enabled_alignment_helper = true;
        if (!state.seen_alignment_guide) {
            state.seen_alignment_guide = true;
            RequestPopup(state, PopupName::AlignmentHelperGuide);
        }
    }
    SaveSettings(state);
}

void AlignmentHelperRequirementsPopup(UI_Run_State& state) {
    localized_text_wrapped(GetText(252));
    ImGui::Spacing();
    const Choice choice = ButtonPair(GetText(55), GetText(56));
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice == Choice::Ok) state.page = 4;  // the foveated-rendering page, where DFR is switched on
}

void OpenXRLayersPopup(UI_Run_State& state) {
    localized_text_wrapped(GetText(255));
    ImGui::Spacing();
    if (SeparatedOk()) LaunchEnrollment(state);
}

void EyeViewerWarningPopup(UI_Run_State& state) {
    localized_text_wrapped(GetText(256));
    ImGui::Spacing();
    localized_text_wrapped(GetText(257));
    ImGui::Spacing();
    if (SeparatedOk()) state.viewer_enabled = true;
}

void AccuracyTipsPopup(const UI& ui) {
    for (const std::string& tip : ui.tips) {
        ImGui::Spacing();
        ImGui::Bullet();
        ImGui::SameLine();
        localized_text_wrapped(tip);
        ImGui::Spacing();
        ImGui::Separator();
    }
    if (SmallButton(GetText(55))) ImGui::CloseCurrentPopup();
}

void LabelModelPopup(UI_Run_State& state) {
    const std::string selected = SelectedModel(state);
    ModelHeader(258, eyetracking::ModelDisplayName(selected, false, state));
    const float s = Scale();
    // The field starts 31 left of the button row below; never left of the popup's padding.
    const float row_start = (ImGui::GetWindowWidth() - 160 * s) / 2;
    ImGui::SetCursorPosX(std::max(ImGui::GetStyle().WindowPadding.x, row_start - 31 * s));
    const int pushed = push_input_colors();
    const bool edited = ImGui::InputText("##ModelName", &state.model_name_input);
    ProbeLastItem("##ModelName", edited, state.model_name_input);
    ImGui::PopStyleColor(pushed);
    const Choice choice = ButtonPair(GetText(55), GetText(56));
    if (choice == Choice::Cancel) ImGui::CloseCurrentPopup();  // the field keeps its text
    if (choice != Choice::Ok || state.model_name_input.empty()) return;
    // Labels are kept under the name without its label, so a label can be renamed again.
    const std::string key = eyetracking::ModelDisplayName(selected, true, state);
    {
        std::lock_guard lock(state.guard);
        state.et_labeled_models[key] = state.model_name_input;
    }
    SaveSettings(state);
    state.model_name_input.clear();
    ImGui::CloseCurrentPopup();
}

void RemoveModelPopup(UI_Run_State& state) {
    ModelHeader(259, state.model_name_input);
    ImGui::Spacing();
    localized_text(GetText(260));
    ImGui::Spacing();
    const Choice choice = ButtonPair(GetText(249), GetText(250));
    if (choice == Choice::Cancel) ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok || state.model_name_input.empty()) return;
    const std::string key = eyetracking::ModelDisplayName(SelectedModel(state), true, state);
    bool added = false;
    {
        std::lock_guard lock(state.guard);
        std::vector<std::string>& removed = state.et_removed_models;
        if (std::find(removed.begin(), removed.end(), key) == removed.end()) {
            removed.push_back(key);
            added = true;
        }
    }
    if (added) {
        // From the service's last list, so the cloud models stay listed.
        const EyetrackingPageServices& models = eyetracking_page_services;
        rebuild_model_list(state, *models.store, models.client->files());
        {
            std::lock_guard lock(state.guard);
            state.et_selected_model.clear();
            state.et_enabled = false;  // until the user chooses another model
        }
        SaveSettings(state);
    }
    state.model_name_input.clear();
    ImGui::CloseCurrentPopup();
}
