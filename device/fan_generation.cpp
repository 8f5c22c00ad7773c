#include "device/fan_generation.h"

#include <mutex>

std::int32_t GetFanGeneration(const std::string& serial, const UI_Run_State& state) {
    std::lock_guard lock(state.guard);
    const auto found = state.hmd_fan_gen.find(serial);
    return found == state.hmd_fan_gen.end() ? 1 : found->second;
}
