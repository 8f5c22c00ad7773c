#pragma once
// Numeric building blocks of the outputs: the user's per-eye projections ("frustum data")
// with the gaze-point-to-angles rule, the One Euro smoothing filter, the blink ramp and the
// vergence blend. No global state.
#include <array>
#include <filesystem>
#include <string>

class Json;

namespace eyetracking {

using Matrix4 = std::array<float, 16>;  // row-major

// The 4x4 inverse by cofactors; the zero matrix when |det| < 1e-8.
Matrix4 InvertMatrix4(const Matrix4& m);

struct Angles {
    float yaw = 0;    // degrees
    float pitch = 0;  // degrees
};

struct FrustumData {
    std::filesystem::path client_folder = "eyetracking/GazeClient/recorded_data";
    std::filesystem::path enroll_folder = "eyetracking/GazeEnroll/recorded_data";
    std::filesystem::path file_name = "frustum_data.json";
    Matrix4 left_projection{};
    Matrix4 right_projection{};
    Matrix4 left_inverse{};
    Matrix4 right_inverse{};
    bool loaded = false;

    // Reads the enrollment folder's file, else the older client's. A failure keeps the old
    // matrices but clears loaded, and says why in error.
    bool Load(std::string& error);
    // Arrays "X", "Y", "Z", "W" are the matrix's columns. ok is cleared when one of them is
    // not an array of at least four items (nothing is read past an array's end).
    static Matrix4 ParseProjection(const Json& object, bool* ok = nullptr);
    // A gaze point (0..1 of the eye image) to yaw and pitch; the caller has tested loaded.
    Angles PointToAngles(float x, float y, bool is_left) const;
};

// One filter per published coordinate. Times are seconds of NowMs() / 1000 and kept in f64:
// in f32 a clock that counts from process start loses the frame interval after a day or so.
struct OneEuroFilter {
    float min_cutoff = 1.0f;
    float beta = 0.8f;
    float d_cutoff = 1.0f;
    double prev_time = 0;
    float prev_value = 0;
    float prev_derivative = 0;
    bool first = true;

    float Filter(float x, double t);
};

// min_cutoff 1, the given beta, d_cutoff 1, first-sample state.
OneEuroFilter SeededFilter(float beta);

struct BlinkRampState {
    double start_time = 0;  // seconds; f64 for the same reason as the filter's times
    bool prev_closed = false;
    bool animating = false;
    bool opening = false;

    // Clears the flags; start_time stays.
    void Reset() { prev_closed = animating = opening = false; }
};

// The 0..1 eye-closed amount: a linear edge over duration when the eye closes or opens,
// between edges 1 for a closed eye and value (clamped) for an open one.
float BlinkRamp(float duration, bool closed, double now, float value, BlinkRampState& state);

struct VergencePairs {
    float a, b;  // left eye
    float c, d;  // right eye
};

// Pulls each eye's values towards the mean of the pair: halfway, or by 15 % only when the
// eyes converge (a > 0.1 and c < -0.1).
VergencePairs BlendVergence(float a, float b, float c, float d);

struct Direction {
    float x = 0, y = 0, z = 0;
};

// (sin yaw cos pitch, sin pitch, -cos yaw cos pitch); yaw 0, pitch 0 looks along -z.
Direction AnglesToDirection(float yaw_degrees, float pitch_degrees);

}  // namespace eyetracking
