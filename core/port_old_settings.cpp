/*
 * Carries the older eye-tracking client's settings file over into the run state once: it reads and
 * parses the JSON, copies its labels and values under the state's guard, marks the state as ported
 * and saves it. A missing, unopenable or unparseable old file changes nothing.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/app_constants.h"
#include "core/log.h"
#include "core/settings_file.h"

namespace {

const char* const kOldSettingsFile = "eyetracking/GazeClient/eyetracking_settings.json";

}  // namespace

void PortOldEyetrackingSettings(UI_Run_State& s) {
    std::error_code ec;
    // The path is relative, so it resolves against the working directory, which main sets to the
    // executable's folder.
    if (!std::filesystem::exists(kOldSettingsFile, ec)) return;
    Log() << "Porting over old eyetracking settings" << std::endl;

    std::ifstream in(kOldSettingsFile, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string err;
    const Json old = Json::parse(text, err);
    if (!err.empty()) return;

    // This runs from LoadSettingsText with guard already held, which the recursive mutex allows;
    // SaveSettings at the end takes it again.
    std::lock_guard lock(s.guard);
    for (const auto& [key, label] : old["named_models"].object_items())
        s.et_labeled_models[key] = label.string_value();

    // The older client kept the intensity as text. Text without a number, or one out of range
    // or not finite (it would poison the gaze filters), keeps the current value.
    const Json& intensity = old["smoothing_intensity"];
    if (intensity.is_string()) {
        const char* begin = intensity.string_value().c_str();
        char* end = nullptr;
        errno = 0;
        // Example: "0.6" gives 0.6, and " 0.7x" gives 0.7 because strtof skips leading space and
        // stops at x. "high" leaves end at begin, so the value is unchanged.
        const float v = std::strtof(begin, &end);
        if (end != begin && errno != ERANGE && std::isfinite(v)) s.et_smoothing_intensity = v;
    } else {
        // A number or a missing field is not read here; the intensity becomes the default.
        s.et_smoothing_intensity = AppConstants.DefaultSmoothingIntensity;
    }

    // Old key names map to new fields, such as submit_to_xr to et_publish_memmap. Each field is
    // overwritten rather than kept.
    s.et_enabled = BoolOr(old["camera_enabled"], false);
    s.et_publish_memmap = BoolOr(old["submit_to_xr"], true);
    s.et_publish_vrcft = BoolOr(old["submit_to_vrcft"], false);
    s.et_publish_vrchat = BoolOr(old["submit_to_vrchat_osc"], false);
    s.et_smoothing_enabled = BoolOr(old["smoothing_enabled"], true);
    s.et_left_eye_enabled = BoolOr(old["left_eye_enabled"], true);
    s.et_right_eye_enabled = BoolOr(old["right_eye_enabled"], true);
    s.enabled_alignment_helper = BoolOr(old["enabled_alignment_helper"], false);
    s.seen_alignment_guide = BoolOr(old["seen_alignment_guide"], false);
    s.dfr_settings_prompted = BoolOr(old["dfr_settings_prompted"], false);
    s.et_osc_ip = StringOr(old["osc_ip"], "127.0.0.1");
    s.et_osc_port = IntOr(old["osc_port"], 9000);
    s.et_user_token = StringOr(old["user_testing_token"], "");
    s.et_selected_model = StringOr(old["selected_model"], "");
    s.quad_horizontal_focus_section =
        StringOr(old["quad_horizontal_focus_section"], AppConstants.DefaultQuadHorizontalFocusSection);
    s.quad_vertical_focus_section =
        StringOr(old["quad_vertical_focus_section"], AppConstants.DefaultQuadVerticalFocusSection);
    s.quad_peripheral_multiplier =
        StringOr(old["quad_peripheral_multiplier"], AppConstants.DefaultQuadPeripheralMultiplier);
    s.quad_focus_multiplier = StringOr(old["quad_focus_multiplier"], AppConstants.DefaultQuadFocusMultiplier);
    s.quad_transition_thickness =
        StringOr(old["quad_transition_thickness"], AppConstants.DefaultQuadTransitionThickness);
    s.quad_debug_gaze = IntOr(old["quad_debug_gaze"], AppConstants.DefaultQuadDebugGaze);
    s.et_blink_mode = IntOr(old["blink_mode"], 0);

    // The flag is set before saving, so the saved file carries it and later loads skip the port.
    // If the save fails, the flag holds only in memory and the next start ports again.
    s.et_backported_settings = true;
    SaveSettings(s);
}
