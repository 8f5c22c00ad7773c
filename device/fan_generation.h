#pragma once
// The fan generation of a headset, as the fan-generation test recorded it per serial.
#include <cstdint>
#include <string>

#include "core/run_state.h"

// 1 when nothing is recorded for the serial.
std::int32_t GetFanGeneration(const std::string& serial, const UI_Run_State& state);
