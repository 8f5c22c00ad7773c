#pragma once
// The fan generation of a headset, as the fan-generation test recorded it per serial, and the
// version numbers of the headset firmware.
#include <array>
#include <cstdint>
#include <string>

#include "core/run_state.h"

// 1 when nothing is recorded for the serial.
std::int32_t GetFanGeneration(const std::string& serial, const UI_Run_State& state);

// {major, minor, patch} of "major.minor.patch"; {0, 0, 0} without two dots. Each number is
// read as a decimal with leading blanks and a sign allowed; a part that holds no number
// reads 0.
std::array<std::int32_t, 3> ParseVersion(const std::string& text);
