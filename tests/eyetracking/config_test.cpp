/*
 * Checks that UpdateConfig builds an EyeTrackingConfig from a UI_Run_State, compares it with the
 * shared AppliedConfig, applies it, raises config_changed and logs one line naming the changed
 * fields. The fixture resets the three shared globals before each test, because every test here
 * reads and writes them. A separate pair of tests drives EyeTrackingRuntimeControl. They check
 * that StartRuntime claims the running flag, that a new start waits until the old body has cleared
 * it, and that LastError reads the message under control_mutex.
 */
#include "eyetracking/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/run_state.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/wait.h"

namespace {

using namespace eyetracking;

class ConfigTest : public ::testing::Test {
protected:
    // AppliedConfig, config_changed and config_report_count outlive a single test. Without this
    // reset, a previous test's applied config would hide a change, a raised flag would stay
    // raised, and the report cap could already be spent.
    void SetUp() override {
        AppliedConfig = EyeTrackingConfig{};
        config_changed = 0;
        config_report_count = 0;
    }
    ettest::WorkDir work;
    // A default-constructed state is expected to build exactly the default EyeTrackingConfig, as
    // the first test checks.
    UI_Run_State state;
};

// With nothing changed, the built and applied configs are equal, so the flag stays 0 and nothing
// is logged.
TEST_F(ConfigTest, DefaultSettingsMatchTheAppliedDefaults) {
    UpdateConfig(state);
    EXPECT_EQ(config_changed.load(), 0);
    EXPECT_TRUE(ettest::LogTexts().empty());
}

TEST_F(ConfigTest, EachFieldIsReportedByItsName) {
    struct Case {
        const char* name;
        std::function<void(UI_Run_State&)> change;
    };
    // Each case moves exactly one state field away from its default, so the report must name only
    // that field.
    const Case cases[] = {
        {"enabled", [](UI_Run_State& s) { s.et_enabled = true; }},
        {"memmap", [](UI_Run_State& s) { s.et_publish_memmap = false; }},
        {"vrcft", [](UI_Run_State& s) { s.et_publish_vrcft = true; }},
        {"vrchat", [](UI_Run_State& s) { s.et_publish_vrchat = true; }},
        {"viewer", [](UI_Run_State& s) { s.viewer_enabled = true; }},
        {"smoothing_enabled", [](UI_Run_State& s) { s.et_smoothing_enabled = false; }},
        {"smoothing_intensity", [](UI_Run_State& s) { s.et_smoothing_intensity = 0.8002f; }},
        {"left_eye", [](UI_Run_State& s) { s.et_left_eye_enabled = false; }},
        {"right_eye", [](UI_Run_State& s) { s.et_right_eye_enabled = false; }},
        {"flag_threshold", [](UI_Run_State& s) { s.flag_threshold = 0.7f; }},
        {"blink_mode", [](UI_Run_State& s) { s.et_blink_mode = 2; }},
        {"model_path", [](UI_Run_State& s) { s.model_path = "models/a.model"; }},
        {"osc_ip", [](UI_Run_State& s) { s.et_osc_ip = "127.0.0.2"; }},
        {"osc_port", [](UI_Run_State& s) { s.et_osc_port = 9001; }},
        {"enabled_alignment_helper", [](UI_Run_State& s) { s.enabled_alignment_helper = true; }},
    };
    // Each case uses a fresh state and resets the applied config, the flag and the report count.
    // Earlier cases can then neither mask this change nor use up the per-process report limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UI_Run_State s;
        c.change(s);
        AppliedConfig = EyeTrackingConfig{};
        config_report_count = 0;
        config_changed = 0;
        // ChangedFields puts a space before each name, so a single change reads as " osc_port" for
        // example.
        EXPECT_EQ(ChangedFields(BuildConfig(s), AppliedConfig), std::string(" ") + c.name);
        UpdateConfig(s);
        EXPECT_EQ(config_changed.load(), 1);
        // The logged line is the text "Config changed fields:" followed by that same
        // space-separated list.
        EXPECT_EQ(ettest::LogTexts().back(), std::string("Config changed fields: ") + c.name);
    }
}

// The fields are set in an order that differs from the expected log order. The log follows a fixed
// field order with the alignment helper last, whatever order the changes came in.
TEST_F(ConfigTest, SeveralFieldsInOneLineInFixedOrderAlignmentLast) {
    state.enabled_alignment_helper = true;
    state.model_path = "m.model";
    state.et_enabled = true;
    state.et_osc_port = 1;
    UpdateConfig(state);
    EXPECT_EQ(ettest::LogTexts(),
              std::vector<std::string>{"Config changed fields: enabled model_path osc_port enabled_alignment_helper"});
    EyeTrackingConfig copy;
    // SnapshotConfig copies the applied config, which shows the change was applied and not only
    // reported.
    SnapshotConfig(copy);
    EXPECT_TRUE(copy.enabled);
    EXPECT_EQ(copy.model_path, "m.model");
}

// The first update must leave the flag at 0, so these near values fall inside the float tolerance
// against the defaults. The value 0.8002 lies outside that tolerance.
TEST_F(ConfigTest, FloatsDifferOnlyBeyondTheTolerance) {
    state.et_smoothing_intensity = 0.80005f;
    state.flag_threshold = 0.50005f;
    UpdateConfig(state);
    EXPECT_EQ(config_changed.load(), 0);
    state.et_smoothing_intensity = 0.8002f;
    UpdateConfig(state);
    EXPECT_EQ(config_changed.load(), 1);
}

TEST_F(ConfigTest, BlinkModeMapping) {
    // Pairs are (input mode, built mode). Modes 0 to 2 pass through unchanged, while out-of-range
    // values such as -1 and 3 fall back to 0.
    const std::pair<int, int> cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 0}};
    for (auto [in, out] : cases) {
        state.et_blink_mode = in;
        EXPECT_EQ(BuildConfig(state).blink_mode, out) << in;
    }
}

// Each iteration changes the port, so every update is a change. The flag is raised each time, but
// only the first eight are logged, and the ninth and tenth are still applied.
TEST_F(ConfigTest, EightReportsPerProcessThenSilentButStillApplied) {
    for (int i = 1; i <= 10; ++i) {
        state.et_osc_port = 9000 + i;
        // The flag must be cleared by hand here, because UpdateConfig never lowers it (see the
        // next test).
        config_changed = 0;
        UpdateConfig(state);
        EXPECT_EQ(config_changed.load(), 1);
    }
    EXPECT_EQ(ettest::LogTexts().size(), 8u);
    EyeTrackingConfig copy;
    SnapshotConfig(copy);
    // The last port applied is 9000 + 10, which shows the silent updates took effect.
    EXPECT_EQ(copy.osc_port, 9010);
}

// The second update finds no change and leaves the flag alone, so whoever reads config_changed has
// to clear it.
TEST_F(ConfigTest, UnchangedFrameLeavesARaisedFlagRaised) {
    state.et_enabled = true;
    UpdateConfig(state);
    UpdateConfig(state);
    EXPECT_EQ(config_changed.load(), 1);
}

TEST(RuntimeControl, StartClaimsRunningAndNeverStartsASecondRuntime) {
    EyeTrackingRuntimeControl control;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> bodies{0};
    // The body stands in for a runtime thread. It waits for stop, then blocks on the released
    // future to mimic a runtime that is still closing, and only then clears running itself.
    auto body = [&](EyeTrackingRuntimeControl* c) {
        ++bodies;
        EXPECT_TRUE(testsupport::WaitFor([c] { return c->stop.load() != 0; })) << "the stop never came";
        released.wait();  // still closing after the stop was seen
        c->running.exchange(0);
    };
    // A stale stop request is left over from before the start, and the test expects StartRuntime
    // to clear it.
    control.stop = 1;
    ASSERT_TRUE(StartRuntime(control, body));
    EXPECT_EQ(control.running.load(), 1);
    EXPECT_EQ(control.stop.load(), 0);
    // running is already 1, so a second start is refused.
    EXPECT_FALSE(StartRuntime(control, body));
    // The stop only asks the body to end. running stays 1 until the body returns, so the start
    // below is still refused.
    RequestStop(control);
    // The headset comes back while the old runtime is still closing: nothing starts.
    EXPECT_FALSE(StartRuntime(control, body));
    release.set_value();
    // Only once the body has cleared running may a new runtime start.
    ASSERT_TRUE(testsupport::WaitFor([&] { return control.running.load() == 0; })) << "the old runtime never ended";
    ASSERT_TRUE(StartRuntime(control, body));
    // StopAndJoinRuntime must let the second body see stop and return. After that, two bodies have
    // run and running is back to 0.
    StopAndJoinRuntime(control);
    EXPECT_EQ(bodies.load(), 2);
    EXPECT_EQ(control.running.load(), 0);
}

// The test writes last_error under the same mutex that LastError is expected to take before
// copying it.
TEST(RuntimeControl, LastErrorIsACopyUnderTheLock) {
    EyeTrackingRuntimeControl control;
    {
        std::lock_guard lock(control.control_mutex);
        control.last_error = "camera exploded";
    }
    EXPECT_EQ(LastError(control), "camera exploded");
}

}  // namespace
