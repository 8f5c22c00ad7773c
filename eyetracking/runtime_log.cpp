#include "eyetracking/runtime_log.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "core/utils.h"
#include "platform/clock.h"
#include "platform/fatal_signal.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace eyetracking {
namespace {

std::mutex log_mutex;
// Under log_mutex.
std::string line_buffer;
platform::FolderFileAppender log_file;
std::atomic<bool> seh_logger_registered{false};
// Thrown exceptions seen by the logger in this process; never reset.
std::atomic<std::int32_t> thrown_exception_count{0};

// In the logs' home (the working directory for a copy its user can write).
std::filesystem::path RuntimeLogPath() { return platform::ProgramFileHomes().state / kRuntimeLogFile; }

std::string Hex16(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// "MM-DD HH:MM:SS | " added to line.
void AppendPrefix(std::string& line, const std::tm& local) {
    char prefix[64];
    const std::size_t n = std::strftime(prefix, sizeof prefix, "%m-%d %H:%M:%S", &local);
    line.append(prefix, n);
    line += " | ";
}

}  // namespace

std::string FormatLogLine(const std::tm& local, const std::string& text) {
    std::string line;
    AppendPrefix(line, local);
    line += text;
    return line;
}

void ResetLog() {
    if (FileDialogOpen.load()) return;
    std::lock_guard lock(log_mutex);
    platform::TruncateFile(RuntimeLogPath());
}

void LogLine(std::string_view text) {
    if (FileDialogOpen.load()) return;
    try {
        const std::tm local = platform::LocalTime(std::time(nullptr));
        std::lock_guard lock(log_mutex);
        // The line's buffer and the log's folder are kept: a line that the runtime's pass
        // writes (a periodic one) allocates nothing.
        line_buffer.clear();
        AppendPrefix(line_buffer, local);
        // Camera names, model paths and library messages come from outside: one line each.
        AppendLogEscaped(line_buffer, text);
        line_buffer += '\n';
        log_file.Append(platform::ProgramFileHomes().state, kRuntimeLogFile, line_buffer);
    } catch (...) {
        // The log never reports its own failures.
    }
}

double NowMs() {
    static const auto origin = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0;
}

void RegisterSehLogger() {
    platform::InstallFatalSignalLogger(RuntimeLogPath(), "SEH exception: ", &FileDialogOpen);
    seh_logger_registered = true;
}

void UnregisterSehLogger() {
    seh_logger_registered = false;
    platform::RemoveFatalSignalLogger();
}

__attribute__((noinline)) void LogThrownException() {
    if (!seh_logger_registered.load() || FileDialogOpen.load()) return;
    const std::int32_t n = thrown_exception_count.fetch_add(1);
    if (n <= 1) {
        // The nearest address we have of the throw: where the guard caught it.
        const auto where = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
        LogLine("SEH exception: 0xe06d7363 (C++ exception from dependency; may be handled internally) at 0x" +
                Hex16(where));
    } else if (n == 2) {
        LogLine("SEH: further 0xe06d7363 (C++ exception) messages suppressed to avoid log flood.");
    }
}

}  // namespace eyetracking
