#pragma once
// The test stand-in for lighthouse_console (fake_lighthouse_console.cpp) placed where SteamVR
// keeps the tool under a SteamVR folder, with the simulated headset's configuration, its
// modes and what it recorded.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "steamvr/steamvr_paths.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

inline constexpr char kLighthouseSerial[] = "LHR-0A1B2C3D";

// A configuration as the tool writes it: identity, IPD and render sizes among other keys.
inline const std::string kLighthouseConfig = R"({
   "device_class": "hmd",
   "device_serial_number": "LHR-0A1B2C3D",
   "device": {
      "eye_target_height_in_pixels": 2544,
      "eye_target_width_in_pixels": 2544,
      "first_eye": "eEYE_LEFT",
      "num_windows": 1
   },
   "direct_mode_edid_pid": "1234",
   "direct_mode_edid_vid": "VTL",
   "lens_separation": 0.0629,
   "tracking_to_eye_transform": [
      {
         "default_mm": 63.5,
         "eye": "left"
      },
      {
         "default_mm": 63.5,
         "eye": "right"
      }
   ]
}
)";

class FakeLighthouseConsole {
  public:
    // steamvr_folder: the SteamVR folder to hold the tool (created).
    explicit FakeLighthouseConsole(const std::filesystem::path& steamvr_folder)
        : folder_(steamvr_folder), tool_(LighthouseConsolePath(steamvr_folder.string())), control_(tool_.string() + ".d") {
        std::filesystem::create_directories(tool_.parent_path());
        std::filesystem::create_directories(control_ / "log");
        std::filesystem::create_directories(control_ / "uploads");
        std::filesystem::copy_file(ORLUNE_FAKE_LIGHTHOUSE_CONSOLE, tool_,
                                   std::filesystem::copy_options::overwrite_existing);
        WriteText(control_ / "serial", kLighthouseSerial);
        SetServed(kLighthouseConfig);
    }

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& tool() const { return tool_; }

    // The headset's stored configuration: served on download, replaced on upload.
    void SetServed(const std::string& text) { WriteText(control_ / "config.json", text); }
    std::string Served() const { return ReadText(control_ / "config.json"); }
    // "<mode>" for every run, or "<mode> <run>" for one.
    void SetModes(const std::vector<std::string>& modes) {
        std::string text;
        for (const auto& m : modes) text += m + "\n";
        WriteText(control_ / "modes", text);
    }

    int Runs() const { return std::atoi(ReadText(control_ / "runs").c_str()); }
    // The exact bytes the run read from its input (runs count from 1).
    std::string Stdin(int run) const { return ReadText(control_ / "log" / ("stdin-" + std::to_string(run) + ".bin")); }
    std::string RunLog(int run) const { return ReadText(control_ / "log" / ("run-" + std::to_string(run) + ".txt")); }
    std::string Violations() const { return ReadText(control_ / "log" / "violations"); }
    std::vector<std::string> Uploads() const {
        std::vector<std::string> uploads;
        for (int n = 1;; ++n) {
            const auto path = control_ / "uploads" / ("upload-" + std::to_string(n) + ".json");
            if (!std::filesystem::exists(path)) return uploads;
            uploads.push_back(ReadText(path));
        }
    }
    int LingerPid(int run) const {
        return std::atoi(ReadText(control_ / "log" / ("linger-" + std::to_string(run) + ".pid")).c_str());
    }

  private:
    std::filesystem::path folder_;
    std::filesystem::path tool_;
    std::filesystem::path control_;
};

}  // namespace testsupport
