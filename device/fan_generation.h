#pragma once
// The fan generation of a headset, as the fan-generation test recorded it per serial, and the
// version numbers of the headset firmware.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/run_state.h"

class HeadsetDevice;

// 1 when nothing is recorded for the serial.
std::int32_t GetFanGeneration(const std::string& serial, const UI_Run_State& state);

// {major, minor, patch} of "major.minor.patch"; {0, 0, 0} without two dots. Each number is
// read as a decimal with leading blanks and a sign allowed; a part that holds no number
// reads 0.
std::array<std::int32_t, 3> ParseVersion(const std::string& text);

// {patch, minor, major} of the headset's firmware version, read as ParseVersion reads;
// {0, 0, 0} while it is unknown or without two dots.
std::array<std::int32_t, 3> GetFirmwareVersion(const HeadsetDevice& device);

// The generation whose reference speed the average fan speed matches (1 within 800 rpm of
// 7600; 2 within 800 rpm of 9400 or above); nothing when none does.
struct FanMatch {
    std::int32_t generation = 1;
    bool matched = false;
};
FanMatch MatchFanGeneration(std::uint32_t average_rpm);

// The integer mean of the samples, summed in 32 bits as the headset's tool does.
std::uint32_t AverageRpm(const std::vector<std::uint32_t>& samples);

// The fan speed to send for a setting: halved for a generation-2 fan.
std::uint8_t FanPercentFor(std::int32_t fan_speed, std::int32_t fan_generation);

// The fan test gave up on the headset's present connection for want of fan readings: it is
// not started again until the headset reconnects.
bool FanTestGivenUp(const HeadsetDevice& device);

// The surroundings of the fan test. The defaults are the product's; tests shorten the waits.
struct FanTestOptions {
    std::function<void(int ms)> sleep_ms;  // empty: a sleep that ends early once the program stops
    std::function<void(const std::string& text, const std::string& caption)> message_box;  // empty: the desktop's
    int settle_ms = 2000;
    // A headset that stops sending telemetry must not hold the test (and with it every save to
    // the headset) for ever.
    int sample_limit_ms = 30000;
};

// Sets the fan-test flag and starts the test on FanTestThread (joining the one before).
void StartFanGenerationTest(UI_Run_State& state, HeadsetDevice& device, FanTestOptions options = {});
// The test's body: measures, records the generation for the serial and sets the fan.
void FanGenerationTest(UI_Run_State& state, HeadsetDevice& device, const FanTestOptions& options);
