#pragma once
// The lighthouse configuration jobs: the IPD, the render size of the refresh rate and the
// flash of a picked configuration file, each a dialogue with SteamVR's lighthouse_console on
// one shared job thread. The configuration is edited as text, never re-serialised; a backup
// of each lighthouse serial's configuration is made once, beside the executable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/run_state.h"
#include "core/ui_shared.h"
#include "platform/stop_event.h"

class HeadsetDevice;

inline constexpr const char* kLighthouseWorkingCopy = "lighthouse_config_new.json";

// "lighthouse_config_backup_<serial>.json".
std::string LighthouseBackupName(const std::string& serial);

// Is the text a configuration of this headset model (the three identity substrings)?
bool HasLighthouseIdentity(const std::string& text);

// The first "default_mm" number replaced by ipd_mm; nothing when the key is missing.
std::optional<std::string> EditIpd(std::string text, std::int32_t ipd_mm);

// The per-eye render size of the refresh index (0 and 2: 2544, 1: 1920, others: unchanged)
// written over the keys' text in place; nothing when a key is missing.
std::optional<std::string> EditRenderSize(std::string text, std::int32_t refresh_rate);

// What the jobs reach outside themselves. The program's are below (lighthouse_jobs); tests
// build their own.
struct LighthouseJobServices {
    HeadsetDevice* device = nullptr;
    UiShared* ui = nullptr;
    std::thread* slot = nullptr;  // the three jobs' one thread slot
    // A message box with caption text 87 and an OK button; blocks the job's thread only.
    std::function<void(const std::string& text)> message_box;
    std::chrono::milliseconds dialogue_timeout{120000};  // a download over USB takes seconds
    std::chrono::milliseconds file_retry_wait{500};
    std::chrono::milliseconds upload_settle_wait{500};
    std::chrono::milliseconds flash_settle_wait{1000};
};

// What a job works with, taken on the UI thread when it starts, so that the job never reads
// what the UI thread goes on changing.
struct LighthouseJobInput {
    std::string serial;
    std::string console_path;
    std::vector<std::string> library_path;  // SteamVR's own libraries, as its launch scripts provide them
    std::int32_t ipd_mm = 0;
    std::int32_t refresh_rate = 0;
    std::uint32_t refresh_code = 0;
    std::string config_file;
    std::string memory_backup_prefix;
    std::filesystem::path folder;  // of the backups and the working copy; empty: the working directory
};

class LighthouseJobs {
  public:
    explicit LighthouseJobs(LighthouseJobServices services) : services_(std::move(services)) {}
    LighthouseJobs(const LighthouseJobs&) = delete;
    LighthouseJobs& operator=(const LighthouseJobs&) = delete;

    // Starters, on the UI thread. Each checks what its job needs (a message box otherwise),
    // joins the slot's previous job, and only then sets the job's state and starts it.
    void StartIpdConfigJob(UI_Run_State& state);
    void StartRefreshRateConfigJob(UI_Run_State& state);
    void StartConfigFlashJob(UI_Run_State& state);

    // The thread bodies; they report through the UI bytes and message boxes only.
    void IpdConfigJob(const LighthouseJobInput& input);
    void RefreshRateConfigJob(const LighthouseJobInput& input);
    void ConfigFlashJob(const LighthouseJobInput& input);

    // At exit: a running job ends at once (its tool ended, its waits cut short, no more
    // message boxes) and nothing starts any more. Then Join, before this object goes away:
    // the job runs on it.
    void Stop();
    void Join();

    LighthouseJobServices& services() { return services_; }

  private:
    enum class Step { Go, End };
    class Run;

    LighthouseJobInput Input(UI_Run_State& state) const;
    void Start(std::atomic<bool>& busy, void (LighthouseJobs::*job)(const LighthouseJobInput&),
               LighthouseJobInput input);
    void EditJob(const LighthouseJobInput& input, std::atomic<std::int32_t>& progress, bool refresh);

    LighthouseJobServices services_;
    platform::StopEvent stop_;
};

// The program's jobs: headset_device, ui_shared, LighthouseJobThread and the desktop's
// message box. main stops and joins them at shutdown.
extern LighthouseJobs lighthouse_jobs;
