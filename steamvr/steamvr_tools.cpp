/*
 * Runs SteamVR's command-line tools with a time bound and a shared cancel flag, and builds the
 * driver installs, registration checks, configuration-folder lookup and float settings on them.
 * Every tool goes through RunSteamVRTool. Unanswered turns its SteamVRToolRun into a failure
 * reason, which callers log and may show through ShowSteamVRMessage. Once StopSteamVRTools sets
 * tools_stopped, running tools are cancelled, no new one starts and messages go only to the log.
 * SteamVRToolWorker runs keyed jobs on one thread, so the UI can post installs and setting changes
 * without waiting for a tool.
 */
#include "steamvr/steamvr_tools.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/run_state.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "core/ui_shared.h"
#include "core/utf.h"
#include "core/utils.h"
#include "platform/desktop.h"
#include "steamvr/steamvr_paths.h"

namespace {

std::mutex box_mutex;
// Guarded by box_mutex, and copied out before use so a sink that blocks never holds the mutex.
std::function<void(const std::string&)> box_sink;
std::atomic<bool> tools_stopped{false};
// Read at each run, so a changed bound applies from the next tool started.
std::atomic<std::int64_t> tool_timeout_ms{kSteamVRToolTimeout.count()};

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

std::string SteamVRFolder(const UI_Run_State& state) {
    std::lock_guard lock(state.guard);
    return state.steamvr_path;
}

bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Why a run gave no answer to go by; empty when it did.
std::string Unanswered(const std::string& name, const SteamVRToolRun& run) {
    if (!run.started) return name + " could not be started";
    if (run.timed_out) return name + " did not end in time";
    if (run.exit_code < 0) return name + " was ended by a signal";
    if (run.exit_code != 0) return name + " ended with code " + std::to_string(run.exit_code);
    return {};
}

// Every failure of a SteamVR tool is logged: what ran, how it ended, and what it said.
void LogToolFailure(const std::string& what, const std::string& status, const SteamVRToolRun& run) {
    // Trailing white space is trimmed so the excerpt ends on the tool's last words.
    std::string_view said = run.output;
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.remove_suffix(1);
    Log() << what << " failed (" << status << "): " << LogExcerpt(said) << std::endl;
}

// An install's failure as the user reads it: the "Install failed:" lead of the user's
// language, then what vrpathreg said or did in its own (English) words.
std::string InstallFailureText(std::string reason) {
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
    // A box, not a log: a chatty tool's first lines say enough.
    constexpr std::size_t kMaxShown = 400;
    // Texts longer than 400 bytes are cut to the prefix Utf8PrefixLength allows and end in "...".
    if (reason.size() > kMaxShown) reason = reason.substr(0, Utf8PrefixLength(reason, kMaxShown)) + "...";
    return GetPhrase(Phrase::InstallFailedLead) + reason;
}

// folder is relative to the working directory; folder_missing_text is the text number shown when
// it is absent; check refreshes the registration flag after a success.
struct DriverKind {
    const char* folder;
    int folder_missing_text;
    void (*check)(UI_Run_State&);
};

bool InstallDriver(UI_Run_State& state, const DriverKind& kind) {
    if (!state.steamvr_folder_valid) {
        ShowSteamVRMessage(GetText(16));
        return false;
    }
    const std::string steamvr = SteamVRFolder(state);
    const std::string tool = VrpathregPath(steamvr);
    if (!IsRegularFile(tool)) {
        ShowSteamVRMessage(GetText(13));
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(kind.folder, ec)) {
        ShowSteamVRMessage(GetText(kind.folder_missing_text));
        return false;
    }
    // Registered as an absolute, normalized path so the registration does not depend on this
    // program's working directory.
    const std::string folder = std::filesystem::absolute(kind.folder, ec).lexically_normal().string();
    const SteamVRToolRun run = RunSteamVRTool(steamvr, {tool, "adddriver", folder});
    // A tool that is there but does not start has registered nothing; one stopped at the time
    // bound may not have either. Any output is vrpathreg's complaint.
    const std::string failure = Unanswered("vrpathreg", run);
    // Exit code 0 with any output still counts as failure. Example: an empty output after a
    // timeout shows "vrpathreg did not end in time.".
    if (!failure.empty() || !run.output.empty()) {
        // What the tool said tells the user more than how it ended.
        LogToolFailure("vrpathreg adddriver " + folder, failure.empty() ? "it complained" : failure, run);
        ShowSteamVRMessage(InstallFailureText(run.output.empty() ? failure + "." : run.output));
        return false;
    }
    // Runs another vrpathreg show, so a successful install costs two tool runs.
    kind.check(state);
    return true;
}

// The last reason a show gave no answer, so that a tool that keeps failing is logged once.
std::mutex show_failure_mutex;
// Shared by both registration checks and the configuration lookup, since all of them go through
// RunShow.
std::string show_failure;

// vrpathreg show's output; false (and no tool run) while the folder is invalid or the tool is
// missing, and false when the show could not run.
bool RunShow(UI_Run_State& state, std::string& output) {
    if (!state.steamvr_folder_valid) return false;
    const std::string steamvr = SteamVRFolder(state);
    const std::string tool = VrpathregPath(steamvr);
    if (!IsRegularFile(tool)) return false;
    SteamVRToolRun run = RunSteamVRTool(steamvr, {tool, "show"});
    const std::string failure = Unanswered("vrpathreg show", run);
    std::lock_guard lock(show_failure_mutex);
    if (failure.empty()) {
        show_failure.clear();
        output = std::move(run.output);
        return true;
    }
    // Logged only when the reason changes. A timeout repeating every round is logged once, and a
    // success clears the reason so that the next failure is logged again.
    if (failure != show_failure)
        LogToolFailure(tool + " show", failure + "; the registrations and configuration folder stay as last known",
                       run);
    show_failure = failure;
    return false;
}

}  // namespace

void SetSteamVRMessageBox(std::function<void(const std::string& text)> box) {
    std::lock_guard lock(box_mutex);
    box_sink = std::move(box);
}

void ShowSteamVRMessage(const std::string& text) {
    // Once the program is leaving, a box on the tool worker would hold up the exit.
    if (tools_stopped) {
        Log() << "Not shown at exit: " << text << std::endl;
        return;
    }
    std::function<void(const std::string&)> box;
    {
        std::lock_guard lock(box_mutex);
        box = box_sink;
    }
    // With no sink installed, the desktop's box is used with caption text 87.
    if (box)
        box(text);
    else
        platform::ShowMessageBox(text, GetText(87));
}

SteamVRToolRun RunSteamVRTool(const std::string& steamvr_folder, const std::vector<std::string>& argv) {
    SteamVRToolRun run;
    // A default run has started false, so callers report "could not be started".
    if (tools_stopped) return run;
    platform::CaptureOptions options;
    options.timeout = std::chrono::milliseconds(tool_timeout_ms.load());
    options.library_path = {SteamVRLibraryFolder(steamvr_folder)};
    options.null_stdin = true;
    // Pointing at tools_stopped lets StopSteamVRTools end a tool that is already running.
    options.cancel = &tools_stopped;
    ProcessInformation pi;
    std::string output;
    RunHiddenCapture(argv, output, pi, options);
    run.started = pi.started;
    run.timed_out = pi.timed_out;
    run.exit_code = pi.exit_code;
    run.output = std::move(output);
    return run;
}

void StopSteamVRTools() { tools_stopped = true; }

void SetSteamVRToolTimeout(std::chrono::milliseconds timeout) { tool_timeout_ms = timeout.count(); }

void LocateLighthouseConsole(UI_Run_State& state) {
    std::lock_guard lock(state.guard);
    // Done under the guard so readers never see the path and the validity flag disagree.
    state.lighthouse_console_path = LighthouseConsolePath(state.steamvr_path);
    state.steamvr_folder_valid = IsRegularFile(state.lighthouse_console_path);
}

bool InstallEyetrackingDriver(UI_Run_State& state) {
    return InstallDriver(state, {kEyetrackingDriverFolder, 14, CheckEyetrackingDriver});
}

bool InstallSteamVRAddon(UI_Run_State& state) {
    return InstallDriver(state, {kSteamVRAddonFolder, 15, CheckSteamVRAddon});
}

void CheckEyetrackingDriver(UI_Run_State& state) {
    std::string output;
    if (!RunShow(state, output)) return;
    // Both words only need to appear somewhere in the whole output.
    state.eyetracking_driver_registered = Contains(output, "GazeDriver") && Contains(output, "OrluneEyetracking");
}

void CheckSteamVRAddon(UI_Run_State& state) {
    std::string output;
    if (!RunShow(state, output)) return;
    state.steamvr_addon_registered = Contains(output, "steamvr") && Contains(output, "OrluneSteamVR");
}

std::optional<std::string> LookUpSteamConfigPath(UI_Run_State& state) {
    std::string output;
    if (!RunShow(state, output) || output.empty()) return std::nullopt;
    // Example: a line "Config path = /a/b\r\n" yields "/a/b". A missing newline takes the rest of
    // the output, and the carriage return is dropped.
    const std::string marker = "Config path = ";
    const std::size_t at = output.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t begin = at + marker.size();
    const std::size_t end = output.find('\n', begin);
    std::string value = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

std::string GetSteamConfigPath(UI_Run_State& state) {
    {
        std::lock_guard lock(state.guard);
        // A non-empty cached path is trusted without checking the folder still exists.
        if (!state.steam_config_path.empty()) return state.steam_config_path;
    }
    std::optional<std::string> value = LookUpSteamConfigPath(state);
    // A failed lookup is not cached, so the next call runs vrpathreg show again.
    if (!value) return {};
    {
        std::lock_guard lock(state.guard);
        state.steam_config_path = *value;
        // Saved while the guard is still held, so the settings file receives the value just
        // stored.
        SaveSettings(state);
    }
    return *value;
}

Json ReadSteamVRSettings(UI_Run_State& state) { return ReadSteamVRSettingsIn(GetSteamConfigPath(state)); }

Json ReadSteamVRSettingsIn(const std::string& config) {
    if (config.empty()) return Json();
    const std::string file = (std::filesystem::path(config) / "steamvr.vrsettings").string();
    if (!IsRegularFile(file)) return Json();
    return ReadJsonFile(file, 3);
}

bool FormatSteamVRFloat(const std::string& text, std::string& formatted) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i < text.size() && text[i] == '+') ++i;  // strtod's sign; from_chars takes only '-'
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    (void)end;
    // "inf" and "nan" parse, but are no gain SteamVR can take.
    if (error != std::errc() || !std::isfinite(value)) return false;
    char buffer[512];
    // Fixed notation with 6 decimals. Example: " +1.5abc" becomes "1.500000". 512 bytes fits the
    // largest finite double in this form.
    const auto out = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (out.ec != std::errc()) return false;
    formatted.assign(buffer, out.ptr);
    return true;
}

void SetSteamVRFloat(UI_Run_State& state, const std::string& name, const std::string& value) {
    std::string formatted;
    // A value that is not a number is dropped silently, before the folder or the tool is looked
    // at.
    if (!FormatSteamVRFloat(value, formatted)) return;
    if (!state.steamvr_folder_valid) return;
    const std::string steamvr = SteamVRFolder(state);
    const std::string tool = VrcmdPath(steamvr);
    if (!IsRegularFile(tool)) {
        ShowSteamVRMessage(GetText(21));
        return;
    }
    const SteamVRToolRun run = RunSteamVRTool(steamvr, {tool, "--set-settings-float", name, formatted});
    // vrcmd reporting VRInitError means SteamVR is not running. Only this case shows a box (text
    // 20); other failures are only logged.
    const bool not_running = Contains(run.output, "VRInitError");
    const std::string failure = Unanswered("vrcmd", run);
    if (not_running || !failure.empty())
        LogToolFailure("vrcmd --set-settings-float " + name + " " + formatted,
                       !not_running ? failure
                                    : (failure.empty() ? "" : failure + ": ") + "SteamVR is not running",
                       run);
    if (not_running) ShowSteamVRMessage(GetText(20));
}

bool SteamVRToolWorker::Post(const std::string& key, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stop_) return false;
    const auto waiting =
        std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == key; });
    // A waiting job of the same key is replaced in place, so it keeps its position in the queue.
    if (waiting != pending_.end())
        waiting->second = std::move(job);
    else
        pending_.emplace_back(key, std::move(job));
    // The thread starts lazily on the first post.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_one();
    return true;
}

bool SteamVRToolWorker::Busy(const std::string& key) {
    std::lock_guard lock(mutex_);
    return running_ == key ||
           std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == key; });
}

void SteamVRToolWorker::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // Jobs not yet begun are discarded; a running job is not interrupted, and join waits for
        // it.
        pending_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SteamVRToolWorker::WaitIdle() {
    std::unique_lock lock(mutex_);
    // Returns at once when nothing is queued or running.
    idle_.wait(lock, [this] { return pending_.empty() && running_.empty(); });
}

void SteamVRToolWorker::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
        if (stop_) break;
        auto [key, job] = std::move(pending_.front());
        pending_.pop_front();
        running_ = key;
        // The lock is released while the job runs so Post, Busy and WaitIdle never wait on a tool.
        lock.unlock();
        // Exceptions are logged and swallowed so one failing job does not end the thread.
        try {
            job();
        } catch (const std::exception& e) {
            Log() << "SteamVR tool job \"" << key << "\" failed: " << e.what() << std::endl;
        } catch (...) {
            Log() << "SteamVR tool job \"" << key << "\" failed" << std::endl;
        }
        job = nullptr;  // what it holds goes before the worker says it is idle
        lock.lock();
        running_.clear();
        idle_.notify_all();
    }
    // Wakes WaitIdle callers after a stop; pending is already cleared then.
    idle_.notify_all();
}

SteamVRToolWorker& SteamVRToolWorkerInstance() {
    // Constructed on first use; its destructor calls Stop at program exit if main has not.
    static SteamVRToolWorker worker;
    return worker;
}

void SetSteamVRFloatAsync(UI_Run_State& state, const std::string& name, const std::string& value) {
    // The key is per setting, so the three colour gains coalesce separately. state is captured by
    // reference and must outlive the worker.
    SteamVRToolWorkerInstance().Post("tint " + name,
                                     [&state, name, value] { SetSteamVRFloat(state, name, value); });
}

void PostDriverInstall(const char* key, std::function<bool(UI_Run_State&)> install, UI_Run_State& state,
                       UiShared& shared) {
    SteamVRToolWorkerInstance().Post(key, [install = std::move(install), &state, &shared] {
        if (!install(state)) return;
        // Set only when the install reported success; failures have already shown their own box.
        shared.steamvr_restart_needed = true;
        shared.Wake();  // an idle window draws the popup now
    });
}
