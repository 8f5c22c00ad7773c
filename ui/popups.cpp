/*
 * Draws every modal popup of the UI each frame from one table. RequestPopup stores a name, and
 * OpenRequestedPopup turns that request into an ImGui::OpenPopup call. UI::popups then walks
 * kPopups in order, centres and sizes each entry, and runs the body of whichever popup is open.
 * Bodies read and change UI_Run_State, and they reach the headset, the jobs and the dialogs
 * through PopupServices, whose members can be replaced. Work that the main page finishes later is
 * handed over through atomic flags in ui.shared, such as the save animation and the camera
 * restart.
 */
#include "ui/popups.h"

#include <imgui.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "core/app_constants.h"
#include "core/entry.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/camera_dfu.h"
#include "device/headset_device.h"
#include "device/memory_config.h"
#include "platform/desktop.h"
#include "platform/session.h"
#include "steamvr/lighthouse_jobs.h"
#include "steamvr/running_apps.h"
#include "steamvr/steamvr_tools.h"
#include "ui/eyetracking_popups.h"
#include "ui/foveated_page.h"
#include "ui/gif_animation.h"
#include "ui/popup_rows.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

// Only one request is held, so a second request before the next OpenRequestedPopup replaces the
// first.
void RequestPopup(UI_Run_State& state, const char* name) { state.popup_request = name; }

void OpenRequestedPopup(UI_Run_State& state) {
    // Clearing the request after opening makes each request open its popup once.
    if (state.popup_request.empty()) return;
    ImGui::OpenPopup(state.popup_request.c_str());
    state.popup_request.clear();
}

// The defaults bind the global headset_device and lighthouse_jobs, plus the platform's message box
// and URL opener.
PopupServices::PopupServices()
    : device(&headset_device),
      message_box([](const std::string& text) { platform::ShowMessageBox(text, GetText(87)); }),
      open_url([](const std::string& url) { OpenUrl(url); }),
      start_camera_firmware_update([](UI_Run_State& state) { StartCameraFirmwareUpdate(state, headset_device); }),
      start_config_flash_job([](UI_Run_State& state) { lighthouse_jobs.StartConfigFlashJob(state); }),
      start_ipd_config_job([](UI_Run_State& state) { lighthouse_jobs.StartIpdConfigJob(state); }),
      scan_running_apps(ScanRunningApps),
      install_steamvr_addon(InstallSteamVRAddon) {}

namespace {

float Scale() { return UiScale.load(); }

// Bundles what every body needs, so the table can hold one plain function pointer per popup.
struct Popup {
    UI& ui;
    UI_Run_State& state;
    PopupServices& services;
};

// Spacing, separator and the OK / Cancel pair centred as one block.
Choice OkCancelRow() { return ButtonPair(GetText(55), GetText(56)); }

// One OK of width 120 under a separator; true when it closed the popup.
bool CloseRow() {
    ImGui::Separator();
    const float s = Scale();
    const int pushed = push_light_button_colors();
    center_next_item(120 * s);
    const bool clicked = ProbedButton(GetText(55), ImVec2(120 * s, 0));
    ImGui::PopStyleColor(pushed);
    if (clicked) ImGui::CloseCurrentPopup();
    return clicked;
}

void OrluneFirmware(Popup& p) {
    localized_text(GetText(101));
    const Choice choice = OkCancelRow();
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    // Cancel only closes the popup. OK restarts the headset and raises both flags for the
    // bootloader page.
    if (choice != Choice::Ok) return;
    // The headset restarts into its bootloader; the bootloader page starts the flash.
    p.services.device->Restart();
    p.state.restarting_to_bootloader = true;
    p.state.firmware_update_requested = true;
}

void ReinitializeCameras(Popup& p) {
    localized_text(GetText(117));
    ImGui::Spacing();
    localized_text(GetText(118));
    const Choice choice = OkCancelRow();
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;
    // The device thread re-enumerates the camera (through the privileged helper when this
    // instance is not root); the program goes on running.
    p.services.device->uninstallCameraRequest = 1;
}

void EyetrackingFirmware(Popup& p) {
    localized_text_wrapped(GetText(102));
    ImGui::Spacing();
    localized_text_wrapped(GetText(103));
    const Choice choice = OkCancelRow();
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice == Choice::Ok) p.services.start_camera_firmware_update(p.state);
}

void LighthouseUpdate(Popup& p) {
    localized_text_wrapped(GetText(104));
    ImGui::Spacing();
    localized_text_wrapped(GetText(105));
    ImGui::Spacing();
    // File names and serials are shown as they are, never as a format.
    const std::string details =
        GetPhrase(Phrase::SelectedFileLabel) +
        std::filesystem::path(p.state.lighthouse_config_file).filename().string() + "\n" +
        GetPhrase(Phrase::TargetDeviceLabel) + p.services.device->lighthouseSerial.Get();
    ImGui::TextUnformatted(details.c_str());
    ProbeLastItem("##lighthouse-details", false, details);
    const Choice choice = OkCancelRow();
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice == Choice::Ok) p.services.start_config_flash_job(p.state);
}

void MemoryUpdate(Popup& p) {
    localized_text_wrapped(GetText(106));
    ImGui::Spacing();
    localized_text_wrapped(GetText(105));
    const Choice choice = OkCancelRow();
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;
    // The saving flag is raised before the restore runs. On success, the reconnect popup opens the
    // next time OpenRequestedPopup runs; on failure, text 4 is shown in a blocking box.
    p.ui.shared.saving_to_headset.exchange(true);
    if (RestoreMemoryConfiguration(*p.services.device, p.state.memory_config_file)) {
        RequestPopup(p.state, PopupName::ReconnectDevice);
    } else {
        p.services.message_box(GetText(4));
    }
}

void ReconnectDevice(Popup&) {
    localized_text(GetText(108));
    ImGui::Spacing();
    CloseRow();
}

void IpdChange(Popup& p) {
    localized_text(replace_placeholder(109, std::to_string(p.state.ipd_slider_value)));
    ImGui::Spacing();
    if (p.state.model_is_et) localized_text(GetText(110));
    const Choice choice = OkCancelRow();
    // OK commits the slider value, saves it and starts the IPD job. Cancel puts the slider back to
    // the committed value.
    if (choice == Choice::Ok) {
        p.state.ipd_mm = p.state.ipd_slider_value;
        SaveSettings(p.state);
        p.services.start_ipd_config_job(p.state);
    } else if (choice == Choice::Cancel) {
        p.state.ipd_slider_value = p.state.ipd_mm;
    }
    if (choice != Choice::None) ImGui::CloseCurrentPopup();
}

void ProximityChange(Popup& p) {
    localized_text(replace_placeholder(112, std::to_string(p.state.prox_offset)));
    const Choice choice = OkCancelRow();
    if (choice == Choice::None) return;
    ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;  // the edited offset stays
    p.state.page = 0;                  // the save animation runs on the main page
    p.ui.shared.saving_to_headset.exchange(true);
    if (!SaveSettingsToHeadset(*p.services.device, p.state)) p.services.message_box(GetText(4));
    SaveSettings(p.state);
}

void EyetrackingUpdateFailed(Popup& p) {
    localized_text(GetText(113));
    ImGui::Spacing();
    localized_text(GetText(114));
    ImGui::SameLine();
    const std::string& link = AppConstants.SupportLink;
    // Shows the part of the link after its first ':', so "scheme:rest" is shown as "rest". With no
    // ':' at all, find gives npos, npos + 1 wraps to 0, and the whole link is shown.
    const std::string address = link.substr(link.find(':') + 1);
    const int pushed = push_light_button_colors();
    if (ProbedButton(address, ImVec2(0, 0))) p.services.open_url(link);
    ImGui::PopStyleColor(pushed);
    CloseRow();
}

void IdleSleepConfirm(Popup& p) {
    localized_text(GetText(115));
    ImGui::Spacing();
    localized_text(GetText(116));
    const Choice choice = OkCancelRow();
    // Cancel flips sleep_enabled back. OK saves to the headset, and on failure it stops before the
    // local save and before the camera restart flag is set.
    if (choice == Choice::Cancel) {
        p.state.sleep_enabled = !p.state.sleep_enabled;  // undoes the advanced page's toggle
        ImGui::CloseCurrentPopup();
        return;
    }
    if (choice != Choice::Ok) return;
    ImGui::CloseCurrentPopup();
    p.state.page = 0;
    p.ui.shared.saving_to_headset.exchange(true);
    if (!SaveSettingsToHeadset(*p.services.device, p.state)) {
        p.services.message_box(GetText(4));
        return;
    }
    // The main page restarts the cameras once its save animation has ended.
    p.ui.shared.restart_cameras_after_save.exchange(true);
    SaveSettings(p.state);
}

bool SmallOk() { return SmallButton(GetText(55)); }

void EyetrackingAdvancedSettings(Popup& p) {
    p.ui.eyetracking_advanced_settings(p.state);
    ImGui::Spacing();
    const float s = Scale();
    const int pushed = push_light_button_colors();
    // This OK is centred as a block of its own width, 75, rather than SmallButton's 80.
    center_next_item(75 * s);
    if (ProbedButton(GetText(55), ImVec2(75 * s, 0))) ImGui::CloseCurrentPopup();
    ImGui::PopStyleColor(pushed);
}

// Selected applications are matched by process name, without case; an empty name never matches.
bool IsSelected(const AppEntry& app, const std::vector<AppEntry>& selected) {
    if (app.processName.empty()) return false;
    for (const AppEntry& s : selected)
        if (EqualIgnoringCase(app.processName, s.processName)) return true;
    return false;
}

void MutedText(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
    localized_text(text);
    ImGui::PopStyleColor();
}

float ButtonColumnWidth(TextId label) {
    return std::ceil(ImGui::CalcTextSize(GetText(label).c_str()).x) + 20 * Scale();
}

void SelectRunningApps(Popup& p) {
    const float s = Scale();
    const float window_width = ImGui::GetWindowWidth();
    UI_Run_State& state = p.state;
    // This frame's list: an application selected below leaves it in the next frame.
    const std::vector<AppEntry> running = RunningApps;
    int offered = 0;
    // Counts the running applications not already selected. This count sizes the list on the
    // running tab and chooses its empty message.
    for (const AppEntry& app : running) offered += IsSelected(app, state.et_selected_apps) ? 0 : 1;

    centered_text_wrapped(GetText(343));
    ImGui::Spacing();
    ImGui::Spacing();

    // Each tab is half the window width minus 20 scaled units. The pair is centred together with
    // the item spacing between them.
    const float tab_width = (window_width - 20 * s) / 2;
    center_next_item(2 * tab_width + ImGui::GetStyle().ItemSpacing.x);
    const std::vector<AppListTab> tabs = p.ui.app_list_tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        const int pushed = tabs[i].index == state.apps_tab ? push_bright_accent_button_colors()
                                                           : push_dark_accent_button_colors();
        // Clicking a tab selects its index, and index 0 is the running-applications list.
        if (ProbedButton(tabs[i].label, ImVec2(tab_width, 35 * s))) state.apps_tab = tabs[i].index;
        ImGui::PopStyleColor(pushed);
    }

    const bool running_tab = state.apps_tab == 0;
    const int rows = running_tab ? offered : static_cast<int>(state.et_selected_apps.size());
    const float row_height = 2 * ImGui::GetFontSize() + 20 * s;
    // Allows one row per entry plus one, capped at 340 scaled units. With 3 rows, font size 16 and
    // scale 1, rows are 52 high and the list is 4 × 52 = 208.
    const float height = std::min(340 * s, static_cast<float>(rows + 1) * row_height);
    ImGui::BeginChild("AppsList", ImVec2(0, height), true);
    if (running_tab) {
        if (offered == 0) MutedText(GetText(344));
        const float column = ButtonColumnWidth(69);
        int number = 0;
        for (const AppEntry& app : running) {
            if (IsSelected(app, state.et_selected_apps)) continue;
            // A row returning true means its button was clicked. Rows are numbered from 1 here but
            // from 0 on the selected tab.
            if (!p.ui.running_apps_rows(++number, app, GetText(69).c_str(), column)) continue;
            {
                std::lock_guard lock(state.guard);  // the runtime's presence gate reads the list
                // Only the process name and the window title are kept.
                state.et_selected_apps.push_back(AppEntry{app.processName, app.windowTitle});
            }
            SaveSettings(state);
        }
    } else {
        if (state.et_selected_apps.empty()) MutedText(GetText(345));
        const float column = ButtonColumnWidth(70);
        // i moves on only when the row at i was not removed.
        for (std::size_t i = 0; i < state.et_selected_apps.size();) {
            if (!p.ui.running_apps_rows(static_cast<int>(i), state.et_selected_apps[i], GetText(70).c_str(),
                                        column)) {
                ++i;
                continue;
            }
            {
                std::lock_guard lock(state.guard);
                state.et_selected_apps.erase(state.et_selected_apps.begin() + static_cast<std::ptrdiff_t>(i));
            }
            SaveSettings(state);  // the entry now at i is drawn next
        }
    }
    ImGui::EndChild();
    ProbeLastItem("##AppsList", false);

    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    const int pushed = push_light_button_colors();
    center_next_item(160 * s);
    // Text 251 closes the popup, and text 71 rescans the running applications.
    if (ProbedButton(GetText(251), ImVec2(75 * s, 0))) ImGui::CloseCurrentPopup();
    ImGui::SameLine();
    if (ProbedButton(GetText(71), ImVec2(75 * s, 0))) p.services.scan_running_apps();
    ImGui::PopStyleColor(pushed);
}

// A title in the large font at font scale, centred in the popup.
void LargeTitle(Popup& p, const std::string& title, float font_scale) {
    push_font(p.ui.font_large);
    // The scale is reset to 1 after the title, so the popup's other text keeps its normal size.
    ImGui::SetWindowFontScale(font_scale);
    const std::string shown = shown_text(title);
    center_next_item(ImGui::CalcTextSize(shown.c_str()).x);
    ImGui::TextUnformatted(shown.c_str());
    ProbeLastItem("##popup-title", false, shown);
    ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
}

void RestartSteamVR(Popup& p) {
    localized_text(GetText(107));
    ImGui::Spacing();
    if (!CloseRow()) return;
    // The job progress and the restart flag are cleared only when the popup's OK is clicked.
    p.ui.shared.refresh_job_progress.exchange(0);
    p.ui.shared.ipd_job_progress.exchange(0);
    p.ui.shared.steamvr_restart_needed.exchange(false);
}

void IgnoreSetting(Popup& p) {
    localized_text(GetText(111));
    const Choice choice = OkCancelRow();
    if (choice == Choice::Cancel) ImGui::CloseCurrentPopup();
    if (choice != Choice::Ok) return;
    {
        std::lock_guard lock(p.state.guard);  // the check thread reads the list
        std::vector<std::int32_t>& ignored = p.state.ignored_warnings;
        // A candidate already in the list is not added again, and nothing is saved.
        if (std::find(ignored.begin(), ignored.end(), p.state.ignore_candidate) != ignored.end()) return;
        ignored.push_back(p.state.ignore_candidate);
    }
    ImGui::CloseCurrentPopup();
    SaveSettings(p.state);
    // Marks the SteamVR checks as not done once the new list is saved.
    p.state.steamvr_checks_done = false;
}

struct Guide {
    const char* image;
    int title;
    Size2 size;
};

// The animation, title, texts and image of a guide popup, and its OK.
void GuidePopup(Popup& p, const Guide& guide, const std::function<void()>& texts) {
    // The animation loads once per showing. The flag, which all guide popups share, is cleared
    // again by OK so the next guide loads its own image.
    if (!p.state.guide_gif_loaded) {
        p.state.guide_gif_loaded = true;
        free_gif();
        load_gif(guide.image);
        // The time since the popup was last shown must not move the new animation on.
        frame_delta_seconds();
    }
    advance_gif(frame_delta_seconds());
    LargeTitle(p, GetText(guide.title), 0.85f);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    texts();
    // Texture 0 means no animation is loaded, and then the image is left out.
    if (gif_animation.texture != 0) {
        const float s = Scale();
        center_next_item(guide.size.width * s);
        // The whole texture is drawn, untinted and without a border.
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(gif_animation.texture)),
                     ImVec2(guide.size.width * s, guide.size.height * s), ImVec2(0, 0), ImVec2(1, 1),
                     ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
        ProbeLastItem("##guide-image", false, guide.image);
    }
    ImGui::Spacing();
    ImGui::Separator();
    if (!SmallOk()) return;
    p.state.guide_gif_loaded = false;
    free_gif();
    ImGui::CloseCurrentPopup();
}

void AlignmentHelperGuide(Popup& p) {
    GuidePopup(p, {"images/align.gif", 239, AppConstants.AlignGuideImageSize}, [] {
        localized_text_wrapped(GetText(240));
        ImGui::Spacing();
        ImGui::Spacing();
    });
}

void UtilityUpdateFix(Popup& p) {
    GuidePopup(p, {"images/verify.gif", 100, AppConstants.UpdateFixImageSize}, [] {
        localized_text_wrapped(GetText(119));
        ImGui::Spacing();
        localized_text_wrapped(GetText(120));
        ImGui::Spacing();
        ImGui::Spacing();
    });
}

void SteamVRAddOn(Popup& p) {
    LargeTitle(p, GetText(121), 0.85f * 0.9f);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    localized_text_wrapped(GetText(122));
    ImGui::Spacing();
    ImGui::Spacing();
    ImGui::Separator();
    if (!SmallOk()) return;
    // vrpathreg runs on the tool worker: a registration asks for "Restart SteamVR" from there,
    // a failure says why in its own box.
    PostDriverInstall(kSteamVRAddonInstallJob, p.services.install_steamvr_addon, p.state, p.ui.shared);
    ImGui::CloseCurrentPopup();
}

enum class Width { Auto, Narrow, Wide, Tips };  // auto, W - 95, W - 50, 500

struct PopupEntry {
    const char* name;
    Width width;
    void (*body)(Popup&);
};

// Drawing order.
const PopupEntry kPopups[] = {
    {PopupName::OrluneFirmware, Width::Auto, OrluneFirmware},
    {PopupName::ReinitializeCameras, Width::Auto, ReinitializeCameras},
    {PopupName::EyetrackingFirmware, Width::Narrow, EyetrackingFirmware},
    {PopupName::LighthouseUpdate, Width::Narrow, LighthouseUpdate},
    {PopupName::MemoryUpdate, Width::Narrow, MemoryUpdate},
    {PopupName::RestartSteamVR, Width::Auto, RestartSteamVR},
    {PopupName::ReconnectDevice, Width::Auto, ReconnectDevice},
    {PopupName::IpdChange, Width::Auto, IpdChange},
    {PopupName::IgnoreSetting, Width::Auto, IgnoreSetting},
    {PopupName::ProximityChange, Width::Auto, ProximityChange},
    {PopupName::EyetrackingUpdateFailed, Width::Auto, EyetrackingUpdateFailed},
    {PopupName::IdleSleepConfirm, Width::Auto, IdleSleepConfirm},
    {PopupName::EyetrackingAdvancedSettings, Width::Wide, EyetrackingAdvancedSettings},
    {PopupName::AlignmentHelperGuide, Width::Narrow, AlignmentHelperGuide},
    {PopupName::UtilityUpdateFix, Width::Wide, UtilityUpdateFix},
    {PopupName::SteamVRAddOn, Width::Wide, SteamVRAddOn},
    {PopupName::EnrollConfirm, Width::Wide, [](Popup& p) { EnrollConfirmPopup(p.state, p.services); }},
    {PopupName::EnableAlignmentHelper, Width::Narrow, [](Popup& p) { EnableAlignmentHelperPopup(p.state); }},
    {PopupName::AlignmentHelperRequirements, Width::Narrow,
     [](Popup& p) { AlignmentHelperRequirementsPopup(p.state); }},
    {PopupName::DfrDisable, Width::Narrow, [](Popup& p) { DfrDisablePopup(p.state); }},
    {PopupName::OpenXRLayers, Width::Narrow, [](Popup& p) { OpenXRLayersPopup(p.state); }},
    {PopupName::EyeViewerWarning, Width::Narrow, [](Popup& p) { EyeViewerWarningPopup(p.state); }},
    {PopupName::AccuracyTips, Width::Tips, [](Popup& p) { AccuracyTipsPopup(p.ui); }},
    {PopupName::LabelModel, Width::Auto, [](Popup& p) { LabelModelPopup(p.state); }},
    {PopupName::RemoveModel, Width::Auto, [](Popup& p) { RemoveModelPopup(p.state); }},
    {PopupName::ModelTraining, Width::Auto, [](Popup&) { MessageWithOk(GetText(261)); }},
    {PopupName::DfrSettingsSuccess, Width::Auto, [](Popup&) { MessageWithOk(GetText(262)); }},
    {PopupName::DfrSettingsFailure, Width::Auto, [](Popup&) { MessageWithOk(GetText(263)); }},
    {PopupName::DfrConfirm, Width::Auto, [](Popup& p) { DfrConfirmPopup(p.state); }},
    {PopupName::DfrApps, Width::Wide, [](Popup& p) { DfrAppsPopup(p.ui); }},
    {PopupName::QuadViewSettings, Width::Narrow, [](Popup& p) { QuadViewSettingsPopup(p.ui, p.state); }},
    {PopupName::SelectRunningApps, Width::Wide, SelectRunningApps},
};
// Keeps the table at 32 entries, so adding or removing a popup must also update this count.
static_assert(std::size(kPopups) == 32);

// Widths are in unscaled units; UI::popups multiplies them by the scale. Auto gives 0, which skips
// SetNextWindowSize and leaves the popup to auto-resize. A window width of 800 gives 705 for
// Narrow and 750 for Wide.
float WidthOf(Width width, float window_width) {
    switch (width) {
        case Width::Narrow:
            return window_width - 95;
        case Width::Wide:
            return window_width - 50;
        case Width::Tips:
            return 500;
        case Width::Auto:
            break;
    }
    return 0;
}

}  // namespace

// The names come in the same order that UI::popups walks them.
std::vector<const char*> PopupDrawingOrder() {
    std::vector<const char*> names;
    for (const PopupEntry& e : kPopups) names.push_back(e.name);
    return names;
}

void UI::popups() {
    const float s = Scale();
    // The rounding and title colour apply to every popup and are popped in reverse order after the
    // loop.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 5 * s);
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, palette_color(32));
    Popup popup{*this, ui_run_state, popup_services};
    for (const PopupEntry& e : kPopups) {
        // Centred every frame, so the popup stays centred while its height follows the content.
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        if (const float w = WidthOf(e.width, static_cast<float>(width)); w > 0)
            ImGui::SetNextWindowSize(ImVec2(w * s, 0), ImGuiCond_Always);
        // BeginPopupModal returns false for a popup that is not open, so only open popups run
        // their bodies and end with EndPopup.
        if (!ImGui::BeginPopupModal(e.name, nullptr,
                                    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
            continue;
        e.body(popup);
        ImGui::EndPopup();
    }
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}
