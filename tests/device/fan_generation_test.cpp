// The fan-generation test end to end: the real device thread collecting the simulated
// headset's telemetry, the generation found and kept, the fan set after it, and the ways the
// test ends early (unplug, silence, the program closing). Also the version helpers.
#include "device/fan_generation.h"

#include <gtest/gtest.h>

#include "core/entry.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "device/memory_config.h"
#include "tests/support/sim_device.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SimIdentity;
using testsupport::WaitFor;

// Serial the simulated Normal headset reports; SetUp waits until the device thread holds it, and
// the recorded generations are keyed by it.
constexpr char kSerial[] = "VO2E00001234";

TEST(FanGenerationMatch, AverageOfTheSamples) {
    // The six samples sum to 45600, and 45600 / 6 gives exactly 7600.
    EXPECT_EQ(AverageRpm({7600, 7700, 7500, 7600, 7650, 7550}), 7600u);
    // The seven samples sum to 13, and 13 / 7 truncates to 1 rather than rounding to 2.
    EXPECT_EQ(AverageRpm({1, 2, 2, 2, 2, 2, 2}), 1u);  // integer division
    // An empty list must yield 0 rather than divide by zero.
    EXPECT_EQ(AverageRpm({}), 0u);
}

class FanGenerationTestRun : public ::testing::Test {
  protected:
    // The headset is plugged before the device thread starts, and both waits finish before a test
    // body runs, so every run starts with a connected headset whose serial is known.
    void SetUp() override {
        LogFile.Open(dir.file("utility.log"));
        state.settings_file = dir.file("orlune_settings.json");
        sim.Plug(SimIdentity::Normal);
        ui.running = true;
        device = std::make_unique<HeadsetDevice>(testsupport::SimDeviceConfig(sim, ui, sysfs));
        device->StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device->threadStarted == 1; }));
        ASSERT_TRUE(testsupport::WaitForSerial(*device, kSerial));
        // Every sleep the run asks for lasts 2 ms whatever length it passes, so a run takes
        // milliseconds.
        options.sleep_ms = [](int) { std::this_thread::sleep_for(2ms); };
        options.settle_ms = 0;
        // Message boxes are collected rather than shown, so tests can require that none appeared.
        options.message_box = [this](const std::string& text, const std::string& caption) {
            boxes.push_back(caption + ": " + text);
        };
    }
    void TearDown() override {
        // Clearing the running flag first lets the fan test thread and the device thread leave
        // their loops before they are joined.
        ui.running = false;
        // Most tests have already joined the thread, hence the check.
        if (FanTestThread.joinable()) FanTestThread.join();
        device->JoinDeviceThread();
        LogFile.Close();
        EXPECT_EQ(sim.Violations(), std::vector<std::string>{});
    }

    // Runs the test to its end with the headset reporting rpm.
    void RunWith(std::uint16_t rpm) {
        sim.Update([&](auto& d) { d.fanRpm = rpm; });
        sim.SetTelemetryPeriod(3ms);
        StartFanGenerationTest(state, *device, options);
        // The run may already have finished here, so either the running flag or a joinable thread
        // shows that it started.
        EXPECT_TRUE(ui.fan_test_running || FanTestThread.joinable());
        FanTestThread.join();
        EXPECT_FALSE(ui.fan_test_running);
    }
    std::vector<int> FanReports() {
        std::vector<int> out;
        // Byte 2 of each 'F' report holds the duty, the value the tests compare with percentages
        // such as 70 or 35.
        for (const auto& r : sim.SentWithLetter('F')) out.push_back(r[2]);
        return out;
    }
    std::string LogText() const { return testsupport::ReadText(dir.file("utility.log")); }

    testsupport::TempDir dir;
    testsupport::ScopedChdir in_dir{dir.path()};
    testsupport::SimHeadset sim;
    testsupport::SysfsTree sysfs;
    UiShared ui;
    UI_Run_State state;
    std::unique_ptr<HeadsetDevice> device;
    FanTestOptions options;
    std::vector<std::string> boxes;
};

TEST_F(FanGenerationTestRun, GenerationsAtTheBoundaries) {
    // Generation one is matched from 6800 to 8400 rpm; 8401 to 8599 and anything under 6800 still
    // fall back to generation one, but unmatched, and 8600 upward is generation two.
    const struct {
        std::uint16_t rpm;
        std::int32_t generation;
        bool matched;
    } cases[] = {
        {7600, 1, true},  {8400, 1, true},  {6800, 1, true},   {8401, 1, false}, {8599, 1, false},
        {6799, 1, false}, {6700, 1, false}, {8600, 2, true},   {9400, 2, true},  {12000, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rpm);
        EXPECT_EQ(MatchFanGeneration(c.rpm).generation, c.generation);
        EXPECT_EQ(MatchFanGeneration(c.rpm).matched, c.matched);
        if (c.generation == 2) continue;  // the save to the headset is its own test
        // The record is cleared before each run because a recorded generation is never
        // overwritten.
        state.hmd_fan_gen.clear();
        LogFile.Open(dir.file("utility.log"));
        RunWith(c.rpm);
        EXPECT_EQ(GetFanGeneration(kSerial, state), c.generation);
        const std::string log = LogText();
        EXPECT_NE(log.find("Using avg RPM value: " + std::to_string(c.rpm)), std::string::npos);
        // The "Got" line appears only for a matched reading, while the "has fan generation" line
        // below appears for every generation-one case.
        EXPECT_EQ(log.find("Got fan generation: ") != std::string::npos, c.matched);
        EXPECT_NE(log.find(std::string(kSerial) + " has fan generation: 1"), std::string::npos);
    }
    // Three times the test's duty, then the duty for the generation, each time round.
    ASSERT_TRUE(WaitFor([&] { return FanReports().size() >= 28u; }));
    // Seven generation-one cases at four reports each give 28, all at 70, because generation one
    // keeps the test's duty afterwards.
    const std::vector<int> f = FanReports();
    EXPECT_EQ(f, std::vector<int>(28, 70));
    EXPECT_EQ(sim.Data().fanPercent, 70);
    // Kept in the settings file.
    UI_Run_State loaded;
    // Reading back through a fresh state shows that the generation reached the file and not only
    // memory.
    loaded.settings_file = state.settings_file;
    ASSERT_TRUE(LoadSettings(loaded));
    EXPECT_EQ(loaded.hmd_fan_gen, (std::map<std::string, std::int32_t>{{kSerial, 1}}));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FanGenerationTestRun, GenerationTwoHalvesTheFanAndSavesItIntoTheHeadset) {
    // The earlier 40 does not survive: the run leaves the setting at 70, and the fan gets half of
    // that.
    state.fan_speed = 40;
    RunWith(9400);
    EXPECT_EQ(GetFanGeneration(kSerial, state), 2);
    ASSERT_TRUE(WaitFor([&] { return FanReports().size() >= 4u; }));
    const std::vector<int> f = FanReports();
    // Three reports carry the test's duty of 70, and the fourth carries 35, which is 70 halved for
    // generation two.
    EXPECT_EQ((std::vector<int>{70, 70, 70, 35}), std::vector<int>(f.begin(), f.begin() + 4));
    EXPECT_TRUE(ui.saving_to_headset);
    EXPECT_EQ(state.fan_speed, 70);
    // The headset stores half of the setting.
    ASSERT_TRUE(WaitFor([&] {
        // The first fan-speed entry decides the answer, and it must be the single byte 35.
        for (const auto& [tag, value] : sim.Data().config.entries())
            if (tag == kConfigTagFanSpeed) return value == std::vector<std::uint8_t>{35};
        return false;
    }));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(FanGenerationTestRun, ARecordedGenerationIsNeverOverwritten) {
    state.hmd_fan_gen[kSerial] = 2;
    // A reading of 7600 rpm would mean generation one, yet the stored 2 stays in place.
    RunWith(7600);
    EXPECT_EQ(GetFanGeneration(kSerial, state), 2);
    ASSERT_TRUE(WaitFor([&] { return FanReports().size() >= 4u; }));
    EXPECT_EQ(FanReports().back(), 70);  // the fan follows what was measured
}

TEST_F(FanGenerationTestRun, EndsWithoutARecordOnUnplugSilenceOrExit) {
    const struct {
        const char* what;
        std::function<void()> act;
        const char* line;
        bool given_up;  // on this connection, with the fan back at the user's speed
    } cases[] = {
        {"unplug", [&] { sim.Unplug(); }, "Aborting fan test: device disconnect", false},
        {"silence", [] {}, "Aborting fan test: no fan samples", true},
        {"exit", [&] { ui.running = false; }, "Aborting fan test: program closing", false},
    };
    // The user's speed of 55 differs from the test's duty of 70, so the return to the user's speed
    // after giving up can be seen.
    state.fan_speed = 55;
    sim.SetTelemetryPeriod(0ms);
    options.sample_limit_ms = 3000;  // 30 steps of the test's short sleeps
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartFanGenerationTest(state, *device, options);
        // Each case acts only once the run is waiting for samples; the silence case does nothing
        // and ends on the sample limit.
        ASSERT_TRUE(WaitFor([&] { return LogText().find("Waiting for fan samples") != std::string::npos; }));
        c.act();
        FanTestThread.join();
        EXPECT_FALSE(ui.fan_test_running);
        EXPECT_NE(LogText().find(c.line), std::string::npos);
        EXPECT_TRUE(state.hmd_fan_gen.empty());
        // Only silence marks the connection as given up; an unplug or the program closing leaves
        // no such mark.
        EXPECT_EQ(FanTestGivenUp(*device), c.given_up);
        if (c.given_up) {
            ASSERT_TRUE(WaitFor([&] { return FanReports().back() == 55; })) << "the fan stayed at the test's speed";
            // The mark is cleared so that the next case starts on a connection that is not given
            // up.
            device->fanTestGivenUpOn.Set({});
        }
        LogFile.Open(dir.file("utility.log"));
        // Back only after the device thread saw it go (the abort says so): a serial it still
        // held from before would be gone again under the next case.
        if (sim.Identity() == SimIdentity::Absent) {
            sim.Plug(SimIdentity::Normal);
            ASSERT_TRUE(testsupport::WaitForSerial(*device, kSerial));
        }
    }
}

TEST_F(FanGenerationTestRun, TheProductsSleepsEndOnceTheProgramStops) {
    // Default options bring back the real sleeps and settle time, which the run must cut short
    // once the running flag drops.
    options = FanTestOptions{};
    options.message_box = [](const std::string&, const std::string&) {};
    sim.SetTelemetryPeriod(0ms);
    StartFanGenerationTest(state, *device, options);
    // Inside the settle sleep: the duty was sent three times, 100 ms apart.
    ASSERT_TRUE(WaitFor([&] { return FanReports().size() >= 3u; }));
    const auto start = std::chrono::steady_clock::now();
    ui.running = false;
    FanTestThread.join();
    // Even inside the real settle sleep, stopping has to end the run in under a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(ui.fan_test_running);
}

TEST(VersionHelpers, ParseAndFirmwareOrder) {
    const struct {
        std::string text;
        std::array<std::int32_t, 3> parsed;
    } cases[] = {
        {"1.2.3", {1, 2, 3}}, {"1.2", {0, 0, 0}}, {" 1.2.3", {1, 2, 3}}, {"a.b.c", {0, 0, 0}},
        {"1.x.3", {1, 0, 3}}, {"", {0, 0, 0}},    {"0.2.12", {0, 2, 12}}, {"99999999999.1.1", {INT32_MAX, 1, 1}},
    };
    // The device thread is never started; the device only holds the firmware version string.
    UiShared ui;
    DeviceThreadConfig config;
    config.ui = &ui;
    HeadsetDevice device(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fewer than three numbers give all zeros, a part that is not a number gives 0, a leading
        // blank is accepted, and a number too large is clamped to INT32_MAX.
        EXPECT_EQ(ParseVersion(c.text), c.parsed);
        device.firmwareVersion.Set(c.text);
        // GetFirmwareVersion returns the parts in reverse, so "0.2.12" gives {12, 2, 0}.
        EXPECT_EQ(GetFirmwareVersion(device), (std::array<std::int32_t, 3>{c.parsed[2], c.parsed[1], c.parsed[0]}));
    }
}

}  // namespace
