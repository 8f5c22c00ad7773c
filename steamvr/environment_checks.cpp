/*
 * Each check reads one outside source (locale variables, the version file, sysfs display
 * connectors, the OpenXR layer folders, the data folder or pactl) and then either fills a field of
 * UI_Run_State, returns a value or writes a file. The checks need no call order between them. The
 * only state they share is environment_sources, which every defaulted parameter reads, and the
 * display check's memory of the last problem it logged.
 */
#include "steamvr/environment_checks.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "platform/files.h"
#include "platform/openxr_layers.h"
#include "platform/pactl.h"
#include "platform/session.h"
#include "platform/user_language.h"

// Starts with the struct's defaults, which point at the real system; tests replace its fields so
// that every defaulted call reads their fixtures.
EnvironmentSources environment_sources;

void DetectSystemLanguage(UI_Run_State& state) {
    Log() << "Getting system locale" << std::endl;
    const std::string name = platform::UserLanguageName();
    Log() << "Found system locale: " << name << std::endl;
    // "C", an empty name and every other language leave active_locale as it was.
    if (name == "en")
        state.active_locale = 1;
    else if (name == "ja")
        state.active_locale = 2;
}

bool IsAppVersionMismatch(const std::string& version_text, const EnvironmentSources& sources) {
    std::string content;
    // A version text is a few bytes; anything near this size is not one.
    switch (platform::ReadWholeFile(sources.app_version_file, content, 64 * 1024)) {
        case platform::ReadFileResult::kNotFound:
        // A missing or unopenable file is treated as no installed version and is not logged; only
        // a failed read is logged.
        case platform::ReadFileResult::kCannotOpen: return false;
        case platform::ReadFileResult::kReadFailed:
            Log() << "Cannot read " << sources.app_version_file.string() << std::endl;
            return false;
        case platform::ReadFileResult::kOk: break;
    }
    // The comparison is exact, so "1.2\n" against "1.2" is a mismatch. Empty content never counts
    // as one.
    return !content.empty() && content != version_text;
}

std::optional<std::string> EdidMonitorId(const std::vector<std::uint8_t>& edid) {
    static constexpr std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Bytes 0 to 11 are read below, so a shorter buffer is rejected. The first eight bytes must
    // equal the fixed header.
    if (edid.size() < 12 || !std::equal(std::begin(header), std::end(header), edid.begin())) return std::nullopt;
    // Three letters of five bits each, big-endian, 1 standing for 'A'.
    const unsigned manufacturer = static_cast<unsigned>(edid[8]) << 8 | edid[9];
    std::string id;
    for (int shift : {10, 5, 0}) {
        const unsigned letter = manufacturer >> shift & 0x1F;
        // A group of 0 or of 27 to 31 is no letter, so the whole id is rejected.
        if (letter < 1 || letter > 26) return std::nullopt;
        id += static_cast<char>('A' + letter - 1);
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    // Example: edid[10]=0x34 and edid[11]=0x12 give 0x1234, which is written as four uppercase hex
    // digits. The full id is then "ABC1234".
    const unsigned product = static_cast<unsigned>(edid[11]) << 8 | edid[10];  // little-endian
    for (int shift : {12, 8, 4, 0}) id += hex[product >> shift & 0xF];
    return id;
}

namespace {

// A check that runs every 20 s logs a lasting failure once, and again only when it changes.
void LogDisplayProblem(const std::string& problem) {
    // Shared by every call. An empty problem resets it, so for problems "A", "A", "", "A" the text
    // A is logged twice.
    static std::string last;
    if (problem == last) return;
    last = problem;
    if (!problem.empty()) Log() << "Display check: " << problem << std::endl;
}

}  // namespace

void DetectExtendedDisplay(UI_Run_State& state, const EnvironmentSources& sources) {
    // Cleared first, so every early return and every skipped connector leaves it false.
    state.extended_display_detected = false;
    std::string error;
    const auto connectors = platform::ListDisplayConnectors(sources.sysfs_root, sources.non_desktop, &error);
    if (!connectors) {
        LogDisplayProblem(error);
        return;
    }
    // Holds only the last problem found. A later connector's problem replaces an earlier one, and
    // it is still logged when a match is found and the loop breaks.
    std::string problem;
    for (const auto& c : *connectors) {
        if (!c.connected) continue;
        if (!c.edid) {
            problem = "cannot read the EDID of " + c.name;
            continue;
        }
        const auto id = EdidMonitorId(*c.edid);
        // Only a connector whose id contains "VTL1234" is looked at further; every other monitor
        // is ignored.
        if (!id || id->find("VTL1234") == std::string::npos) continue;
        // Unknown (no access to the card): no warning rather than a wrong one about a lease.
        if (!c.non_desktop) {
            problem = "cannot read the non-desktop property of " + c.name;
            continue;
        }
        // Set only when the property was read as false. One such connector is enough.
        if (!*c.non_desktop) {
            state.extended_display_detected = true;
            break;
        }
    }
    // Logged with an empty text when nothing went wrong, which re-arms the logging of a later
    // problem.
    LogDisplayProblem(problem);
}

std::int32_t CountOpenXRApiLayers(const EnvironmentSources& sources) {
    std::int32_t count = 0;
    // Both folder kinds are summed, so the same manifest found in two folders counts twice.
    for (auto kind : {platform::OpenXRLayerKind::Implicit, platform::OpenXRLayerKind::Explicit}) {
        for (const auto& folder : platform::OpenXRApiLayerFolders(kind, sources.openxr_system_root)) {
            std::error_code ec;
            std::filesystem::directory_iterator it(folder, ec);
            if (ec) continue;  // a folder that is not there holds no layer
            for (const auto& entry : it) {
                std::error_code type_ec;
                // A file is counted only when its name ends in ".json" and is_regular_file says
                // true. When that test fails, type_ec takes the error and the entry is not
                // counted.
                if (entry.path().extension() == ".json" && std::filesystem::is_regular_file(entry.path(), type_ec))
                    ++count;
            }
        }
    }
    return count;
}

std::string QuadViewsSettingsText(const UI_Run_State& state) {
    // CR LF: the layer is a Windows program that reads its file in text mode.
    const std::string end = "\r\n";
    // Seven lines: the comment header, five values copied exactly as typed, and debug_eye_gaze
    // formatted by std::to_string.
    return "#[ Orlune specific settings ]" + end +                                     //
           "horizontal_focus_section=" + state.quad_horizontal_focus_section + end +  //
           "vertical_focus_section=" + state.quad_vertical_focus_section + end +      //
           "peripheral_multiplier=" + state.quad_peripheral_multiplier + end +        //
           "smoothen_focus_view_edges=" + state.quad_transition_thickness + end +     //
           "focus_multiplier=" + state.quad_focus_multiplier + end +                  //
           "debug_eye_gaze=" + std::to_string(state.quad_debug_gaze) + end;
}

bool WriteQuadViewsSettings(const UI_Run_State& state) {
    const std::filesystem::path data_home = platform::DataHome();
    if (data_home.empty()) {
        Log() << "Failed to find user appdata directory" << std::endl;
        return false;
    }
    // quad_debug_gaze is not checked because std::to_string output holds no line break.
    for (const std::string* value : {&state.quad_horizontal_focus_section, &state.quad_vertical_focus_section,
                                     &state.quad_peripheral_multiplier, &state.quad_transition_thickness,
                                     &state.quad_focus_multiplier}) {
        // A line break inside a value would put a key of its own into the layer's file.
        if (value->find_first_of("\r\n") != std::string::npos) {
            Log() << "Failed to apply Quad View settings: a value holds a line break" << std::endl;
            return false;
        }
    }
    // The check above runs before this folder is made, so a rejected value leaves nothing created
    // on disk.
    const std::filesystem::path folder = data_home / "Quad-Views-Foveated";
    std::string made;
    // The folders are made with mode 0700, readable by the user only. made receives the failure
    // text.
    if (!platform::MakeFolders(folder, 0700, &made)) {
        Log() << "Failed to apply Quad View settings: " << made << std::endl;
        return false;
    }
    const std::string text = QuadViewsSettingsText(state);
    Log() << "Applying new quad-view settings" << std::endl;
    std::string error;
    if (!platform::WriteFileAtomically(folder / "settings.cfg", text, {}, &error)) {
        Log() << "Failed to open settings file: " << error << std::endl;
        return false;
    }
    Log() << "Writing to new Quad View settings" << std::endl;
    return true;
}

int HeadsetMicLevelPercent(const std::array<std::int32_t, 3>& firmware) {
    // The array is in the order {patch, minor, major}. Example: {12, 2, 0} gives 54, while {13, 2,
    // 0} and {0, 0, 0} give 90.
    const auto [patch, minor, major] = firmware;
    return major == 0 && minor == 2 && patch <= 12 ? 54 : 90;
}

namespace {

// A source that only repeats what an output plays.
bool IsMonitorSource(const Json& source) {
    // A missing field defaults to "n/a", so it counts the same as the "n/a" text. An empty value
    // does not mark a monitor either.
    const std::string of_sink = StringOr(source["monitor_of_sink"], "n/a");
    return (!of_sink.empty() && of_sink != "n/a") || StringOr(source["properties"]["device.class"], "") == "monitor";
}

void EnumerationFailed(const std::string& why) {
    std::cerr << "Failed to enumerate audio endpoints." << std::endl;
    // The reason goes only to the log, shortened by LogExcerpt. The console gets the generic line.
    Log() << "Headset microphone level not set: " << LogExcerpt(why) << std::endl;
}

}  // namespace

void SetHeadsetMicVolume(const std::array<std::int32_t, 3>& firmware) {
    const platform::PactlResult list = platform::RunPactl({"-f", "json", "list", "sources"});
    if (!list.ok) return EnumerationFailed(list.failure);
    std::string parse_error;
    // Any parse failure is caught by the is_array test below.
    const Json sources = Json::parse(list.output, parse_error);
    if (!sources.is_array()) return EnumerationFailed("pactl's source list is no JSON array");

    std::string name;
    // Only the first non-monitor source whose description contains "Orlune" is taken. A missing
    // description reads as "" and never matches.
    for (const Json& source : sources.array_items()) {
        if (IsMonitorSource(source)) continue;
        if (StringOr(source["description"], "").find("Orlune") == std::string::npos) continue;
        name = StringOr(source["name"], "");
        break;
    }
    // Also reached when the matching source has no name. Nothing is logged.
    if (name.empty()) return;

    // Example: firmware {5, 2, 0} gives "54%".
    const std::string level = std::to_string(HeadsetMicLevelPercent(firmware)) + "%";
    // "--": a source name is the server's text and must never read as an option.
    const platform::PactlResult set = platform::RunPactl({"--", "set-source-volume", name, level});
    if (!set.ok)
        Log() << "Headset microphone level not set: " << LogExcerpt(set.failure) << std::endl;
    else
        Log() << "Headset microphone " << LogExcerpt(name) << " set to " << level << std::endl;
}
