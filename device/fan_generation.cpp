#include "device/fan_generation.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

std::int32_t GetFanGeneration(const std::string& serial, const UI_Run_State& state) {
    std::lock_guard lock(state.guard);
    const auto found = state.hmd_fan_gen.find(serial);
    return found == state.hmd_fan_gen.end() ? 1 : found->second;
}

std::array<std::int32_t, 3> ParseVersion(const std::string& text) {
    const auto first = text.find('.');
    if (first == std::string::npos) return {0, 0, 0};
    const auto second = text.find('.', first + 1);
    if (second == std::string::npos) return {0, 0, 0};
    // strtol stops at the dot; a version such as "1.x.3" must not throw in a frame.
    auto number = [&](std::size_t from) {
        const long value = std::strtol(text.c_str() + from, nullptr, 10);
        return static_cast<std::int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
    };
    return {number(0), number(first + 1), number(second + 1)};
}
