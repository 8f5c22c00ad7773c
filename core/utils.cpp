/*
 * Helpers built on the platform layer. JSON reads pass through a size-capped whole-file read and a
 * parse, repeated by the one retry loop that ReadJsonFile and WaitForJsonFile share; writes use
 * the platform's atomic replacement. Child processes run through platform::RunCaptured, whose
 * result is copied into ProcessInformation. The file dialog is a provider that the desktop layer
 * installs; it is copied out under a mutex before it runs.
 */
#include "core/utils.h"

#include <charconv>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "platform/files.h"
#include "platform/process.h"

std::atomic<bool> FileDialogOpen{false};

namespace {

std::mutex dialog_mutex;
FileDialogProvider dialog_provider;

// The JSON files the program reads are a few KiB; one far larger is not one of them.
constexpr std::size_t kMaxJsonFileBytes = std::size_t{64} << 20;

bool TryRead(const std::string& path, Json& value, std::string& why) {
    // Not a stream: a folder put where the file was after the caller looked would make it throw.
    std::string text;
    // A file over the cap or a failed read ends the try here, with why holding the platform's
    // reason.
    if (platform::ReadWholeFile(path, text, kMaxJsonFileBytes, &why) != platform::ReadFileResult::kOk) return false;
    std::string err;
    value = Json::parse(text, err);
    // The parse error becomes the reason; it is empty exactly when the parse succeeded.
    why = err;
    return err.empty();
}

// Both waits share this loop: 100 ms between failed tries, none after the last.
bool ReadWithRetries(const std::string& path, int attempts, Json& value, std::string& why) {
    // This reason remains when attempts is zero or less, since the loop then never runs.
    why = "not read";
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (TryRead(path, value, why)) return true;
        // E.g. attempts 3 sleeps at most twice, 200 ms in all.
        if (attempt < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // After the last failure the value is reset to null, so whatever the last parse left is not
    // returned.
    value = Json();
    return false;
}

}  // namespace

Json ReadJsonFile(std::string path, int attempts, std::string* why) {
    Json value;
    std::string failure;
    // why is written only on failure; a successful read leaves it untouched.
    if (!ReadWithRetries(path, attempts, value, failure) && why) *why = failure;
    return value;
}

bool WaitForJsonFile(std::string path, int attempts) {
    Json value;
    std::string failure;
    return ReadWithRetries(path, attempts, value, failure);
}

bool WriteJsonFile(std::string path, const Json& value) {
    std::string error;
    if (platform::WriteFileAtomically(path, value.dump(), {}, &error)) return true;
    Log() << "Failed to write " << path << ": " << error << std::endl;
    return false;
}

std::string RunHiddenCapture(const std::vector<std::string>& argv, std::string& output,
                             ProcessInformation& pi, std::chrono::milliseconds timeout) {
    platform::CaptureOptions options;
    options.timeout = timeout;
    return RunHiddenCapture(argv, output, pi, options);
}

std::string RunHiddenCapture(const std::vector<std::string>& argv, std::string& output, ProcessInformation& pi,
                             const platform::CaptureOptions& options) {
    platform::CaptureResult r = platform::RunCaptured(argv, options);
    // ProcessInformation is filled before the started check, so even a program that never started
    // reports started false and exit code -1 or the platform's value.
    pi.started = r.started;
    pi.pid = r.pid;
    pi.exit_code = r.exit_code;
    pi.timed_out = r.timed_out;
    if (!r.started) return {};
    if (r.timed_out) Log() << "Program did not end in time and was stopped: " << argv[0] << std::endl;
    // Appends rather than replaces, so output can gather several runs.
    output += r.output;
    return r.output;
}

void SetFileDialogProvider(FileDialogProvider provider) {
    std::lock_guard lock(dialog_mutex);
    dialog_provider = std::move(provider);
}

std::string OpenFileDialog(const std::vector<FileFilter>& filters) {
    FileDialogProvider provider;
    {
        std::lock_guard lock(dialog_mutex);
        // The provider is copied and the lock dropped before the blocking dialog runs, so
        // SetFileDialogProvider is not held up by an open dialog.
        provider = dialog_provider;
    }
    if (!provider) return {};
    FileDialogOpen = true;
    std::string path = provider(filters);
    FileDialogOpen = false;
    return path;
}

std::string FormatFloat(float value, int decimals) {
    if (decimals < 0) decimals = 0;
    char buf[128];
    // to_chars ignores the locale; if the text does not fit the buffer, the result is the empty
    // text.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    std::string text = r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
    // Zeros are trimmed only after a '.', so 100 with 0 decimals stays "100", while 2.50 with 2
    // decimals becomes "2.5".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

std::vector<std::string> SplitString(std::string text) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, '/')) pieces.push_back(piece);
    return pieces;
}

void OpenUrl(std::string url) {
    // xdg-open runs detached; a failure is only logged.
    if (!platform::LaunchDetached({"xdg-open", url})) Log() << "Failed to open URL" << std::endl;
}
