// libFuzzer over the settings file's loader: the JSON parser and every load rule. Whatever
// the text, a load leaves every number field inside what the program can use, and the state
// saves as JSON that loads again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/app_constants.h"
#include "core/settings_file.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

bool InUnitRange(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The older client's file is looked for in the working folder: let it be an empty one.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orlune-settings-fuzz";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    UI_Run_State state;
    state.settings_file = "orlune_settings.json";
    std::string err;
    if (!LoadSettingsText(state, std::string(reinterpret_cast<const char*>(data), size), err)) {
        Check(!err.empty());
        return 0;
    }
    Check(InUnitRange(state.color_r) && InUnitRange(state.color_g) && InUnitRange(state.color_b));
    Check(InUnitRange(state.et_smoothing_intensity));
    Check(state.ipd_mm >= AppConstants.IpdRange.lower && state.ipd_mm <= AppConstants.IpdRange.upper);
    Check(state.fan_speed >= AppConstants.FanSpeedRange.lower &&
          state.fan_speed <= AppConstants.FanSpeedRange.upper);
    Check(state.active_locale >= 0 && state.active_locale <= 3);

    UI_Run_State again;
    std::string again_err;
    Check(LoadSettingsText(again, SettingsImage(state).dump(), again_err));
    Check(SettingsImage(again).dump() == SettingsImage(state).dump());
    return 0;
}
