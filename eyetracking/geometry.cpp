/*
 * Turns a gaze point into yaw and pitch, and shapes the published values over time. Load reads
 * each eye's projection from JSON through ParseProjection and keeps its inverse from
 * InvertMatrix4. PointToAngles carries a point back through that inverse to a direction.
 * OneEuroFilter smooths one coordinate, BlinkRamp turns a closed flag into a timed 0..1 amount,
 * BlendVergence pulls the two eyes together and AnglesToDirection makes a unit vector. State lives
 * only in the objects callers pass in.
 */
#include "eyetracking/geometry.h"

#include <algorithm>
#include <cmath>

#include "core/json.h"
#include "platform/files.h"

namespace eyetracking {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;
// Degrees, subtracted from the left eye's yaw and added to the right eye's in PointToAngles.
constexpr float kEyeYawOffset = 3.085f;

}  // namespace

Matrix4 InvertMatrix4(const Matrix4& m) {
    Matrix4 inv;
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // The matrix's first row times the adjugate's first column gives the determinant without a
    // second expansion.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // A zero inverse makes PointToAngles see w = 0 and return zero angles.
    if (std::fabs(det) < 1e-8f) return Matrix4{};
    const float scale = 1.0f / det;
    for (float& v : inv) v *= scale;
    return inv;
}

// ok is only ever cleared here, never set, so a caller that starts it true learns whether every
// column of every call was whole.
Matrix4 FrustumData::ParseProjection(const Json& object, bool* ok) {
    Matrix4 m{};
    const char* columns[4] = {"X", "Y", "Z", "W"};
    for (int col = 0; col < 4; ++col) {
        const Json& items = object[columns[col]];
        if (!items.is_array() || items.array_items().size() < 4) {
            // Only whole columns are read; a short one leaves zeros and fails the load.
            if (ok) *ok = false;
            continue;
        }
        for (int row = 0; row < 4; ++row) {
            const Json& item = items[static_cast<std::size_t>(row)];
            // Column-major JSON goes into row-major storage: "X": [a, b, c, d] fills m[0], m[4],
            // m[8] and m[12]. A non-number item becomes 0 without clearing ok, and items past the
            // fourth are ignored.
            m[static_cast<std::size_t>(row * 4 + col)] =
                static_cast<float>(item.is_number() ? item.number_value() : 0.0);
        }
    }
    return m;
}

bool FrustumData::Load(std::string& error) {
    std::filesystem::path path = enroll_folder / file_name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) path = client_folder / file_name;
    // Cleared before any read, so each failing return below leaves loaded false.
    loaded = false;
    std::string text;
    const platform::ReadFileResult read = platform::ReadWholeFile(path, text);
    if (read == platform::ReadFileResult::kNotFound || read == platform::ReadFileResult::kCannotOpen) {
        error = "Frustum data file not found.";
        return false;
    }
    std::string parse_error;
    const Json root = Json::parse(text, parse_error);
    if (!parse_error.empty()) {
        error = "Failed to parse frustum JSON.";
        return false;
    }
    const Json& left = root["LeftProjection"];
    const Json& right = root["RightProjection"];
    if (!left.is_object() || !right.is_object()) {
        error = "Invalid frustum JSON layout.";
        return false;
    }
    // One flag serves both eyes, so a short column in either one fails the load.
    bool complete = true;
    const Matrix4 left_m = ParseProjection(left, &complete);
    const Matrix4 right_m = ParseProjection(right, &complete);
    if (!complete) {
        error = "Invalid frustum JSON layout.";
        return false;
    }
    // The old matrices are kept until both new ones are whole.
    left_projection = left_m;
    right_projection = right_m;
    left_inverse = InvertMatrix4(left_projection);
    right_inverse = InvertMatrix4(right_projection);
    loaded = true;
    return true;
}

Angles FrustumData::PointToAngles(float x, float y, bool is_left) const {
    // x and y are mapped from 0..1 to -1..1, and z and w of 1 make a point to carry back through
    // the inverse.
    const float v[4] = {2.0f * x - 1.0f, 2.0f * y - 1.0f, 1.0f, 1.0f};
    const Matrix4& m = is_left ? left_inverse : right_inverse;
    float r[4];
    for (int row = 0; row < 4; ++row) {
        r[row] = m[static_cast<std::size_t>(row * 4)] * v[0] + m[static_cast<std::size_t>(row * 4 + 1)] * v[1] +
                 m[static_cast<std::size_t>(row * 4 + 2)] * v[2] + m[static_cast<std::size_t>(row * 4 + 3)] * v[3];
    }
    const float w = r[3];
    // A w near zero, as from a zero inverse, gives yaw 0 and pitch 0.
    if (std::fabs(w) < 0.0001f) return {};
    float X = r[0] / w, Y = r[1] / w, Z = r[2] / w;
    const float length = std::sqrt(X * X + Y * Y + Z * Z);
    if (length > 0.0f) {
        X /= length;
        Y /= length;
        Z /= length;
    }
    Angles a;
    // atan2(X, -Z) gives a direction along -Z a yaw of 0 and one along +X a yaw of 90, before the
    // offset. Pitch is Y's angle above the horizontal length.
    a.yaw = std::atan2(X, -Z) * 180.0f / kPi + (is_left ? -kEyeYawOffset : kEyeYawOffset);
    a.pitch = std::atan2(Y, std::sqrt(X * X + Z * Z)) * 180.0f / kPi;
    return a;
}

float OneEuroFilter::Filter(float x, double t) {
    // A non-finite sample would stay in the state for good: it is passed over.
    if (!std::isfinite(x)) return first ? x : prev_value;
    // A non-finite first sample leaves first set, so the next finite sample seeds the state.
    if (first) {
        prev_value = x;
        prev_derivative = 0;
        first = false;
        prev_time = t;
        return x;
    }
    if (prev_time >= t) return prev_value;  // a repeated or older time stamp
    const double dt = t - prev_time;
    const float dt32 = static_cast<float>(dt);
    auto alpha = [dt32](float cutoff) { return 1.0f / (1.0f + (1.0f / (kTwoPi * cutoff)) / dt32); };
    const float raw = static_cast<float>((static_cast<double>(x) - static_cast<double>(prev_value)) / dt);
    const float a_d = alpha(d_cutoff);
    prev_derivative = a_d * raw + (1.0f - a_d) * prev_derivative;
    const float cutoff = min_cutoff + beta * std::fabs(prev_derivative);
    const float a = alpha(cutoff);
    const float result = a * x + (1.0f - a) * prev_value;
    prev_value = result;
    prev_time = t;
    return result;
}

OneEuroFilter SeededFilter(float beta) {
    OneEuroFilter f;
    f.beta = beta;
    return f;
}

// Edges come from comparing closed with the previous call's value. With duration 0.05, a close at
// t = 1.00 gives 0.4 at 1.02 and 1 from 1.05 on, and an open at 2.00 gives 0.8 at 2.01. An edge
// during a ramp restarts it from 0 or 1.
float BlinkRamp(float duration, bool closed, double now, float value, BlinkRampState& s) {
    if (!s.prev_closed && closed) {
        s.start_time = now;
        s.animating = true;
        s.opening = false;
    } else if (s.prev_closed && !closed) {
        s.start_time = now;
        s.animating = true;
        s.opening = true;
    }
    float amount;
    if (s.animating) {
        const float p = std::min(1.0f, static_cast<float>(now - s.start_time) / duration);
        amount = s.opening ? 1.0f - p : p;
        if (p >= 1.0f) s.animating = false;
    } else {
        amount = closed ? 1.0f : value;
    }
    s.prev_closed = closed;
    return std::clamp(amount, 0.0f, 1.0f);
}

VergencePairs BlendVergence(float a, float b, float c, float d) {
    const float ma = (a + c) * 0.5f;
    const float mb = (b + d) * 0.5f;
    // In the converging case, a = 0.3 and c = -0.2 give a mean of 0.05 and f = 0.15, so a becomes
    // 0.2625 and c becomes -0.1625. b and d use the same f.
    const float f = (a > 0.1f && c < -0.1f) ? 0.15f : 0.5f;
    auto pull = [f](float v, float m) { return (1.0f - f) * (v - m) + m; };
    return {pull(a, ma), pull(b, mb), pull(c, ma), pull(d, mb)};
}

// Yaw 90 and pitch 0 give (1, 0, about 0); pitch 90 gives (0, 1, about 0).
Direction AnglesToDirection(float yaw_degrees, float pitch_degrees) {
    const float y = yaw_degrees * kPi / 180.0f;
    const float p = pitch_degrees * kPi / 180.0f;
    return {std::sin(y) * std::cos(p), std::sin(p), -std::cos(y) * std::cos(p)};
}

}  // namespace eyetracking
