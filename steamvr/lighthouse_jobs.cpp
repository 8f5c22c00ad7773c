#include "steamvr/lighthouse_jobs.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/texts.h"
#include "core/utils.h"
#include "device/headset_device.h"
#include "device/memory_config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "steamvr/steamvr_paths.h"

namespace {

const char* DialogueOutcome(platform::DialogueResult result) {
    switch (result) {
        case platform::DialogueResult::Completed: return "completed";
        case platform::DialogueResult::NotStarted: return "not started";
        case platform::DialogueResult::Failed: return "ended before it answered";
        case platform::DialogueResult::TimedOut: return "did not end in time";
        case platform::DialogueResult::Stopped: return "stopped at exit";
    }
    return "unknown";
}

// As the tool writes them: one space after each colon. Tested in this order.
constexpr const char* kIdentity[] = {
    "\"device_class\": \"hmd\"",
    "\"direct_mode_edid_pid\": \"1234\"",
    "\"direct_mode_edid_vid\": \"VTL\"",
};

// A lighthouse configuration is a few KiB; anything far larger is not one.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

std::optional<std::string> ReadConfigText(const std::string& path) {
    std::string text;
    if (platform::ReadWholeFile(path, text, kMaxConfigBytes) != platform::ReadFileResult::kOk) return std::nullopt;
    return text;
}

// A backup worth keeping: the whole of a configuration of this headset model.
bool UsableBackup(const std::string& text) {
    if (!HasLighthouseIdentity(text)) return false;
    std::string error;
    Json::parse(text, error);
    return error.empty();
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

std::string LighthouseBackupName(const std::string& serial) {
    return "lighthouse_config_backup_" + serial + ".json";
}

bool HasLighthouseIdentity(const std::string& text) {
    for (const char* identity : kIdentity)
        if (text.find(identity) == std::string::npos) return false;
    return true;
}

std::optional<std::string> EditIpd(std::string text, std::int32_t ipd_mm) {
    const std::size_t key = text.find("\"default_mm\"");
    if (key == std::string::npos) return std::nullopt;
    const std::size_t colon = text.find(':', key);
    if (colon == std::string::npos) return std::nullopt;
    std::size_t start = colon + 1;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' ||
                                   text[start] == '\n'))
        ++start;
    std::size_t end = start;
    while (end < text.size() && IsNumberChar(text[end])) ++end;
    text.replace(start, end - start, std::to_string(ipd_mm));
    return text;
}

std::optional<std::string> EditRenderSize(std::string text, std::int32_t refresh_rate) {
    const char* size = nullptr;
    if (refresh_rate == 0 || refresh_rate == 2) size = "2544";
    if (refresh_rate == 1) size = "1920";
    if (!size) return text;
    for (const char* key : {"\"eye_target_height_in_pixels\"", "\"eye_target_width_in_pixels\""}) {
        const std::size_t at = text.find(key);
        if (at == std::string::npos) return std::nullopt;
        // In place, as long as the new text: the key, ": " and four digits are expected there.
        const std::string replacement = std::string(key) + ": " + size;
        text.replace(at, replacement.size(), replacement);
    }
    return text;
}

// One job's run: its input, its busy byte and progress, the tool dialogue, its waits and
// its failures. Every way out of the job ends with progress 100 and the busy byte cleared.
class LighthouseJobs::Run {
  public:
    Run(LighthouseJobs& jobs, const LighthouseJobInput& input, std::atomic<bool>& busy,
        std::atomic<std::int32_t>* progress)
        : jobs_(jobs), input_(input), busy_(busy), progress_(progress) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() { Finish(); }

    void Finish() {
        if (finished_) return;
        finished_ = true;
        Progress(100);
        busy_ = false;
        jobs_.services_.ui->Wake();  // a hidden window leaves its drawing passes
    }
    void Progress(std::int32_t value) {
        if (progress_) *progress_ = value;
    }
    bool Stopped() const { return jobs_.stop_.Raised(); }

    // The failure's message box (none once the program is leaving); always false.
    bool Fail(TextId text, const char* suffix = "") {
        if (!Stopped()) jobs_.services_.message_box(GetText(text) + suffix);
        return false;
    }

    // A file of the job's folder, as the program opens it. The tool starts in that folder and
    // its commands name the file alone: the folder's path (a home that may hold quotes,
    // backslashes or spaces) never enters the tool's input, which has no escapes.
    std::string Path(const std::string& name) const { return (input_.folder / name).string(); }

    // One dialogue: the serial, then the command, then "exit".
    bool Dialogue(const std::string& command) {
        platform::ConsoleDialogue dialogue;
        dialogue.argv = {input_.console_path};
        dialogue.library_path = input_.library_path;
        dialogue.working_directory = input_.folder.string();
        if (!input_.serial.empty()) dialogue.lines.push_back("serial " + input_.serial);
        dialogue.lines.push_back(command);
        dialogue.timeout = jobs_.services_.dialogue_timeout;
        dialogue.stop = &jobs_.stop_;
        std::string output;
        dialogue.output = &output;
        const platform::DialogueResult result = platform::RunConsoleDialogue(dialogue);
        if (result == platform::DialogueResult::Completed) return true;
        Log() << "lighthouse_console did not finish \"" << command << "\" (" << DialogueOutcome(result)
              << "): " << LogExcerpt(output) << std::endl;
        return false;
    }

    // False when the program is leaving.
    bool Wait(std::chrono::milliseconds time) { return !jobs_.stop_.WaitFor(time); }

    // The file's text; it may appear late, so ten more tries follow a failed first one.
    std::optional<std::string> ReadWithRetries(const std::string& path) {
        for (int retry = 0;; ++retry) {
            if (std::optional<std::string> text = ReadConfigText(path)) return text;
            if (retry == 10 || !Wait(jobs_.services_.file_retry_wait)) return std::nullopt;
        }
    }

    // Makes sure that this serial's backup exists and is a real one. required: a backup
    // that cannot be made ends the job; otherwise the job goes on without it.
    bool Backup(bool required) {
        const std::string name = LighthouseBackupName(input_.serial);
        const std::string backup = Path(name);
        std::error_code error;
        std::string text, why;
        switch (platform::ReadWholeFile(backup, text, kMaxConfigBytes, &why)) {
            case platform::ReadFileResult::kNotFound: break;
            case platform::ReadFileResult::kOk:
                if (UsableBackup(text)) return true;
                // Empty, cut short or another headset's: not a backup to rely on.
                Log() << "Replacing the unusable lighthouse configuration backup " << backup << std::endl;
                std::filesystem::remove(backup, error);
                break;
            case platform::ReadFileResult::kCannotOpen:
            case platform::ReadFileResult::kReadFailed:
                // There, but not ours to judge (another user's, a folder): it may be the only copy
                // of the headset's first configuration, so it is neither replaced nor relied on.
                Log() << "Cannot read the lighthouse configuration backup " << backup << " (" << why
                      << "); it is left as it is" << std::endl;
                return required ? Fail(9, " (0x1)") : true;
        }
        const bool ran = Dialogue("downloadconfig " + name);
        if (Stopped()) return false;
        if (!required) {
            if (!WaitForJsonFile(backup, 1)) std::filesystem::remove(backup, error);
            return true;
        }
        if (!ran) return Fail(9, " (0x2)");
        if (!WaitForJsonFile(backup, 10)) {
            std::filesystem::remove(backup, error);  // so that the next job downloads it again
            return Fail(9, " (0x1)");
        }
        return true;
    }

    // The body under a guard: no error leaves the job's thread.
    bool Guarded(TextId text, const std::function<bool()>& body) {
        try {
            return body();
        } catch (const std::exception& e) {
            Log() << "Lighthouse job failed: " << e.what() << std::endl;
        } catch (...) {
            Log() << "Lighthouse job failed" << std::endl;
        }
        return Fail(text);
    }

  private:
    LighthouseJobs& jobs_;
    const LighthouseJobInput& input_;
    std::atomic<bool>& busy_;
    std::atomic<std::int32_t>* progress_;
    bool finished_ = false;
};

void LighthouseJobs::EditJob(const LighthouseJobInput& input, std::atomic<std::int32_t>& progress, bool refresh) {
    UiShared& ui = *services_.ui;
    Run run(*this, input, refresh ? ui.refresh_job_busy : ui.ipd_job_busy, &progress);
    const bool done = run.Guarded(10, [&] {
        run.Progress(0);
        if (!run.Backup(true)) return false;
        run.Progress(25);
        std::error_code error;
        const std::string working = run.Path(kLighthouseWorkingCopy);
        std::filesystem::remove(working, error);
        if (!run.Dialogue(std::string("downloadconfig ") + kLighthouseWorkingCopy)) return run.Fail(26, " (0x2)");
        const std::optional<std::string> text = run.ReadWithRetries(working);
        if (!text) return run.Fail(26, " (0x1)");
        if (!HasLighthouseIdentity(*text)) return run.Fail(10);
        run.Progress(50);
        if (!WaitForJsonFile(working, 3)) return run.Fail(12, " (0x1)");
        // A render-size key missing reads as a configuration we cannot use.
        const std::optional<std::string> edited =
            refresh ? EditRenderSize(*text, input.refresh_rate) : EditIpd(*text, input.ipd_mm);
        if (!edited) return run.Fail(refresh ? 10 : 23);
        if (!platform::WriteFileAtomically(working, *edited)) return run.Fail(25);
        if (!WaitForJsonFile(working, 3)) return run.Fail(12, " (0x2)");
        if (!run.Dialogue(std::string("uploadconfig ") + kLighthouseWorkingCopy)) return run.Fail(24);
        run.Progress(75);
        return run.Wait(services_.upload_settle_wait);
    });
    run.Finish();
    if (!done || run.Stopped() || !refresh) return;
    ui.pending_refresh_code = static_cast<std::int32_t>(input.refresh_code);
    ui.Wake();  // a hidden window draws until the code is sent
    try {
        const std::vector<ConfigEntry> entries{{kConfigTagRefreshRate, {static_cast<std::uint8_t>(input.refresh_code)}}};
        WriteMemoryConfiguration(*services_.device, entries, input.memory_backup_prefix, false);
    } catch (const std::exception& e) {
        Log() << "Refresh code not written: " << e.what() << std::endl;
    }
}

void LighthouseJobs::IpdConfigJob(const LighthouseJobInput& input) {
    EditJob(input, services_.ui->ipd_job_progress, false);
}

void LighthouseJobs::RefreshRateConfigJob(const LighthouseJobInput& input) {
    EditJob(input, services_.ui->refresh_job_progress, true);
}

void LighthouseJobs::ConfigFlashJob(const LighthouseJobInput& input) {
    Run run(*this, input, services_.ui->flash_job_busy, nullptr);
    const std::string& file = input.config_file;
    run.Guarded(30, [&] {
        // The name goes into the tool's input inside quotes: a line break in it would be
        // read as further commands, a quote would end the name early.
        if (file.find_first_of("\r\n\"") != std::string::npos) {
            Log() << "Refusing a lighthouse configuration whose file name holds a line break or a quote" << std::endl;
            return run.Fail(28);
        }
        run.Backup(false);
        if (run.Stopped()) return false;
        const std::optional<std::string> text = run.ReadWithRetries(file);
        if (!text) return run.Fail(30);
        if (!HasLighthouseIdentity(*text)) return run.Fail(28);
        if (!WaitForJsonFile(file, 3)) return run.Fail(29);
        if (!run.Dialogue("uploadconfig \"" + file + "\"")) return run.Fail(24);
        if (!run.Wait(services_.flash_settle_wait)) return false;
        services_.ui->steamvr_restart_needed = true;
        return true;
    });
}

LighthouseJobInput LighthouseJobs::Input(UI_Run_State& state) const {
    LighthouseJobInput input;
    input.serial = services_.device->lighthouseSerial.Get();
    std::lock_guard lock(state.guard);  // the folder picker's thread writes the paths
    input.console_path = state.lighthouse_console_path;
    if (!state.steamvr_path.empty()) input.library_path = {SteamVRLibraryFolder(state.steamvr_path)};
    input.ipd_mm = state.ipd_mm;
    input.refresh_rate = state.refresh_rate;
    input.refresh_code = state.refresh_code;
    input.config_file = state.lighthouse_config_file;
    input.memory_backup_prefix = state.memory_backup_prefix;
    input.folder = platform::ProgramFileHomes().data;
    return input;
}

void LighthouseJobs::Start(std::atomic<bool>& busy, void (LighthouseJobs::*job)(const LighthouseJobInput&),
                           LighthouseJobInput input) {
    busy = true;
    try {
        *services_.slot = std::thread([this, job, input = std::move(input)] { (this->*job)(input); });
    } catch (const std::system_error& e) {
        // No thread, no job: the page must not stay locked.
        Log() << "Lighthouse job not started: " << e.what() << std::endl;
        busy = false;
    }
}

void LighthouseJobs::StartIpdConfigJob(UI_Run_State& state) {
    if (stop_.Raised()) return;
    // Joined before anything is set: the old job's end must not overwrite the new job's state.
    Join();
    const LighthouseJobInput input = Input(state);
    if (input.serial.empty()) return services_.message_box(GetText(22));
    services_.ui->ipd_job_progress = 0;
    Start(services_.ui->ipd_job_busy, &LighthouseJobs::IpdConfigJob, input);
}

void LighthouseJobs::StartRefreshRateConfigJob(UI_Run_State& state) {
    if (stop_.Raised()) return;
    Join();
    if (services_.device->lighthouseSerial.Get().empty()) return services_.message_box(GetText(22));
    if (state.refresh_rate >= 0 && state.refresh_rate <= 2) state.refresh_code = static_cast<std::uint32_t>(state.refresh_rate);
    const LighthouseJobInput input = Input(state);
    services_.ui->refresh_job_progress = 0;
    Start(services_.ui->refresh_job_busy, &LighthouseJobs::RefreshRateConfigJob, input);
}

void LighthouseJobs::StartConfigFlashJob(UI_Run_State& state) {
    if (stop_.Raised()) return;
    Join();
    if (!state.steamvr_folder_valid) return services_.message_box(GetText(27));
    const LighthouseJobInput input = Input(state);
    if (input.serial.empty()) return services_.message_box(GetText(22));
    Start(services_.ui->flash_job_busy, &LighthouseJobs::ConfigFlashJob, input);
}

void LighthouseJobs::Stop() { stop_.Raise(); }

void LighthouseJobs::Join() {
    if (services_.slot->joinable()) services_.slot->join();
}
