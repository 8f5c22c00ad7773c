/*
 * Turns the run state into JSON text and back. A save takes an image under guard and numbers it in
 * order. It then writes the image atomically under save_guard alone, skipping any image older than
 * one already written. A load marks an unreadable file so that no save replaces it, narrows the
 * file's mode, and hands the text to LoadSettingsText. That function clamps each field or falls
 * back to a default, and ports the older client's eye-tracking file once. Text that does not parse
 * is renamed aside.
 */
#include "core/settings_file.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/app_constants.h"
#include "core/log.h"
#include "platform/files.h"

namespace {

// The settings hold the user's bearer token.
constexpr unsigned kSettingsMode = 0600;

// lighthouse_path named SteamVR's lighthouse tool folder; SteamVR's folder is two levels up.
bool MigratedSteamVrPath(const std::string& lighthouse_path, std::string& out) {
    // This is purely lexical and resolves no symlink. "/s/SteamVR/tools/lighthouse" plus "/../.."
    // normalizes to "/s/SteamVR/"; the loop below strips that trailing separator but keeps a lone
    // "/".
    std::filesystem::path p = (std::filesystem::path(lighthouse_path) / ".." / "..").lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // A path too short to climb, such as "a/lighthouse", normalizes to "."; out then keeps its
    // value.
    if (text.empty() || text == ".") return false;
    out = text;
    return true;
}

// The user's text is renamed, not deleted. symlink_status makes a symlink, even a dangling one,
// count as present and be moved itself rather than followed.
void KeepAside(const std::string& file, const std::string& why) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return;
    // Names are tried in order: file.bad, file.bad.1, file.bad.2 and so on; the search stops at
    // file.bad.999.
    std::string target = file + ".bad";
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(target, ec)) && n < 1000; ++n)
        target = file + ".bad." + std::to_string(n);
    std::filesystem::rename(file, target, ec);
    if (ec)
        Log() << "Could not keep the invalid settings file (" << why << ") aside: " << ec.message();
    else
        Log() << "Kept the invalid settings file (" << why << ") as " << target;
}

// Number fields: a value that is not finite, or that no int can hold, is no setting at all.
float UnitFloat(const Json& v, float def) {
    // Example: 1.7 gives 1.0, -0.3 gives 0.0, and a string gives def. Clamping before the cast
    // keeps the float conversion in range.
    if (!v.is_number()) return def;
    const double d = v.number_value();
    if (!std::isfinite(d)) return def;
    return static_cast<float>(std::clamp(d, 0.0, 1.0));
}

bool HoldsInt(const Json& v) {
    if (!v.is_number()) return false;
    // Both bounds are exclusive and lie one past the int limits, so fractions inside them pass.
    // For example, 2147483647.5 and -2147483648.9 are accepted, while 2147483648 and -2147483649
    // are not.
    const double d = v.number_value();
    return std::isfinite(d) && d > static_cast<double>(std::numeric_limits<int>::min()) - 1.0 &&
           d < static_cast<double>(std::numeric_limits<int>::max()) + 1.0;
}

// A missing or unusable value yields def, where int_value alone would give 0.
int IntSetting(const Json& v, int def) { return HoldsInt(v) ? v.int_value() : def; }

// The token must not stay readable by others until the next save.
void NarrowMode(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) return;
    // wider keeps every bit besides owner read and write. 0644 leaves 0044 and is narrowed; 0600
    // leaves none and is untouched; 0700 leaves owner execute and is narrowed too.
    const fs::perms wider = status.permissions() & ~fs::perms::owner_read & ~fs::perms::owner_write;
    if (wider == fs::perms::none) return;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec)
        Log() << "Could not narrow the settings file to mode 0600: " << ec.message();
    else
        Log() << "Narrowed the settings file to mode 0600";
}

}  // namespace

// This takes guard even when called from TakeSettingsImage, which already holds it; the recursive
// mutex allows that. ipd_slider_value and effective_brightness are not written, because the load
// derives them.
Json SettingsImage(const UI_Run_State& s) {
    std::lock_guard lock(s.guard);

    Json::array history(s.hmd_history.begin(), s.hmd_history.end());
    Json::object fan_gen;
    for (const auto& [serial, gen] : s.hmd_fan_gen) fan_gen.emplace(serial, gen);
    Json::array ignored(s.ignored_warnings.begin(), s.ignored_warnings.end());

    Json::object labels;
    for (const auto& [key, label] : s.et_labeled_models) labels.emplace(key, label);
    Json::array removed(s.et_removed_models.begin(), s.et_removed_models.end());
    Json::array apps;
    for (const AppEntry& app : s.et_selected_apps) {
        if (app.processName.empty()) continue;
        apps.push_back(Json::object{{"processName", app.processName}, {"windowTitle", app.windowTitle}});
    }

    // The rate is stored by name, so index 1 is written as "90hz". An index without a name writes
    // an empty text, which the load matches to nothing.
    auto rate = s.refresh_rate_names.find(s.refresh_rate);
    const std::string rate_name = rate != s.refresh_rate_names.end() ? rate->second : std::string();

    Json::object et{
        {"dfr_settings_prompted", s.dfr_settings_prompted},
        {"enabled_alignment_helper", s.enabled_alignment_helper},
        {"et_backported_settings", s.et_backported_settings},
        {"et_blink_mode", s.et_blink_mode},
        {"et_enabled", s.et_enabled.load()},
        {"et_labeled_models", std::move(labels)},
        {"et_left_eye_enabled", s.et_left_eye_enabled},
        {"et_osc_ip", s.et_osc_ip},
        {"et_osc_port", s.et_osc_port},
        {"et_publish_memmap", s.et_publish_memmap},
        {"et_publish_vrcft", s.et_publish_vrcft},
        {"et_publish_vrchat", s.et_publish_vrchat},
        {"et_removed_models", std::move(removed)},
        {"et_require_steamvr_presence", s.et_require_steamvr_presence},
        {"et_right_eye_enabled", s.et_right_eye_enabled},
        {"et_selected_apps", std::move(apps)},
        {"et_selected_model", s.et_selected_model},
        {"et_smoothing_enabled", s.et_smoothing_enabled},
        {"et_smoothing_intensity", static_cast<double>(s.et_smoothing_intensity)},
        {"et_user_token", s.et_user_token},
        {"quad_debug_gaze", s.quad_debug_gaze},
        {"quad_focus_multiplier", s.quad_focus_multiplier},
        {"quad_horizontal_focus_section", s.quad_horizontal_focus_section},
        {"quad_peripheral_multiplier", s.quad_peripheral_multiplier},
        {"quad_transition_thickness", s.quad_transition_thickness},
        {"quad_vertical_focus_section", s.quad_vertical_focus_section},
        {"seen_alignment_guide", s.seen_alignment_guide},
    };

    return Json::object{
        {"active_locale", s.active_locale},
        {"brightness", s.brightness},
        {"color_b", static_cast<double>(s.color_b)},
        {"color_g", static_cast<double>(s.color_g)},
        {"color_r", static_cast<double>(s.color_r)},
        {"eyetracking", std::move(et)},
        {"fan_speed", s.fan_speed},
        {"hmd_fan_gen", std::move(fan_gen)},
        {"hmd_history", std::move(history)},
        {"ignored_warnings", std::move(ignored)},
        {"ipd_mm", s.ipd_mm},
        {"overdrive", s.overdrive},
        {"overdrive_brightness", s.overdrive_brightness},
        {"prox_offset", s.prox_offset},
        {"refresh_rate", rate_name},
        {"sleep_enabled", s.sleep_enabled},
        {"steam_config_path", s.steam_config_path},
        {"steamvr_path", s.steamvr_path},
    };
}

SettingsImageText TakeSettingsImage(UI_Run_State& s) {
    std::lock_guard lock(s.guard);
    // The number is taken under the same lock as the dump, so a higher number holds state taken no
    // earlier than a lower one.
    return SettingsImageText{SettingsImage(s).dump(), ++s.save_images_taken};
}

bool WriteSettingsImage(UI_Run_State& s, const SettingsImageText& image) {
    // settings_file is set once before any save and never changes while saves run.
    std::lock_guard lock(s.save_guard);
    if (s.settings_unreadable) return false;  // the load said why
    // Example: images 5 and 6 are taken and 6 is written first, so save_image_written is 6. Image
    // 5 then returns true here without writing, since newer state is already on disk.
    if (image.sequence < s.save_image_written) return true;
    std::string error;
    platform::AtomicWriteOptions options;
    options.new_file_mode = kSettingsMode;
    options.force_mode = true;
    if (platform::WriteFileAtomically(s.settings_file, image.text, options, &error)) {
        // The sequence is recorded only after a successful write, so a failed image leaves the bar
        // where it was.
        s.save_image_written = image.sequence;
        return true;
    }
    Log() << "Failed to save settings: " << error;
    return false;
}

bool SaveSettings(UI_Run_State& s) { return WriteSettingsImage(s, TakeSettingsImage(s)); }

// Guard is held throughout, so no save image is taken from a half-loaded state.
bool LoadSettings(UI_Run_State& s) {
    std::lock_guard lock(s.guard);

    std::string text, why;
    // At most 1 GiB is read. kNotFound, as on a first run, returns false with no flag set, so
    // saves may create the file.
    const platform::ReadFileResult read = platform::ReadWholeFile(s.settings_file, text, std::size_t{1} << 30, &why);
    if (read == platform::ReadFileResult::kNotFound) return false;
    if (read != platform::ReadFileResult::kOk) {
        // Not the user's broken text but a file we may not or cannot read (another user's, a
        // folder, a failing disk): it stays where it is, and this run never writes over it.
        {
            std::lock_guard save_lock(s.save_guard);
            s.settings_unreadable = true;
        }
        Log() << "Cannot read the settings file " << s.settings_file << " (" << why
              << "); it is left as it is and not saved while the program runs";
        return false;
    }
    // Also before a file is kept aside: the kept file holds the token as well.
    NarrowMode(s.settings_file);
    std::string err;
    // LoadSettingsText fails only when parsing fails, before any field is assigned, so the state
    // keeps what it held.
    if (!LoadSettingsText(s, text, err)) {
        KeepAside(s.settings_file, err);
        return false;
    }
    return true;
}

// Missing keys read as empty, 0 or false through string_value, int_value and bool_value, and are
// then clamped or replaced by a fallback. Lists are appended to and maps merged by key, so entries
// the state already holds stay.
bool LoadSettingsText(UI_Run_State& s, const std::string& text, std::string& err) {
    std::lock_guard lock(s.guard);
    const Json j = Json::parse(text, err);
    if (!err.empty()) return false;

    const Json& lighthouse = j["lighthouse_path"];
    // A lighthouse_path naming the lighthouse tool folder takes precedence. Otherwise a missing
    // steamvr_path sets the path empty.
    if (lighthouse.is_string() && lighthouse.string_value().find("lighthouse") != std::string::npos) {
        MigratedSteamVrPath(lighthouse.string_value(), s.steamvr_path);
    } else {
        s.steamvr_path = j["steamvr_path"].string_value();
    }
    s.steam_config_path = j["steam_config_path"].string_value();

    // The rate is matched by name, so "90hz" gives 1. An unknown or missing name leaves
    // refresh_rate as it was.
    const std::string& rate = j["refresh_rate"].string_value();
    for (const auto& [index, name] : s.refresh_rate_names) {
        if (name == rate) {
            s.refresh_rate = index;
            break;
        }
    }

    // Read untyped (a missing colour is 0), but only as a gain the LED can take; a value that
    // is no number at all keeps the colour the state has (its default at start).
    s.color_r = UnitFloat(Json(j["color_r"].number_value()), s.color_r);
    s.color_g = UnitFloat(Json(j["color_g"].number_value()), s.color_g);
    s.color_b = UnitFloat(Json(j["color_b"].number_value()), s.color_b);

    s.brightness = AppConstants.BrightnessRange.Clamp(j["brightness"].int_value());
    s.overdrive_brightness =
        AppConstants.OverdriveBrightnessRange.Clamp(j["overdrive_brightness"].int_value());
    s.fan_speed = AppConstants.FanSpeedRange.Clamp(j["fan_speed"].int_value());
    s.prox_offset = AppConstants.ProxOffsetRange.Clamp(j["prox_offset"].int_value());

    const int ipd = j["ipd_mm"].int_value();
    // A missing or zero ipd reads as 0 and becomes 64 instead of being clamped; the slider starts
    // at the result.
    s.ipd_mm = ipd <= 0 ? 64 : AppConstants.IpdRange.Clamp(ipd);
    s.ipd_slider_value = s.ipd_mm;

    s.overdrive = j["overdrive"].bool_value();
    s.sleep_enabled = j["sleep_enabled"].bool_value();
    s.active_locale = IntRange{0, 3}.Clamp(j["active_locale"].int_value());

    for (const Json& serial : j["hmd_history"].array_items())
        if (serial.is_string()) s.hmd_history.push_back(serial.string_value());
    for (const auto& [serial, gen] : j["hmd_fan_gen"].object_items())
        if (HoldsInt(gen)) s.hmd_fan_gen[serial] = gen.int_value();
    for (const Json& id : j["ignored_warnings"].array_items())
        if (HoldsInt(id)) s.ignored_warnings.push_back(id.int_value());

    s.effective_brightness = s.overdrive ? s.overdrive_brightness : s.brightness;

    const Json& et = j["eyetracking"];
    // Without this object every eye-tracking field keeps its current value, and
    // et_backported_settings stays as it was (false by default), so the port below runs.
    if (!et.is_null()) {
        for (const auto& [key, label] : et["et_labeled_models"].object_items())
            s.et_labeled_models[key] = label.string_value();
        for (const Json& key : et["et_removed_models"].array_items())
            if (key.is_string()) s.et_removed_models.push_back(key.string_value());
        for (const Json& app : et["et_selected_apps"].array_items()) {
            const Json& name = app["processName"];
            if (!app.is_object() || !name.is_string() || name.string_value().empty()) continue;
            s.et_selected_apps.push_back(AppEntry{name.string_value(), app["windowTitle"].string_value()});
        }

        s.et_enabled = BoolOr(et["et_enabled"], false);
        s.et_publish_memmap = BoolOr(et["et_publish_memmap"], true);
        s.et_publish_vrcft = BoolOr(et["et_publish_vrcft"], false);
        s.et_publish_vrchat = BoolOr(et["et_publish_vrchat"], false);
        s.et_smoothing_enabled = BoolOr(et["et_smoothing_enabled"], true);
        // The row's range: beyond it (or infinite) the gaze filter turns every sample to NaN.
        s.et_smoothing_intensity =
            UnitFloat(et["et_smoothing_intensity"], AppConstants.DefaultSmoothingIntensity);
        s.et_left_eye_enabled = BoolOr(et["et_left_eye_enabled"], true);
        s.et_right_eye_enabled = BoolOr(et["et_right_eye_enabled"], true);
        s.enabled_alignment_helper = BoolOr(et["enabled_alignment_helper"], false);
        s.seen_alignment_guide = BoolOr(et["seen_alignment_guide"], false);
        s.dfr_settings_prompted = BoolOr(et["dfr_settings_prompted"], false);
        s.et_require_steamvr_presence = BoolOr(et["et_require_steamvr_presence"], true);
        s.et_osc_ip = StringOr(et["et_osc_ip"], "127.0.0.1");
        s.et_osc_port = IntSetting(et["et_osc_port"], 9000);
        s.et_blink_mode = IntSetting(et["et_blink_mode"], 0);
        // A token handed over on the command line wins over the stored one.
        if (s.et_user_token.empty()) s.et_user_token = StringOr(et["et_user_token"], "");
        s.et_selected_model = StringOr(et["et_selected_model"], "");
        s.et_backported_settings = BoolOr(et["et_backported_settings"], false);
        s.quad_horizontal_focus_section =
            StringOr(et["quad_horizontal_focus_section"], AppConstants.DefaultQuadHorizontalFocusSection);
        s.quad_vertical_focus_section =
            StringOr(et["quad_vertical_focus_section"], AppConstants.DefaultQuadVerticalFocusSection);
        s.quad_peripheral_multiplier =
            StringOr(et["quad_peripheral_multiplier"], AppConstants.DefaultQuadPeripheralMultiplier);
        s.quad_focus_multiplier =
            StringOr(et["quad_focus_multiplier"], AppConstants.DefaultQuadFocusMultiplier);
        s.quad_transition_thickness =
            StringOr(et["quad_transition_thickness"], AppConstants.DefaultQuadTransitionThickness);
        s.quad_debug_gaze = IntSetting(et["quad_debug_gaze"], AppConstants.DefaultQuadDebugGaze);
    }

    // The port sets the flag and saves, taking guard again and then save_guard. Once that save
    // succeeds, later loads of the file read the flag as true and skip the port.
    if (!s.et_backported_settings) PortOldEyetrackingSettings(s);
    return true;
}
