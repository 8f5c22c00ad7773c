// The advanced settings page: the headset's identity, the files of the maintenance jobs (each
// checked here, run from its confirmation popup), the proximity offset, SteamVR's colour tint
// and idle sleep.
#include "ui/advanced_page.h"

#include <imgui.h>

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/camera_dfu.h"
#include "device/fan_generation.h"
#include "device/firmware_image.h"
#include "device/headset_device.h"
#include "device/hid_protocol.h"
#include "steamvr/steamvr_tools.h"
#include "ui/popups.h"
#include "ui/theme.h"
#include "ui/ui.h"
#include "ui/widget_probe.h"
#include "ui/widgets.h"

FirmwareFeatures FirmwareFeaturesOf(const std::array<std::int32_t, 3>& v) {
    const std::int32_t patch = v[0], minor = v[1], major = v[2];
    FirmwareFeatures f;
    f.proximity = !(major == 0 && minor < 4 && patch < 15);
    f.idle_sleep = !(major == 0 && minor <= 3 && patch <= 17);
    return f;
}

ColorGainHints ColorGainHintsOf(const Json& settings) {
    ColorGainHints out;
    const Json& steamvr = settings["steamvr"];
    if (!steamvr.is_object()) return out;
    out.available = true;
    static constexpr const char* kKeys[3] = {"hmdDisplayColorGainR", "hmdDisplayColorGainG", "hmdDisplayColorGainB"};
    for (int i = 0; i < 3; ++i) {
        const Json& value = steamvr[kKeys[i]];
        // A value that is no number is one SteamVR cannot use either: its default shows.
        if (!value.is_number()) continue;
        char text[64];
        const auto r = std::to_chars(text, text + sizeof text, value.number_value(), std::chars_format::fixed, 1);
        if (r.ec == std::errc()) out.hints[i].assign(text, r.ptr);
    }
    return out;
}

SteamVRSettingsView::FileStamp SteamVRSettingsView::StampOf(const std::string& config_folder) {
    FileStamp stamp;
    stamp.path = (std::filesystem::path(config_folder) / "steamvr.vrsettings").string();
    std::error_code ec;
    stamp.exists = std::filesystem::is_regular_file(stamp.path, ec);
    if (!stamp.exists) return stamp;
    stamp.time = std::filesystem::last_write_time(stamp.path, ec);
    stamp.size = std::filesystem::file_size(stamp.path, ec);
    return stamp;
}

struct SteamVRSettingsView::Reading {
    std::mutex mutex;
    bool done = false;
    FileStamp stamp;  // taken before the file was read: a change while it was read is read again
    ColorGainHints hints;
    std::string learnt_folder;  // from vrpathreg, for the UI thread to keep (and save)
};

const ColorGainHints& SteamVRSettingsView::Current(UI_Run_State& state, double now) {
    if (reading_) {
        {
            std::lock_guard lock(reading_->mutex);
            if (!reading_->done) return hints_;
            hints_ = reading_->hints;
            stamp_ = reading_->stamp;
        }
        // Kept and saved here: a save on the worker would read the settings while this thread
        // changes them.
        if (!reading_->learnt_folder.empty()) {
            std::lock_guard lock(state.guard);
            if (state.steam_config_path.empty()) {
                state.steam_config_path = reading_->learnt_folder;
                SaveSettings(state);
            }
        }
        reading_.reset();
        read_ = true;
        // No folder learnt (vrpathreg could not name it, or did not answer): not asked again
        // before the period is over.
        if (stamp_.path.empty()) next_lookup_ = now + kLookupPeriod;
    }
    std::string config;
    {
        std::lock_guard lock(state.guard);
        config = state.steam_config_path;
    }
    if (config.empty()) {
        // Forgotten (another SteamVR folder was picked): the old file's hints go with it.
        if (!stamp_.path.empty()) {
            hints_ = {};
            stamp_ = {};
            read_ = false;
        }
        if (read_ && now < next_lookup_) return hints_;
    } else if (read_ && StampOf(config) == stamp_) {
        return hints_;
    }
    auto reading = std::make_shared<Reading>();
    const bool posted = SteamVRToolWorkerInstance().Post("steamvr settings view", [&state, reading] {
        // Done however the job ends (the worker logs what it throws), so the page never waits for ever.
        struct Finish {
            Reading& r;
            FileStamp stamp;
            ColorGainHints hints;
            std::string learnt;
            ~Finish() {
                std::lock_guard lock(r.mutex);
                r.stamp = std::move(stamp);
                r.hints = std::move(hints);
                r.learnt_folder = std::move(learnt);
                r.done = true;
            }
        } finish{*reading, {}, {}, {}};
        // One vrpathreg run at most: once learnt, the folder is kept in the state.
        std::string folder;
        {
            std::lock_guard lock(state.guard);
            folder = state.steam_config_path;
        }
        if (folder.empty()) {
            folder = LookUpSteamConfigPath(state).value_or("");
            finish.learnt = folder;
        }
        if (folder.empty()) return;
        finish.stamp = StampOf(folder);
        finish.hints = ColorGainHintsOf(ReadSteamVRSettingsIn(folder));
    });
    if (posted) reading_ = std::move(reading);
    return hints_;
}

namespace {

// The control column of the advanced page's rows is a little wider than the main page's.
constexpr float kControlColumnX = 188.0f;
constexpr float kOutwardColumn = 196.0f;  // not scaled
constexpr float kGainFieldWidth = 56.0f;  // not scaled

float Scale() { return UiScale.load(); }

void Spacings(int count) {
    for (int i = 0; i < count; ++i) ImGui::Spacing();
}

void DoubleSeparator() {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Separator();
    ImGui::Spacing();
}

void GreyWrapped(TextId id) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette_color(33));
    localized_text_wrapped(GetText(id));
    ImGui::PopStyleColor();
}

// Where a row's control starts: past its label, and never left of the column.
// Read as max(column, label + 15): a long label pushes only its own row's control.
float ControlX(TextId label) {
    const float s = Scale();
    const float label_width = std::ceil(ImGui::CalcTextSize(shown_text(GetText(label)).c_str()).x);
    return std::max(std::trunc(kControlColumnX * s), label_width + 15 * s);
}

// A light button of width 120, centred, reported to the probe under probe_label (its own
// text when there is none).
bool CentredLightButton(const std::string& label, const char* probe_label = nullptr) {
    const float s = Scale();
    const int pushed = push_light_button_colors();
    center_next_item(120 * s);
    const std::string shown = shown_text(label);
    const bool clicked = ImGui::Button(shown.c_str(), ImVec2(120 * s, 0));
    ProbeLastItem(probe_label ? probe_label : shown.c_str(), clicked);
    ImGui::PopStyleColor(pushed);
    return clicked;
}

void SetText(UI_Run_State& state, std::string& field, const std::string& value) {
    std::lock_guard lock(state.guard);
    field = value;
}

struct FileSection {
    TextId heading;
    const char* id;
    TextId type_name;
    const char* shown_pattern;  // in the description's parentheses
    const char* pattern;
};

const FileSection kFileSections[] = {
    {123, "device_select", 176, "*.orlunefw", "*.orlunefw"},
    {124, "eyetracking_select", 177, "*.dfu", "*.dfu"},
    {125, "lighthouse_select", 178, "*.json", "*LHR*.json"},
    {126, "memory_select", 179, "*.json", "*memory*.json"},
};

// The dialog of one section; empty on cancel.
std::string ChooseFile(const FileSection& section) {
    return OpenFileDialog(
        {{GetText(section.type_name) + " (" + section.shown_pattern + ")", section.pattern}});
}

// The chosen file of a section, checked, then its confirmation asked for. A file that does not load is only logged: the start-up check reports bad default files,
// and a picked one can simply be picked again.
void UseChosenFile(UI_Run_State& state, const FileSection& section, const std::string& path) {
    const std::string id = section.id;
    if (id == "device_select") {
        if (!LoadFirmwareImage(state, path)) {
            Log() << "Chosen firmware file not loaded: " << path << std::endl;
            return;
        }
        RequestPopup(state, PopupName::OrluneFirmware);
    } else if (id == "eyetracking_select") {
        std::string version;
        if (!ReadDfuFileVersion(path, version)) {
            Log() << "Chosen camera firmware file not read: " << path << std::endl;
            return;
        }
        SetText(state, state.camera_firmware_version, version);
        SetText(state, state.camera_firmware_file, path);
        RequestPopup(state, PopupName::EyetrackingFirmware);
    } else if (id == "lighthouse_select") {
        SetText(state, state.lighthouse_config_file, path);
        RequestPopup(state, PopupName::LighthouseUpdate);
    } else {
        SetText(state, state.memory_config_file, path);
        RequestPopup(state, PopupName::MemoryUpdate);
    }
    // The confirmation is drawn over the main page.
    state.page = 0;
}

}  // namespace

void UI::advanced_page(UI_Run_State& state) {
    const float s = Scale();
    HeadsetDevice& device = *popup_services.device;
    const FirmwareFeatures features = FirmwareFeaturesOf(GetFirmwareVersion(device));

    // 1. Heading.
    if (font_large) {
        push_font(font_large);
        localized_text(GetText(46));
        ImGui::PopFont();
    }
    ImGui::Spacing();

    // 2. Identity, drawn as it is: the headset's texts are never read as a format.
    {
        const std::string serial = device.serial.Get();
        const std::string lighthouse = device.lighthouseSerial.Get();
        const std::string firmware = device.firmwareVersion.Get();
        std::string camera = device.cameraFirmwareRevision.Get();
        if (camera.empty()) camera = "00";
        const std::string identity = GetText(128) + " " + serial + " | " + GetText(129) + " " + lighthouse + " | " +
                                     GetText(130) + " " + version_or_loading(firmware) + " | " + GetText(131) +
                                     " v" + camera;
        wrapped_text(identity);
        ProbeLastItem("##identity", false, identity);
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();

    // 3. The four files.
    bool first_section = true;
    for (const FileSection& section : kFileSections) {
        if (!first_section) ImGui::Separator();
        first_section = false;
        centered_text(GetText(section.heading));
        ImGui::PushID(section.id);
        const bool clicked = CentredLightButton(GetText(64), section.id);
        ImGui::PopID();
        if (!clicked) continue;
        if (std::strcmp(section.id, "lighthouse_select") == 0 && device.lighthouseSerial.Get().empty()) {
            popup_services.message_box(GetText(22));
            continue;
        }
        const std::string path = ChooseFile(section);
        if (!path.empty()) UseChosenFile(state, section, path);
    }
    DoubleSeparator();

    // 5. Proximity offset.
    {
        const float x = ControlX(44);
        ImGui::SetCursorPosX(x);
        if (ImGui::BeginTable("##proxdirlabel", 2)) {
            ImGui::TableSetupColumn("##first", ImGuiTableColumnFlags_WidthFixed, kOutwardColumn);
            ImGui::TableSetupColumn("##second", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableNextColumn();
            localized_text(GetText(47));
            ImGui::TableNextColumn();
            const std::string inward = shown_text(GetText(48));
            const float right = ImGui::GetContentRegionMax().x;
            ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - ImGui::CalcTextSize(inward.c_str()).x));
            localized_text(GetText(48));
            ImGui::EndTable();
        }

        ImGui::BeginDisabled(!features.proximity);
        const float label_y = ImGui::GetCursorPosY() - 5 * s;
        ImGui::SetCursorPosY(label_y);
        localized_text(GetText(44));
        ImGui::SameLine(x);
        ImGui::SetCursorPosY(label_y);
        const int pushed = push_slider_style();
        ImGui::SetNextItemWidth(-FLT_MIN);
        // Clamped: a typed 40000 would reach the headset as a wrapped 16-bit number and be saved.
        const bool changed = ImGui::SliderInt("##proxoff", &state.prox_offset, AppConstants.ProxOffsetRange.lower,
                                              AppConstants.ProxOffsetRange.upper, "%d", ImGuiSliderFlags_AlwaysClamp);
        const bool released = ImGui::IsItemDeactivatedAfterEdit();
        ProbeLastItem("##proxoff", changed, std::to_string(state.prox_offset));
        ImGui::PopStyleColor(pushed);
        ImGui::PopStyleVar();
        ImGui::EndDisabled();
        if (changed) device.Enqueue(reports::SetProximityOffset(static_cast<std::int16_t>(state.prox_offset)));
        if (released) RequestPopup(state, PopupName::ProximityChange);
        if (!features.proximity && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            wrapped_tooltip(GetText(74));
    }
    DoubleSeparator();

    // 6. SteamVR's display colour tint.
    {
        const ColorGainHints& tint = steamvr_settings_view_.Current(state, ImGui::GetTime());
        Spacings(2);
        const float x = ControlX(32);
        localized_text(GetText(32));
        ImGui::SameLine(x);
        ImGui::BeginDisabled(!tint.available);
        const int pushed = push_input_colors_light_disabled();
        bool hovered = false;
        std::array<char, 5>* const buffers[3] = {&state.color_gain_r, &state.color_gain_g, &state.color_gain_b};
        static constexpr const char* kLabels[3] = {"R", "G", "B"};
        // Raised once for the row: SameLine starts each field at the line of the one before.
        const float fields_y = ImGui::GetCursorPosY() - 2 * s;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) ImGui::SameLine();
            ImGui::SetCursorPosY(fields_y);
            ImGui::SetNextItemWidth(kGainFieldWidth);
            const bool edited =
                ImGui::InputTextWithHint(kLabels[i], tint.hints[i].c_str(), buffers[i]->data(), buffers[i]->size());
            hovered |= ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
            ProbeLastItem(kLabels[i], edited, tint.hints[i] + "|" + buffers[i]->data());
            // One tint worker: of the keystrokes that come while vrcmd runs, only the newest is applied.
            if (edited) SetSteamVRFloatAsync(state, kColorGainSettings[i], buffers[i]->data());
        }
        ImGui::PopStyleColor(pushed);
        ImGui::SameLine();
        ImGui::SetCursorPosY(fields_y);
        const int button_colors = push_light_button_colors();
        const bool reset = ImGui::Button(shown_text(GetText(58)).c_str());
        hovered |= ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
        ProbeLastItem(shown_text(GetText(58)).c_str(), reset);
        ImGui::PopStyleColor(button_colors);
        ImGui::EndDisabled();
        if (reset) {
            for (int i = 0; i < 3; ++i) {
                std::snprintf(buffers[i]->data(), buffers[i]->size(), "%.1f", 1.0);
                SetSteamVRFloatAsync(state, kColorGainSettings[i], buffers[i]->data());
            }
        }
        if (!tint.available && hovered) wrapped_tooltip(GetText(76));
        ImGui::Spacing();
        GreyWrapped(158);
    }
    DoubleSeparator();

    // 7. Idle sleep.
    {
        ImGui::BeginDisabled(!features.idle_sleep);
        const float x = ControlX(45);
        localized_text(GetText(45));
        ImGui::SameLine(x);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 3 * s);
        const int pushed = push_checkbox_colors();
        // The box flips the setting at once; the popup saves it or flips it back.
        const bool toggled = ImGui::Checkbox("##VXRToggle", &state.sleep_enabled);
        ProbeLastItem("##VXRToggle", toggled);
        ImGui::PopStyleColor(pushed);
        ImGui::EndDisabled();
        if (toggled) RequestPopup(state, PopupName::IdleSleepConfirm);
        if (!features.idle_sleep && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            wrapped_tooltip(GetText(75));
        ImGui::Spacing();
        GreyWrapped(159);
        GreyWrapped(160);
    }

    // 8. Warning and the way back.
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    centered_text_wrapped(GetText(127));
    Spacings(4);
    if (CentredLightButton(GetText(57))) state.page = 0;
}
