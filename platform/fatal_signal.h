#pragma once
// A last line in a log file when the process dies of a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT). The handler writes with async-signal-safe calls only, then the
// handler that was installed before runs, so the process still ends as it would have.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// Lines look like "MM-DD HH:MM:SS | <prefix>0x<signal, hex> at 0x<fault address, 16 hex>".
// The local-time offset is taken at installation. While *silenced is true nothing is written.
// Installing again replaces the path and prefix; the handlers stay until RemoveFatalSignalLogger.
void InstallFatalSignalLogger(const std::filesystem::path& log_path, const std::string& prefix,
                              const std::atomic<bool>* silenced);
void RemoveFatalSignalLogger();

// The line the handler writes, for a given time (seconds since 1970 plus the UTC offset),
// signal and address; written into out (at least 160 bytes), returns its length.
std::size_t FormatFatalSignalLine(char* out, std::size_t capacity, long long local_seconds, const char* prefix,
                                  int signal_number, std::uintptr_t address);

}  // namespace platform
