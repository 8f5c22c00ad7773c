/*
 * One aggregate whose members all carry their values as default initializers, defined once as a
 * const global, so any subsystem reads the same numbers without calling anything first. Ranges
 * come with an inclusive clamp; the rest are plain values, tables and strings read as they stand.
 */
#pragma once
// The program's fixed tables and numbers, shared by several subsystems. Read-only.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Both bounds are inclusive. For example, BrightnessRange.Clamp(130) gives 100, Clamp(-25) gives
// -20 and Clamp(50) returns 50 unchanged.
struct IntRange {
    std::int32_t lower;
    std::int32_t upper;
    std::int32_t Clamp(std::int32_t v) const { return v < lower ? lower : (v > upper ? upper : v); }
};

struct Rgba {
    float r, g, b, a;
};

struct Size2 {
    float width, height;
};

struct AppConstantsTable {
    IntRange BrightnessRange{-20, 100};
    // Starts one above BrightnessRange's upper bound, so the two ranges meet without overlapping.
    IntRange OverdriveBrightnessRange{101, 150};
    IntRange FanSpeedRange{40, 100};
    IntRange IpdRange{48, 75};
    IntRange ProxOffsetRange{-500, 500};

    float ValueColumnX = 180.0f;
    float SliderPaddingY = 6.0f;

    std::vector<std::string> SetupHintApps{"VRChat.exe", "Resonite.exe", "FlightSimulator.exe"};

    // Components as stored; values above 1 are saturated by the renderer.
    std::array<Rgba, 37> Palette{{
        {1, 1, 1, 1},
        {0.9f, 0.9f, 0.9f, 1},
        {0.7f, 0.7f, 0.7f, 1},
        {0, 0, 0, 1},
        {0.08f, 0.08f, 0.08f, 1},
        {0.08f, 0.08f, 0.08f, 1},
        {0.14f, 0.14f, 0.14f, 1},
        {1, 1, 1, 1},
        {0.2f, 0.2f, 0.2f, 1},
        {0.45f, 0.45f, 0.45f, 1},
        {0.3f, 0.3f, 0.3f, 1},
        {0.8f, 0.8f, 0.8f, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.201f, 0.017f, 0.868f, 1},
        {1, 1, 1, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.501f, 0.317f, 1.78f, 1},
        {1, 1, 1, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.501f, 0.317f, 1.78f, 1},
        {0.601f, 0.417f, 1.88f, 1},
        {0.601f, 0.417f, 1.88f, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.201f, 0.017f, 0.868f, 1},
        {0.47f, 0.494f, 0.505f, 1},
        {0.2863f, 0.5137f, 0.9843f, 1},
        {0.239f, 0.129f, 0.6f, 1},
        {0.239f, 0.129f, 0.6f, 1},
        {0.37f, 0.394f, 0.405f, 1},
        {0.37f, 0.394f, 0.405f, 1},
        {0.401f, 0.217f, 1.68f, 1},
        {0.47f, 0.494f, 0.505f, 1},
        {0.7f, 0.7f, 0.7f, 1},
        {0.2f, 0.6f, 1, 1},
        {1, 0, 0, 1},
    }};

    std::int32_t CameraVerifyPollLimit = 4;
    std::int32_t ModelFilesPollSeconds = 15;
    // Counted in seconds, so 7200 is two hours.
    std::int32_t TrainingLimitSeconds = 7200;
    float DefaultSmoothingIntensity = 0.8f;
    float CheckboxFontScale = 1.5f;
    float ModelIconFontScale = 1.5f;
    float SmallFontScale = 0.85f;

    // Unlike the numeric members around them, these defaults are held as text;
    // DefaultQuadDebugGaze alone is an integer.
    std::string DefaultQuadHorizontalFocusSection = "0.6";
    std::string DefaultQuadVerticalFocusSection = "0.6";
    std::string DefaultQuadPeripheralMultiplier = "0.4";
    std::string DefaultQuadFocusMultiplier = "1";
    std::string DefaultQuadTransitionThickness = "0.3";
    std::int32_t DefaultQuadDebugGaze = 0;

    std::string PrivacyLink = "https://www.vantorell.com/privacy/eyetracking-enrollment";
    std::string QuadViewsSetupLink = "https://www.vantorell.com/support/quad-views-foveated#setup";
    std::string SupportLink = "mailto:support@vantorell.com";

    Size2 AlignGuideImageSize{380, 260};
    Size2 UpdateFixImageSize{490, 322};

    std::int32_t FanTestDuty = 70;
    // Keyed by fan generation. On the const global, operator[] is unavailable, so a lookup must
    // use find or at, and at throws for any generation other than 1 or 2.
    std::map<std::int32_t, std::int32_t> FanGenerationRpm{{1, 7600}, {2, 9400}};
};

// Defined in core/globals.cpp ahead of the state objects, so their constructors can already read
// it.
extern const AppConstantsTable AppConstants;
