#pragma once
// The advanced settings page (UI::advanced_page): the headset's identity, the four files that
// prepare a maintenance job and ask for its confirmation, the proximity offset sent live, SteamVR's
// display colour tint and idle sleep. What it decides on its own terms is declared here.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"

struct UI_Run_State;

// What the headset's firmware takes, from GetFirmwareVersion's {patch, minor, major}. Each
// number is compared on its own, not as one version order: 0.2.20 counts as new enough for
// proximity changes, because its patch number alone is.
struct FirmwareFeatures {
    bool proximity = false;
    bool idle_sleep = false;
};
FirmwareFeatures FirmwareFeaturesOf(const std::array<std::int32_t, 3>& patch_minor_major);

// The tint row as SteamVR's settings give it: unavailable without a "steamvr" object; each
// gain's number with one decimal, "1.0" when it is missing, null or not a number.
struct ColorGainHints {
    bool available = false;
    std::array<std::string, 3> hints{"1.0", "1.0", "1.0"};
};
ColorGainHints ColorGainHintsOf(const Json& settings);

// steamvr.vrsettings as the page last read it. The reading runs on the SteamVR tool worker
// (learning SteamVR's configuration folder runs vrpathreg), so the page draws what it has
// meanwhile and takes the new hints at a later frame. The file is read again only when its
// time or size changed, so a file that does not parse does not cost its retries again and
// again; while the folder is unknown, vrpathreg is asked for it once per lookup period,
// counted from the end of the last look-up.
class SteamVRSettingsView {
  public:
    static constexpr double kLookupPeriod = 5.0;  // seconds

    // The hints for this frame; now is the frame's time in seconds.
    const ColorGainHints& Current(UI_Run_State& state, double now);

  private:
    struct FileStamp {
        std::string path;
        bool exists = false;
        std::filesystem::file_time_type time{};
        std::uintmax_t size = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Reading;  // what the worker hands back
    static FileStamp StampOf(const std::string& config_folder);

    bool read_ = false;
    FileStamp stamp_;
    double next_lookup_ = 0;
    ColorGainHints hints_;
    std::shared_ptr<Reading> reading_;  // on the worker; null when none
};
