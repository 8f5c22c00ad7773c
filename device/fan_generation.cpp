/*
 * Detects a headset's fan generation by driving the fan at a test duty, collecting the rpm samples
 * that arrive in rpmSamples, averaging them and matching the average against reference speeds.
 * StartFanGenerationTest raises fan_test_running and runs FanGenerationTest on FanTestThread, and
 * the test clears that flag on every way out. The result goes into hmd_fan_gen per serial under
 * state.guard and is saved with the settings. When samples never arrive, the connection's handle
 * is stored in fanTestGivenUpOn so that FanTestGivenUp keeps the test from restarting on that
 * connection. Helpers also parse the firmware version text.
 */
#include "device/fan_generation.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/app_constants.h"
#include "core/entry.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/texts.h"
#include "device/headset_device.h"
#include "device/memory_config.h"
#include "platform/desktop.h"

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
        // strtol reads the leading digits of each part, so "12.4.7" gives 12, 4 and 7. The clamp
        // keeps a long wider than 32 bits within the int32 range.
        const long value = std::strtol(text.c_str() + from, nullptr, 10);
        return static_cast<std::int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
    };
    return {number(0), number(first + 1), number(second + 1)};
}

std::array<std::int32_t, 3> GetFirmwareVersion(const HeadsetDevice& device) {
    const auto [major, minor, patch] = ParseVersion(device.firmwareVersion.Get());
    // Returned in reverse order: "2.5.1" gives {1, 5, 2}.
    return {patch, minor, major};
}

FanMatch MatchFanGeneration(std::uint32_t average_rpm) {
    const auto average = static_cast<std::int64_t>(average_rpm);
    // Checked in the table's order and the first hit wins. The 64-bit difference cannot wrap. A
    // generation-2 entry also takes every average above its window, so an average 2000 rpm over
    // its reference still matches it.
    for (const auto& [generation, reference] : AppConstants.FanGenerationRpm) {
        const bool within = std::llabs(average - reference) <= 800;
        if (within || (generation == 2 && average >= reference - 800)) return {generation, true};
    }
    // An unmatched average still yields generation 1, which the test records.
    return {1, false};
}

std::uint32_t AverageRpm(const std::vector<std::uint32_t>& samples) {
    if (samples.empty()) return 0;
    std::uint32_t sum = 0;
    for (std::uint32_t sample : samples) sum += sample;
    // Integer division rounds down: samples of 100 and 101 average 100.
    return sum / static_cast<std::uint32_t>(samples.size());
}

std::uint8_t FanPercentFor(std::int32_t fan_speed, std::int32_t fan_generation) {
    // The setting is clamped to the range before halving, and an odd value rounds down, so a
    // clamped 75 becomes 37 for generation 2.
    const std::int32_t percent = AppConstants.FanSpeedRange.Clamp(fan_speed) / (fan_generation == 2 ? 2 : 1);
    return static_cast<std::uint8_t>(percent);
}

bool FanTestGivenUp(const HeadsetDevice& device) {
    const auto given_up = device.fanTestGivenUpOn.Get();
    // Both empty means nothing to compare, so an absent handle is never given up.
    const auto handle = device.Handle();
    // Owners compared, not addresses: a new connection's handle may sit where the old one was.
    return handle && !given_up.owner_before(handle) && !handle.owner_before(given_up);
}

namespace {

// Whole 100 ms steps, so that a stop is seen within one.
void SleepWhileRunning(const UiShared& ui, int ms) {
    // A 250 ms wait sleeps 100, 100 and 50 ms, and it ends at the next step once running turns
    // false.
    for (int left = ms; left > 0 && ui.running; left -= 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
}

}  // namespace

void StartFanGenerationTest(UI_Run_State& state, HeadsetDevice& device, FanTestOptions options) {
    Log() << "Fetching fan generation" << std::endl;
    // Raised before the join and the thread start, so the frame loop sees a running test at once.
    // The join blocks the caller until an earlier test ends.
    device.Ui().fan_test_running = true;
    if (FanTestThread.joinable()) FanTestThread.join();
    // State and device are captured by reference and must outlive the thread; the options are
    // moved in.
    FanTestThread = std::thread([&state, &device, options = std::move(options)] {
        FanGenerationTest(state, device, options);
    });
}

void FanGenerationTest(UI_Run_State& state, HeadsetDevice& device, const FanTestOptions& options) {
    UiShared& ui = device.Ui();
    // Tests inject their own sleep through options.sleep_ms.
    auto sleep = [&](int ms) {
        if (options.sleep_ms)
            options.sleep_ms(ms);
        else
            SleepWhileRunning(ui, ms);
    };
    const auto duty = static_cast<std::uint8_t>(AppConstants.FanTestDuty);

    for (int i = 0; i < 3; ++i) {
        device.SetFanSpeed(duty);
        sleep(100);
    }
    // settle_ms gives the fan time to reach the test speed before any sample counts.
    sleep(options.settle_ms);
    // Readings from before the speed change are discarded.
    device.rpmSamples.Set({});
    Log() << "Waiting for fan samples" << std::endl;

    std::vector<std::uint32_t> samples;
    // waited grows by 100 per pass, so with a 30000 ms limit the test gives up on the pass where
    // waited is 29900, after 300 sleeps.
    for (int waited = 0;; waited += 100) {
        samples = device.rpmSamples.Get();
        if (samples.size() >= 6) break;
        sleep(100);
        const char* abort = nullptr;
        bool no_samples = false;
        // The device thread may let the headset go as the program stops: name the stop first.
        if (!ui.running)
            abort = "program closing";
        else if (device.serial.Get().empty() || !device.Handle())
            abort = "device disconnect";
        else if ((no_samples = waited + 100 >= options.sample_limit_ms))
            abort = "no fan samples";
        if (abort) {
            Log() << "Aborting fan test: " << abort << std::endl;
            if (no_samples) {
                // Marked before the flag clears, so that the frame loop never starts it again
                // on this connection; the fan goes back to the user's speed.
                device.fanTestGivenUpOn.Set(device.Handle());
                std::int32_t fan_speed = 0;
                {
                    std::lock_guard lock(state.guard);
                    fan_speed = state.fan_speed;
                }
                // The fan returns to the user's setting, scaled for the recorded generation, or
                // for 1 when none is recorded.
                device.SetFanSpeed(FanPercentFor(fan_speed, GetFanGeneration(device.serial.Get(), state)));
            }
            ui.fan_test_running = false;
            return;
        }
    }

    const std::uint32_t average = AverageRpm(samples);
    Log() << "Using avg RPM value: " << average << std::endl;
    const FanMatch match = MatchFanGeneration(average);
    if (match.matched) Log() << "Got fan generation: " << match.generation << std::endl;
    const std::string serial = device.serial.Get();
    Log() << serial << " has fan generation: " << match.generation << std::endl;
    {
        std::lock_guard lock(state.guard);
        state.hmd_fan_gen.emplace(serial, match.generation);  // an entry already there stays
    }
    // Saved after the lock is released.
    SaveSettings(state);
    ui.fan_test_running = false;
    // A generation-2 fan gets half the test duty, as FanPercentFor halves settings.
    device.SetFanSpeed(match.generation == 2 ? duty / 2 : duty);

    if (match.generation == 2) {
        // For generation 2 the test duty becomes the stored fan setting and is pushed to the
        // headset; a failed push shows the two texts from GetText.
        ui.saving_to_headset = true;
        {
            std::lock_guard lock(state.guard);
            state.fan_speed = AppConstants.FanTestDuty;
        }
        if (!SaveSettingsToHeadset(device, state)) {
            if (options.message_box)
                options.message_box(GetText(4), GetText(87));
            else
                platform::ShowMessageBox(GetText(4), GetText(87));
        }
    }
}
