/*
 * Draws the headset tool's main settings page with Dear ImGui on each frame: refresh rate, IPD,
 * fan speed, brightness with overdrive, LED colour, usage times, firmware and eye-tracking status,
 * save-to-headset, the SteamVR folder, and a footer with version and language buttons. Platform
 * effects such as message boxes, sleeps, the clock, USB lookups, the folder dialog, driver install
 * and the refresh job start go through the main_page_services table. Page state lives in
 * UI_Run_State. Fields that the folder picker thread writes are read and written under
 * state.guard, and job busy and progress values come from shared. Every style, ID and disabled
 * push made during a frame is popped in that same frame.
 */
#include "ui/main_page.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "device/fan_generation.h"
#include "device/camera_dfu.h"
#include "device/headset_device.h"
#include "device/memory_config.h"
#include "device/usb_queries.h"
#include "eyetracking/config.h"
#include "platform/desktop.h"
#include "steamvr/lighthouse_jobs.h"
#include "steamvr/steamvr_paths.h"
#include "steamvr/steamvr_settings.h"
#include "steamvr/steamvr_tools.h"
#include "steamvr/steamvr_watcher.h"
#include "ui/texture_cache.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

// Default services, in the order the page calls them: a message box titled with text 87, a
// blocking sleep, the NowSeconds clock, a USB revision lookup, the folder dialog, the eye-tracking
// driver install, and the refresh-rate job started through lighthouse_jobs.
MainPageServices main_page_services{
    [](const std::string& text) { platform::ShowMessageBox(text, GetText(87)); },
    [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
    [] { return NowSeconds(); },
    [](const std::string& vendor, const std::string& product) { return GetUsbDeviceRevision(vendor, product); },
    [](const std::string& title) { return platform::ChooseFolder(title); },
    InstallEyetrackingDriver,
    [](UI_Run_State& state) { lighthouse_jobs.StartRefreshRateConfigJob(state); },
};

namespace {

// Brightness above this value is overdrive. It is also the split point that brightness_slider uses
// to place the OVERDRIVE label.
constexpr std::int32_t kOverdriveThreshold = 100;
constexpr float kLabelDrop = 6.0f;  // the sliders' vertical frame padding
const ImVec4 kErrorColor(1, 0, 0, 1);

// Every pixel size on the page is multiplied by this value. For example, at a scale of 1.5 a 100
// px button is 150 px wide.
float Scale() { return ui_shared.ui_scale.load(); }

// A localized text, drawn as a printf-style format without arguments would show it.
void Label(TextId id) {
    const std::string shown = shown_text(GetText(id));
    ImGui::TextUnformatted(shown.c_str());
}

void LabelColored(const ImVec4& color, const std::string& text) {
    // The pushed text colour is popped right after the text, so it affects only this one item.
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopStyleColor();
}

// A row label drawn level with the padded sliders: the returned y is the row's own.
float RowLabel(TextId id) {
    // The label is drawn kLabelDrop scaled pixels lower so that its text lines up with the padded
    // sliders' text. For example, at a scale of 2 it drops 12 px. Callers pass the returned row
    // top to RowValueAt.
    const float row_y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(row_y + kLabelDrop * Scale());
    Label(id);
    return row_y;
}

// Moves onto the row's line at x, back at the row's top.
void RowValueAt(float x, float row_y) {
    // SameLine(x) places the cursor at x on the label's line, but at the label's lowered y.
    // Setting it back to row_y keeps the controls aligned with the row's top.
    ImGui::SameLine(x);
    ImGui::SetCursorPosY(row_y);
}

// The refresh and IPD jobs' progress in place of their row's controls.
void JobProgress(TextId label, std::int32_t percent) {
    const float row_y = RowLabel(label);
    ImGui::SameLine();
    ImGui::SetCursorPosY(row_y);
    // The bar uses the sliders' vertical padding, so the row keeps its height when a job starts or
    // ends.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, kLabelDrop * Scale()));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette_color(34));
    // A percentage of 0..100 becomes a fraction; for example, 40 gives 0.4.
    ImGui::ProgressBar(static_cast<float>(percent) / 100.0f, ImVec2(-FLT_MIN, 0));
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

void SectionSeparator() {
    ImGui::Spacing();
    // Two separators drawn back to back form a heavier rule between sections.
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
}

bool LightButton(const std::string& label, ImVec2 size, const char* probe_label = nullptr) {
    // The returned count says how many colours were pushed, and they are popped after the button.
    // Buttons whose label ends in a "##" id are probed under that short id.
    const std::int32_t colors = push_light_button_colors();
    const bool clicked = ImGui::Button(label.c_str(), size);
    ProbeLastItem(probe_label ? probe_label : label.c_str(), clicked);
    ImGui::PopStyleColor(colors);
    return clicked;
}

}  // namespace

void ApplyBrightness(UI_Run_State& state, HeadsetDevice& device, std::int32_t value) {
    // For example, 120 stores overdrive_brightness 120, sets the overdrive flag and forces the fan
    // to 100%, converted for the fan generation of the headset's serial. A value of 100 or below
    // stores plain brightness and clears overdrive.
    if (value > kOverdriveThreshold) {
        state.overdrive_brightness = value;
        state.overdrive = true;
        state.fan_speed = 100;
        device.SetBrightness(value);
        device.SetFanSpeed(FanPercentFor(100, GetFanGeneration(device.serial.Get(), state)));
    } else {
        // The fan stays where overdrive put it.
        state.brightness = value;
        state.overdrive = false;
        device.SetBrightness(value);
    }
}

// Alternates between locales 1 and 2: 1 gives 2 and 2 gives 1. Out-of-range values fold in as
// well, so 3 gives 2 and 0 gives 1.
std::int32_t NextLocale(std::int32_t active_locale) { return active_locale % 2 + 1; }

// Only '/' separates path components. "/a/SteamVR/bin" becomes "/a/SteamVR", and "/a/SteamVR/"
// becomes "/a/SteamVR" because its last part is empty. "/a/SteamVR" and paths without a slash stay
// as they are. The console path is always derived from the resulting folder.
SteamVrFolderChoice SteamVrFolderFor(const std::string& picked) {
    std::string folder = picked;
    const auto slash = picked.find_last_of('/');
    const std::string last = slash == std::string::npos ? picked : picked.substr(slash + 1);
    if (last != "SteamVR" && slash != std::string::npos) folder = picked.substr(0, slash);
    return {folder, LighthouseConsolePath(folder)};
}

// Returns true only in a frame where a button was clicked, after state.refresh_rate has been
// updated. While the job runs, its progress bar replaces the row and the function returns false.
// The buttons start at ValueColumnX, or 15 px past a wider label.
bool UI::refresh_rate_selector(UI_Run_State& state) {
    const float scale = Scale();
    if (shared.refresh_job_busy) {
        JobProgress(79, shared.refresh_job_progress);
        return false;
    }
    const float row_y = RowLabel(33);
    const float label_width = ImGui::CalcTextSize(shown_text(GetText(33)).c_str()).x;
    RowValueAt(std::max(AppConstants.ValueColumnX * scale, label_width + 15 * scale), row_y);
    const bool valid = state.steamvr_folder_valid;
    const ImVec2 size(100 * scale, 0);
    bool clicked = false;
    // Index 2 (72 Hz) comes only from the settings file: then neither button is lit.
    if (styled_button(GetText(163), state.refresh_rate == 0, valid, size)) {
        state.refresh_rate = 0;
        clicked = true;
    }
    ImGui::SameLine();
    if (styled_button(GetText(164), state.refresh_rate == 1, valid, size)) {
        state.refresh_rate = 1;
        clicked = true;
    }
    return clicked;
}

void UI::pick_steamvr_folder(UI_Run_State& state) {
    // Runs on the picker thread. The dialog blocks without holding the lock. A cancelled dialog
    // returns an empty path, which leaves the stored paths untouched.
    const std::string picked = main_page_services.choose_folder(GetText(180));
    if (!picked.empty()) {
        const SteamVrFolderChoice choice = SteamVrFolderFor(picked);
        // The error_code overloads turn a missing or unreadable path into false or an error value
        // instead of an exception.
        std::error_code error;
        const bool valid = std::filesystem::is_regular_file(choice.lighthouse_console_path, error);
        std::lock_guard lock(state.guard);
        // The raw pick, the console path and the validity flag are stored even when the folder is
        // invalid. Only a valid folder whose canonical form resolves replaces the raw pick and is
        // saved to the settings file.
        state.steamvr_path = picked;
        state.lighthouse_console_path = choice.lighthouse_console_path;
        state.steamvr_folder_valid = valid;
        if (valid) {
            const auto canonical = std::filesystem::canonical(choice.folder, error);
            if (!error) {
                state.steamvr_path = canonical.string();
                SaveSettings(state);
            }
        }
    }
    std::lock_guard lock(state.guard);
    state.steamvr_checks_done = false;  // the frame loop looks up the SteamVR paths again
    // This runs after both a pick and a cancel. folder_picker_open is cleared last, so a new
    // picker can start only after this thread is about to end.
    state.folder_picker_open = false;
}

void UI::join_folder_picker() {
    // A joinable std::thread must be joined before it is reassigned or destroyed; otherwise the
    // program terminates.
    if (folder_picker_thread_.joinable()) folder_picker_thread_.join();
}

void UI::main_page(UI_Run_State& state, HeadsetDevice& device) {
    const float scale = Scale();
    const ImGuiStyle& style = ImGui::GetStyle();

    // 1. The SteamVR add-on prompt, once per run.
    // The checks run on their own thread: the flag means something once the round has ended.
    if (!state.steamvr_addon_registered && !state.addon_prompt_shown && state.steamvr_checks_done &&
        state.steamvr_folder_valid && !SteamVRChecksRunning()) {
        // Setting the flag makes the prompt request happen once per run. popup_request carries the
        // popup's name.
        state.addon_prompt_shown = true;
        state.popup_request = "Orlune SteamVR Add-On";
    }

    // 2. Nothing is touched while a job changes the headset.
    const bool locked = device.uninstallCameraRequest || shared.refresh_job_busy || shared.saving_to_headset ||
                        shared.ipd_job_busy || shared.flash_job_busy || device.waitingForCameraDfu;
    // Disables the whole page until the EndDisabled at the end of this function. Every step in
    // between must keep its own pushes and pops balanced.
    ImGui::BeginDisabled(locked);

    // 3. Refresh rate.
    if (refresh_rate_selector(state)) {
        // Without a lighthouse serial the job cannot start, so a message is shown instead.
        if (device.lighthouseSerial.Get().empty()) {
            main_page_services.message_box(GetText(22));
        } else {
            // The starter joins the job slot before it marks the job busy and sets the code.
            main_page_services.start_refresh_rate_job(state);
        }
    }

    // 4. IPD.
    if (shared.ipd_job_busy) {
        JobProgress(80, shared.ipd_job_progress);
    } else {
        const float row_y = RowLabel(34);
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
        ImGui::TextUnformatted("(?)");
        ImGui::PopStyleColor();
        // AllowWhenDisabled lets the help tooltip appear even while the page is locked.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(GetText(73));
        RowValueAt(AppConstants.ValueColumnX * scale, row_y);
        const bool valid = state.steamvr_folder_valid;
        // The slider is disabled for non-gen2 models and for an invalid SteamVR folder. For those
        // models the empty format also hides the number.
        ImGui::BeginDisabled(!state.model_is_gen2 || !valid);
        const std::int32_t colors = push_slider_style();
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Clamped: a typed 200 mm must never reach the IPD job.
        const bool changed = ImGui::SliderInt("##ipd", &state.ipd_slider_value, AppConstants.IpdRange.lower,
                                              AppConstants.IpdRange.upper, state.model_is_gen2 ? "%dmm" : "",
                                              ImGuiSliderFlags_AlwaysClamp);
        // The IPD popup is requested once the user releases the slider after an edit, not on every
        // drag step.
        const bool released = ImGui::IsItemDeactivatedAfterEdit();
        ProbeLastItem("##ipd", changed, std::to_string(state.ipd_slider_value));
        ImGui::PopStyleColor(colors);
        ImGui::PopStyleVar();
        ImGui::EndDisabled();
        if (released) state.popup_request = "IPD Change";
        // The tooltip check follows EndDisabled but still refers to the slider, which was the last
        // item drawn.
        if (!valid && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(GetText(76));
    }

    // 5. Fan speed.
    {
        const bool fan_test = shared.fan_test_running;
        // In overdrive the fan is held at 100%, and during the fan test the test drives the fan,
        // so the slider is locked in both cases.
        ImGui::BeginDisabled(state.overdrive || fan_test);
        const float row_y = RowLabel(35);
        // Not a localized text: English only.
        if (state.overdrive && CurrentLanguage == 1) {
            ImGui::SameLine();
            ImGui::TextUnformatted("\t(Overdrive)");
        }
        RowValueAt(AppConstants.ValueColumnX * scale, row_y);
        const std::int32_t colors = push_slider_style();
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Clamped: the 'F' report holds one byte, and a typed 500 would reach the headset.
        const bool changed = ImGui::SliderInt("##fan_speed", &state.fan_speed, AppConstants.FanSpeedRange.lower,
                                              AppConstants.FanSpeedRange.upper, "%d", ImGuiSliderFlags_AlwaysClamp);
        ProbeLastItem("##fan_speed", changed, std::to_string(state.fan_speed));
        ImGui::PopStyleColor(colors);
        ImGui::PopStyleVar();
        ImGui::EndDisabled();
        // Only a changed value is sent, converted to the fan generation's percentage.
        if (changed) device.SetFanSpeed(FanPercentFor(state.fan_speed, GetFanGeneration(device.serial.Get(), state)));
        if (fan_test && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(GetText(77));
    }

    // 6. Brightness, with OVERDRIVE written above the slider's overdrive part.
    {
        const bool fan_test = shared.fan_test_running;
        ImGui::BeginDisabled(fan_test);
        if (ImGui::BeginTable("##overdrivelabel", 2, ImGuiTableFlags_BordersInnerV)) {
            // The first column's width follows overdrive_label_offset, which brightness_slider
            // writes back each frame. The divider therefore sits above the threshold, using the
            // previous frame's offset. The minimum of 1 keeps the width positive before the offset
            // is known.
            ImGui::TableSetupColumn("##first", ImGuiTableColumnFlags_WidthFixed,
                                    std::max(1.0f, state.overdrive_label_offset - style.FramePadding.x));
            ImGui::TableSetupColumn("##second");
            ImGui::TableNextColumn();
            Label(36);
            ImGui::TableNextColumn();
            ImGui::Text("\t%s", shown_text(GetText(37)).c_str());
            ImGui::EndTable();
        }
        // These are static because brightness_slider takes pointers to them. The range -20..150
        // puts values 101..150 in overdrive.
        static constexpr std::int32_t kMin = -20, kMax = 150, kThreshold = kOverdriveThreshold;
        ImGui::SetNextItemWidth(-FLT_MIN);
        if (brightness_slider(&state.effective_brightness, &kMin, &kMax, &kThreshold, &state.overdrive_label_offset))
            ApplyBrightness(state, device, state.effective_brightness);
        ImGui::EndDisabled();
        if (fan_test && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) wrapped_tooltip(GetText(77));
    }

    SectionSeparator();

    // 7. LED colour beside the statistics and versions.
    if (ImGui::BeginTable("##ledandstats", 2, ImGuiTableFlags_BordersInnerV)) {
        // The fixed column holds the 250 px picker plus its frame padding.
        ImGui::TableSetupColumn("##rgbled", ImGuiTableColumnFlags_WidthFixed,
                                250 * scale + 4 * style.FramePadding.x);
        ImGui::TableSetupColumn("##stats");
        ImGui::TableNextColumn();
        Label(38);
        const std::int32_t colors = push_input_colors();
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        // The picker edits a local copy, so the stored colour changes only after clamping, and the
        // LED report is queued only when the colour changes.
        float color[3] = {state.color_r, state.color_g, state.color_b};
        const bool color_changed = ImGui::ColorPicker3("##mycolor", color);
        ProbeLastItem("##mycolor", color_changed);
        ImGui::PopStyleColor(colors);
        if (color_changed) {
            // Typed components can leave 0..1; the stored colour is what the headset shows.
            state.color_r = std::clamp(color[0], 0.0f, 1.0f);
            state.color_g = std::clamp(color[1], 0.0f, 1.0f);
            state.color_b = std::clamp(color[2], 0.0f, 1.0f);
            device.Enqueue(reports::SetLedColour(state.color_r, state.color_g, state.color_b));
        }

        ImGui::TableNextColumn();
        Label(39);
        ImGui::SameLine();
        ImGui::TextUnformatted(format_duration(device.usageStats[1]).c_str());
        Label(40);
        ImGui::SameLine();
        ImGui::TextUnformatted(format_duration(device.usageStats[2]).c_str());
        ImGui::Separator();
        const std::string firmware = device.firmwareVersion.Get();
        ImGui::Text("%s %s", shown_text(GetText(41)).c_str(), version_or_loading(firmware).c_str());
        // The update button appears only when the bundled firmware version is newer than the
        // headset's. It stays hidden while the headset's version is still empty.
        if (!firmware.empty() && ParseVersion(state.firmware_version) > ParseVersion(firmware)) {
            ImGui::SameLine();
            // Raises the 20 px button by 3 px so that it lines up with the text line.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3 * scale);
            // The "##1" and "##2" suffixes give two buttons with the same text distinct ids, and
            // each is probed under its suffix.
            if (LightButton(GetText(68) + "##1", ImVec2(0, 20 * scale), "##1"))
                state.popup_request = "Orlune Firmware";
        }

        if (state.model_is_et) {
            std::string revision = device.cameraFirmwareRevision.Get();
            const std::uint64_t now = main_page_services.now_seconds();
            // While the revision is empty and no camera update is pending, the USB lookup runs
            // when PeriodPassed allows 5 seconds since the last poll. The result is cached on the
            // device, so an empty result is retried one period later.
            if (!state.camera_update_pending && revision.empty() &&
                PeriodPassed(now, state.camera_revision_poll_time, 5)) {
                revision = main_page_services.usb_device_revision("VID_35BD", "PID_0202");
                device.cameraFirmwareRevision.Set(revision);
                state.camera_revision_poll_time = now;
            }
            ImGui::Separator();
            Label(43);
            ImGui::SameLine();
            if (state.eyetracking_driver_registered) {
                // The status depends on ImGui::GetTime, so its text or colour can change from
                // frame to frame.
                const EyetrackingStatus status = eyetracking_status_text(current_eyetracking_status_flags(state), ImGui::GetTime());
                LabelColored(status.color, status.text);
            } else {
                LabelColored(kErrorColor, shown_text(GetText(167)));
            }
            ImGui::Text("%s %s", shown_text(GetText(42)).c_str(), version_or_loading(revision).c_str());
            if (!revision.empty() && state.eyetracking_driver_registered &&
                IsCameraFirmwareNewer(state.camera_firmware_version, revision)) {
                ImGui::SameLine();
                ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3 * scale);
                if (LightButton(GetText(68) + "##2", ImVec2(0, 20 * scale), "##2"))
                    state.popup_request = "Eyetracking Firmware";
            }
            if (!state.eyetracking_driver_registered) {
                // vrpathreg runs on the tool worker; one install at a time.
                ImGui::BeginDisabled(SteamVRToolWorkerInstance().Busy(kEyetrackingDriverInstallJob));
                if (LightButton(GetText(67), ImVec2(-FLT_MIN, 20 * scale))) {
                    PostDriverInstall(kEyetrackingDriverInstallJob, main_page_services.install_eyetracking_driver,
                                      state, shared);
                }
                ImGui::EndDisabled();
            } else if (LightButton(GetText(331), ImVec2(-FLT_MIN, 20 * scale))) {
                // With the driver registered, this button switches to page 3 instead of offering
                // the install.
                state.page = 3;
            }
            // The checkbox edits a copy, so the settings file is written only when the value
            // actually changes.
            bool enabled = state.et_enabled;
            const std::int32_t box_colors = push_checkbox_colors();
            const bool toggled = ImGui::Checkbox("##et_runtime_enabled", &enabled);
            ProbeLastItem("##et_runtime_enabled", toggled);
            ImGui::PopStyleColor(box_colors);
            ImGui::SameLine();
            Label(208);
            if (enabled != state.et_enabled) {
                state.et_enabled = enabled;
                SaveSettings(state);
            }
        }
        ImGui::EndTable();
    }

    // The rest sits at the bottom: 260 below this point, which hold one line of the save hint;
    // a hint that wraps to more (English at 600 px) takes its further lines from the gap, or
    // the footer would leave the window.
    const std::string save_hint = shown_text(GetText(161));
    // hint_extra is the wrapped hint's height beyond one line. For example, three lines of 15 px
    // give 30, which shrinks the gap by 30. It is 0 while saving, because the label and bar
    // replace the hint.
    const float hint_extra =
        shared.saving_to_headset
            ? 0.0f
            : ImGui::CalcTextSize(save_hint.c_str(), nullptr, false, ImGui::GetContentRegionAvail().x).y -
                  ImGui::GetTextLineHeight();
    const float gap = ImGui::GetContentRegionAvail().y - 260 * scale - std::max(0.0f, hint_extra);
    // An empty gap takes no line: its spacing alone would push the footer out.
    if (gap > 0) ImGui::Dummy(ImVec2(0, gap));

    // Save: the bar is an animation of 50 drawn frames, not the write's own progress.
    if (shared.saving_to_headset) {
        Label(81);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, palette_color(34));
        ImGui::ProgressBar(static_cast<float>(shared.save_progress) / 100.0f, ImVec2(-FLT_MIN, 0));
        ImGui::PopStyleColor();
        // Adds 2 per frame, so the bar reaches 100 after 50 frames. exchange(false) reads and
        // clears the restart request together, so cameras restart at most once per save. The 1 s
        // sleep blocks this frame.
        if (shared.save_progress.fetch_add(2) + 2 >= 100) {
            if (shared.restart_cameras_after_save.exchange(false)) {
                main_page_services.sleep_ms(1000);
                device.RestartCameras();
            }
            shared.saving_to_headset.exchange(false);
            shared.save_progress.exchange(0);
        }
    } else {
        wrapped_text(save_hint);
        if (LightButton(GetText(59), ImVec2(-FLT_MIN, 20 * scale))) {
            // The busy flag is set before the write, so the page locks. A failed write shows text
            // 4, but the animation still runs and the settings file is saved either way.
            shared.saving_to_headset.exchange(true);
            if (!SaveSettingsToHeadset(device, state)) main_page_services.message_box(GetText(4));
            SaveSettings(state);
        }
    }

    SectionSeparator();

    // 8. SteamVR folder.
    if (LightButton(GetText(65), ImVec2(200 * scale, 20 * scale)) && !state.folder_picker_open) {
        state.folder_picker_open = true;
        {
            std::lock_guard lock(state.guard);
            state.steam_config_path.clear();
        }
        join_folder_picker();  // the previous picker has finished: it cleared the flag last
        // The thread captures state by reference, so the UI_Run_State must outlive it.
        // join_folder_picker waits for the thread to end.
        folder_picker_thread_ = std::thread([&state] { pick_steamvr_folder(state); });
    }
    if (!state.steamvr_folder_valid) {
        LabelColored(kErrorColor, shown_text(GetText(11)));
    } else {
        std::string path;
        {
            // The path is copied under the guard because the picker thread can replace it at any
            // time.
            std::lock_guard lock(state.guard);
            path = state.steamvr_path;
        }
        ImGui::TextUnformatted(path.c_str());
    }

    // 9. Footer: the version (opens the advanced page) and the language button, three spacing
    // lines down, or fewer when more would put the row past the window's bottom edge.
    const float version_drop = 3 * scale, flag_drop = 5 * scale, flag_height = 20 * scale;
    // row_bottom is how far the taller footer item reaches below the cursor after being raised.
    // For example, if room is 20 and ItemSpacing.y is 4, the division gives 5, clamped to 3 lines.
    // A negative room gives 0.
    const float row_bottom = std::max(ImGui::GetFrameHeight() - version_drop, flag_height - flag_drop);
    const float room = ImGui::GetWindowHeight() - ImGui::GetCursorPosY() - row_bottom;
    const int spacing_lines = std::clamp(static_cast<int>(room / style.ItemSpacing.y), 0, 3);
    for (int i = 0; i < spacing_lines; ++i) ImGui::Spacing();
    // The four colours pushed here are popped together by PopStyleColor(4) after the version
    // button.
    ImGui::PushStyleColor(ImGuiCol_Button, palette_color(4));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, palette_color(5));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, palette_color(6));
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(7));
    const std::string version = shown_text(GetText(169)) + " " + shared.version_text + "##version";
    const float version_width =
        ImGui::CalcTextSize(version.c_str(), nullptr, true).x + 2 * style.FramePadding.x;
    const float footer_y = ImGui::GetCursorPosY();
    center_next_item(version_width);
    ImGui::SetCursorPosY(footer_y - version_drop);
    const bool version_clicked = ImGui::Button(version.c_str());
    ProbeLastItem("##version", version_clicked);
    ImGui::PopStyleColor(4);
    if (version_clicked) state.page = 1;

    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 30 * scale);
    ImGui::SetCursorPosY(footer_y - flag_drop);
    // Any locale other than 2 shows the flag of locale 1. A locale without an asset uses texture
    // 0.
    const std::int32_t shown_locale = state.active_locale == 2 ? 2 : 1;
    const auto asset = locale_assets.find(shown_locale);
    const std::uint32_t flag = asset == locale_assets.end() ? 0 : find_texture(asset->second.flagImage).texture;
    ImGui::PushID("##localebtn");
    const bool locale_clicked =
        ImGui::ImageButton(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(flag)), ImVec2(30 * scale, flag_height),
                           ImVec2(0, 0), ImVec2(1, 1), 0, ImVec4(0, 0, 0, 0), ImVec4(1, 1, 1, 1));
    ImGui::PopID();
    ProbeLastItem("##localebtn", locale_clicked);
    if (locale_clicked) {
        // Switches to the other language, applies it at once and saves it to the settings file.
        state.active_locale = NextLocale(state.active_locale);
        SetLanguage(state.active_locale);
        SaveSettings(state);
    }

    // Closes the BeginDisabled(locked) opened in step 2.
    ImGui::EndDisabled();
}
