/*
 * Checks the gaze maths against fixed reference values: frustum point-to-angle projection, the
 * one-euro smoothing filter, the blink ramp, vergence blending and angle-to-direction conversion.
 * It also tests InvertMatrix4 on random and singular matrices, and FrustumData::Load with its file
 * search order and error messages. Most expected values sit in one table, so a change in any
 * formula shows up as one named row.
 */
#include "eyetracking/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/eyetracking/test_helpers.h"

namespace {

using namespace eyetracking;

// Both eyes use the identity with Z negated. The load test writes this as the client's file.
const char* kMirrorZ = R"({"LeftProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]},
 "RightProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, -1, 0], "W": [0, 0, 0, 1]}})";

// This builds in memory what Load is expected to produce from kMirrorZ: element 10 (row 2, column
// 2) is -1, and the inverses come from InvertMatrix4 and are stored next to the projections.
FrustumData LoadedMirrorZ() {
    FrustumData f;
    f.left_projection = f.right_projection = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    f.left_inverse = InvertMatrix4(f.left_projection);
    f.right_inverse = InvertMatrix4(f.right_projection);
    f.loaded = true;
    return f;
}

// The reference values of the geometry and the filters, one table.
TEST(GazeReference, ValuesOfTheReferenceCases) {
    const FrustumData f = LoadedMirrorZ();
    struct Row {
        const char* what;
        float got;
        float want;
        float tolerance;
    };
    OneEuroFilter euro = SeededFilter(0.8f);
    const float e0 = euro.Filter(0, 0);
    const float e1 = euro.Filter(1, 1.0 / 64);
    const float e2 = euro.Filter(1, 2.0 / 64);
    const float e3 = euro.Filter(5, 2.0 / 64);  // repeated stamp: ignored
    const float e4 = euro.Filter(7, 1.0 / 64);  // older stamp: ignored
    // The two ignored samples left no trace, so this newer stamp continues from 0.6405557.
    const float e5 = euro.Filter(1, 3.0 / 64);
    // This filter is seeded with 0 (the row calls it beta 0). A single sample after a 0.5 s gap
    // gives 0.7585470.
    OneEuroFilter still = SeededFilter(0.0f);
    still.Filter(0, 0);
    const float b0 = still.Filter(1, 0.5);

    BlinkRampState ramp;
    // With a 0.05 s duration the closing ramp starts at 10.0 with value 0. At 10.025 it gives
    // (10.025 - 10.0) / 0.05 = 0.5, and past 10.05 it gives 1 and stops animating.
    const float r_edge = BlinkRamp(0.05f, true, 10.0, 0, ramp);
    const float r_half = BlinkRamp(0.05f, true, 10.025, 0, ramp);
    const float r_end = BlinkRamp(0.05f, true, 10.06, 0, ramp);
    const bool ended = !ramp.animating;
    // While closed and not animating, the output stays 1.
    const float r_closed = BlinkRamp(0.05f, true, 10.2, 0, ramp);
    // Opening mirrors the closing ramp from 10.3: 1, then 0.5 at 10.325, then 0 at 10.36.
    const float r_open_edge = BlinkRamp(0.05f, false, 10.3, 0, ramp);
    const float r_open_half = BlinkRamp(0.05f, false, 10.325, 0, ramp);
    const float r_open_end = BlinkRamp(0.05f, false, 10.36, 0, ramp);
    // Once open and settled, the passed value is returned, clamped to at most 1, so 1.7 becomes 1.
    const float r_value = BlinkRamp(0.05f, false, 10.4, 0.3f, ramp);
    const float r_clamped = BlinkRamp(0.05f, false, 10.5, 1.7f, ramp);

    // For non-converging input, each output is a 75/25 mix. a = 0.75·0.2 + 0.25·0.1 = 0.175, c =
    // 0.25·0.2 + 0.75·0.1 = 0.125, and likewise b = 1.5 and d = 2.5.
    const VergencePairs half = BlendVergence(0.2f, 1.0f, 0.1f, 3.0f);
    // The first and third arguments, 2 and -2, count as converging, so each keeps 85% of itself:
    // 1.7 and -1.7.
    const VergencePairs converge = BlendVergence(2.0f, 0.0f, -2.0f, 0.0f);
    // Here 0.1 is not above the converging limit, so the plain mix applies: 0.75·0.1 + 0.25·(-2) =
    // -0.425.
    const VergencePairs boundary = BlendVergence(0.1f, 0.0f, -2.0f, 0.0f);
    // Straight ahead is -Z. A yaw of 90 turns to +X and a pitch of 90 turns to +Y.
    const Direction ahead = AnglesToDirection(0, 0);
    const Direction right = AnglesToDirection(90, 0);
    const Direction up = AnglesToDirection(0, 90);

    const Row rows[] = {
        {"left centre yaw", f.PointToAngles(0.5f, 0.5f, true).yaw, -3.085f, 1e-5f},
        {"left centre pitch", f.PointToAngles(0.5f, 0.5f, true).pitch, 0.0f, 1e-5f},
        {"right centre yaw", f.PointToAngles(0.5f, 0.5f, false).yaw, 3.085f, 1e-5f},
        {"left (1, 0.5) yaw", f.PointToAngles(1.0f, 0.5f, true).yaw, 41.915f, 1e-4f},
        {"left (0.5, 1) pitch", f.PointToAngles(0.5f, 1.0f, true).pitch, 45.0f, 1e-4f},
        {"one euro first", e0, 0.0f, 0},
        {"one euro 2nd", e1, 0.3538127f, 1e-6f},
        {"one euro 3rd", e2, 0.6405557f, 1e-6f},
        {"one euro repeat", e3, 0.6405557f, 1e-6f},
        {"one euro older", e4, 0.6405557f, 1e-6f},
        {"one euro 4th", e5, 0.8104918f, 1e-6f},
        {"one euro beta 0", b0, 0.7585470f, 1e-6f},
        {"ramp closing edge", r_edge, 0.0f, 0},
        {"ramp closing half", r_half, 0.5f, 1e-3f},
        {"ramp closing end", r_end, 1.0f, 0},
        {"ramp ended", ended ? 1.0f : 0.0f, 1.0f, 0},
        {"ramp closed", r_closed, 1.0f, 0},
        {"ramp opening edge", r_open_edge, 1.0f, 0},
        {"ramp opening half", r_open_half, 0.5f, 1e-3f},
        {"ramp opening end", r_open_end, 0.0f, 0},
        {"ramp open value", r_value, 0.3f, 0},
        {"ramp open clamped", r_clamped, 1.0f, 0},
        {"blend a", half.a, 0.175f, 1e-6f},
        {"blend b", half.b, 1.5f, 1e-6f},
        {"blend c", half.c, 0.125f, 1e-6f},
        {"blend d", half.d, 2.5f, 1e-6f},
        {"converging a keeps 85%", converge.a, 1.7f, 1e-6f},
        {"converging c keeps 85%", converge.c, -1.7f, 1e-6f},
        {"a = 0.1 is not converging", boundary.a, -0.425f, 1e-6f},
        {"ahead x", ahead.x, 0.0f, 1e-6f},
        {"ahead z", ahead.z, -1.0f, 1e-6f},
        {"yaw 90 x", right.x, 1.0f, 1e-6f},
        {"yaw 90 z", right.z, 0.0f, 1e-6f},
        {"pitch 90 y", up.y, 1.0f, 1e-6f},
    };
    // A tolerance of 0 demands an exact match.
    for (const Row& r : rows) EXPECT_NEAR(r.got, r.want, r.tolerance) << r.what;
}

TEST(OneEuroFilter, StaysSmoothAfterDaysOfUptime) {
    // Four days after process start at 120 frames per second every sample is still used.
    OneEuroFilter f = SeededFilter(0.8f);
    // The stamps start at 345600 s and step by 1/120 s. Every output must rise, which shows each
    // step is still seen as a newer stamp at that magnitude.
    const double start = 4 * 86400.0;
    f.Filter(0, start);
    float last = 0;
    for (int i = 1; i <= 120; ++i) {
        const float v = f.Filter(static_cast<float>(i), start + i / 120.0);
        EXPECT_GT(v, last) << i;
        last = v;
    }
}

// One NaN or infinity must not poison every later output: the filter passes over it.
TEST(OneEuroFilter, ANonFiniteSampleLeavesTheFilterAsItWas) {
    // A non-finite sample returns the last output (0.25) and leaves the state identical to an
    // untouched twin. On a fresh filter it does not seed it, so the next real sample passes
    // straight through.
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        OneEuroFilter f = SeededFilter(0.8f), same = SeededFilter(0.8f);
        f.Filter(0.25f, 1.0 / 64);
        same.Filter(0.25f, 1.0 / 64);
        EXPECT_EQ(f.Filter(bad, 2.0 / 64), 0.25f);
        EXPECT_EQ(f.Filter(0.5f, 3.0 / 64), same.Filter(0.5f, 3.0 / 64));
        OneEuroFilter fresh = SeededFilter(0.8f);
        fresh.Filter(bad, 1.0 / 64);
        EXPECT_EQ(fresh.Filter(0.5f, 2.0 / 64), 0.5f);  // still unseeded: the first real sample passes
    }
}

// Reset clears the three flags but keeps start_time at 3.0.
TEST(BlinkRamp, ResetKeepsTheStartTime) {
    BlinkRampState s;
    BlinkRamp(0.05f, true, 3.0, 0, s);
    s.Reset();
    EXPECT_FALSE(s.prev_closed || s.animating || s.opening);
    EXPECT_EQ(s.start_time, 3.0);
}

TEST(InvertMatrix4, InverseTimesMatrixIsIdentityAndSingularGivesZero) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int trial = 0; trial < 5; ++trial) {
        Matrix4 m;
        // Adding 3 at indices 0, 5, 10 and 15 makes the diagonal dominate the ±1 noise, so each
        // matrix is invertible. The product with its inverse must be the identity to within 1e-4.
        for (int i = 0; i < 16; ++i) m[i] = u(rng) + (i % 5 == 0 ? 3.0f : 0.0f);
        const Matrix4 inv = InvertMatrix4(m);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                float s = 0;
                for (int k = 0; k < 4; ++k) s += m[r * 4 + k] * inv[k * 4 + c];
                EXPECT_NEAR(s, r == c ? 1.0f : 0.0f, 1e-4f);
            }
    }
    // A singular input inverts to an all-zero matrix.
    Matrix4 singular{};
    singular[0] = 1;
    EXPECT_EQ(InvertMatrix4(singular), Matrix4{});
    FrustumData f;
    // With zero inverses, a loaded frustum yields yaw and pitch of 0 instead of dividing by w = 0.
    f.loaded = true;  // zero inverses: w is 0 for every point
    const Angles a = f.PointToAngles(0.3f, 0.9f, true);
    EXPECT_EQ(a.yaw, 0.0f);
    EXPECT_EQ(a.pitch, 0.0f);
}

TEST(FrustumData, LoadFindsTheFileAndReportsEachFailure) {
    ettest::WorkDir work;
    const std::filesystem::path enroll = "eyetracking/GazeEnroll/recorded_data/frustum_data.json";
    const std::filesystem::path client = "eyetracking/GazeClient/recorded_data/frustum_data.json";
    std::string error;
    FrustumData f;
    // With neither file present, Load fails with the not-found message.
    EXPECT_FALSE(f.Load(error));
    EXPECT_EQ(error, "Frustum data file not found.");

    // With only the client's file present, it is used.
    testsupport::WriteText(client, kMirrorZ);
    EXPECT_TRUE(f.Load(error));
    EXPECT_TRUE(f.loaded);
    EXPECT_EQ(f.left_projection[10], -1.0f);

    // Both present: the enrollment tool's file wins.
    testsupport::WriteText(enroll, R"({"LeftProjection": {"X": [2, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, 1, 5],
        "W": [0, 0, "x", 1]}, "RightProjection": {"X": [1, 0, 0, 0], "Y": [0, 1, 0, 0], "Z": [0, 0, 1, 0], "W": [0, 0, 0, 1, 9]}})");
    EXPECT_TRUE(f.Load(error));
    EXPECT_EQ(f.left_projection[0], 2.0f);
    EXPECT_EQ(f.left_projection[14], 5.0f);  // the arrays are columns: Z[3] is row 3, column 2
    EXPECT_EQ(f.left_projection[11], 0.0f);  // a non-number reads as 0

    struct Bad {
        const char* text;
        const char* error;
    };
    const Bad bad[] = {
        {"[]", "Invalid frustum JSON layout."},
        {R"({"LeftProjection": {}, })", "Failed to parse frustum JSON."},
        {"", "Failed to parse frustum JSON."},
        {R"({"LeftProjection": {"X": [1,0,0,0]}, "RightProjection": 3})", "Invalid frustum JSON layout."},
        {R"({"LeftProjection": {"X": [1,0,0], "Y": [0,1,0,0], "Z": [0,0,1,0], "W": [0,0,0,1]},
            "RightProjection": {"X": [1,0,0,0], "Y": [0,1,0,0], "Z": [0,0,1,0], "W": [0,0,0,1]}})",
         "Invalid frustum JSON layout."},
    };
    // Each case overwrites the enrollment file. Parse errors and layout errors give distinct
    // messages, such as a non-object root, a non-object projection, or an array of three.
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        testsupport::WriteText(enroll, b.text);
        // The error is cleared first, so the expected text must come from this call.
        error.clear();
        EXPECT_FALSE(f.Load(error));
        EXPECT_EQ(error, b.error);
        // A failed load clears loaded but leaves the previously loaded matrices in place.
        EXPECT_FALSE(f.loaded);
        EXPECT_EQ(f.left_projection[0], 2.0f);  // the old matrices stay
    }
}

}  // namespace
