#pragma once
// The sound server (PulseAudio, or PipeWire through its PulseAudio service) through its
// command-line client, pactl.
#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct PactlResult {
    bool ok = false;      // pactl ran and exited with 0
    std::string output;   // what it printed (standard output and error)
    std::string failure;  // why not ok, for the log
};

// Runs "pactl args..." (pactl searched in PATH) with LC_ALL=C, so that its messages and
// numbers never follow the user's locale, killed at the time bound.
PactlResult RunPactl(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace platform
