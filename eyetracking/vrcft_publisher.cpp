/*
 * Feeds VRCFaceTracking through two shared-memory records, a per-user one that is required and a
 * global one that is optional. Init opens them and sets active; the Publisher calls OnData only
 * while active and the per-user record is mapped. OnData turns eye openness into closed amounts
 * through the blink ramps, smooths the gaze, maps both points to angles through the frustum,
 * blends the angles, and writes one record to both mappings. Close clears active, the publisher
 * and the blink state before releasing the records.
 */
#include "eyetracking/vrcft_publisher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "eyetracking/runtime_log.h"

namespace eyetracking {
namespace {

// The record carries the closed amounts as f32 in the words the shared-memory output uses for 0/1.
std::uint32_t FloatBits(float v) {
    std::uint32_t bits;
    // memcpy reads the float's bits without breaking aliasing rules.
    std::memcpy(&bits, &v, 4);
    return bits;
}

}  // namespace

VRCFTPublisher::VRCFTPublisher() {
    publisher_ = std::make_unique<Publisher>(
        40, 10, [this](const std::vector<EyeTrackingData>& window) { return Aggregate(window); },
        [this](const EyeTrackingData& sample) { OnData(sample); }, [this] { return active && local.mapped(); });
}

bool VRCFTPublisher::Init(std::string& error) {
    // Closing first makes each Init start from fresh records and blink state.
    Close();
    LogLine("VRCFT init: struct_size=" + std::to_string(kMemmapSize));
    switch (local.Open(local_name, MemmapRecordWriter::Sharing::PerUser)) {
        case MemmapRecordWriter::OpenResult::Ok: break;
        // Only failures of the per-user record make Init fail.
        case MemmapRecordWriter::OpenResult::CannotCreate: error = "Failed to create VRCFT memmap."; return false;
        case MemmapRecordWriter::OpenResult::CannotMap: error = "Failed to map VRCFT view."; return false;
    }
    // Every user may open the global record (another user's VRCFaceTracking).
    int error_number = 0;
    switch (global.Open(global_name, MemmapRecordWriter::Sharing::AllUsers, &error_number)) {
        case MemmapRecordWriter::OpenResult::Ok: LogLine("VRCFT global memmap active."); break;
        case MemmapRecordWriter::OpenResult::CannotCreate:
            LogLine("VRCFT global memmap not created (err=" + std::to_string(error_number) + ").");
            break;
        // A global record that cannot be mapped is passed over without a log line; Init still
        // succeeds.
        case MemmapRecordWriter::OpenResult::CannotMap: break;
    }
    // Set only once the per-user record is open.
    active = true;
    return true;
}

void VRCFTPublisher::Close() {
    active = false;
    publisher_->Clear();
    blink.Reset();
    local.Close();
    global.Close();
}

void VRCFTPublisher::Apply(const EyeTrackingConfig& config, const FrustumData& runtime_frustum) {
    std::string error;
    if (Init(error)) LogLine("ApplyConfig VRCFT init OK.");
    else LogLine("ApplyConfig VRCFT init failed: " + error);
    // The settings are taken even when Init failed.
    TakeSettings(config, runtime_frustum);
}

void VRCFTPublisher::OnData(const EyeTrackingData& s) {
    // Checked here too, since OnData is public and may be called outside the Publisher.
    if (!active || !local.mapped()) return;
    if (!frustum.loaded) {
        // At most five skip lines per object; nothing here resets the count.
        if (skip_log_count < 5) {
            LogLine("VRCFT skipped: frustum not loaded.");
            ++skip_log_count;
        }
        return;
    }
    const double now = now_ms() / 1000.0;
    // Closed amount = 1 − clamped openness: openness 0.3 gives 0.7, and 1.4 clamps to give 0.
    const float cl = 1.0f - std::clamp(s.left_openness, 0.0f, 1.0f);
    const float cr = 1.0f - std::clamp(s.right_openness, 0.0f, 1.0f);

    float al = 0.0f, ar = 0.0f;
    // Mode 0 drives both eyes from one ramp on the mean closed amount; mode 1 gives each eye its
    // own ramp; any other mode resets the ramps and leaves both amounts at 0.
    if (blink_mode == 0) {
        al = ar = BlinkRamp(ramp_duration, s.left_closed || s.right_closed, now, (cl + cr) * 0.5f, blink.both_ramp);
    } else if (blink_mode == 1) {
        al = BlinkRamp(ramp_duration, s.left_closed, now, cl, blink.left_ramp);
        ar = BlinkRamp(ramp_duration, s.right_closed, now, cr, blink.right_ramp);
        const bool left_reopening = blink.left_ramp.animating && blink.left_ramp.opening;
        const bool right_reopening = blink.right_ramp.animating && blink.right_ramp.opening;
        // While one eye reopens, the other eye's amount, if above 0.0001, follows it; when both
        // reopen, both take the smaller amount, so the eyes open together.
        if (left_reopening && right_reopening) {
            al = ar = std::min(al, ar);
        } else if (left_reopening) {
            if (ar > 0.0001f) ar = al;
        } else if (right_reopening) {
            if (al > 0.0001f) al = ar;
        }
        // A one-eyed closure overrides the ramps: the closed eye reads 1 and the other 0.
        if (s.left_closed && !s.right_closed) {
            al = 1.0f;
            ar = 0.0f;
        } else if (s.right_closed && !s.left_closed) {
            ar = 1.0f;
            al = 0.0f;
        }
    } else {
        blink.Reset();
    }
    const bool blink_active = (blink_mode == 0 || blink_mode == 1) &&
                              (s.left_closed || s.right_closed || blink.both_ramp.animating ||
                               blink.left_ramp.animating || blink.right_ramp.animating);

    // The filters run on every sample so they stay current through a blink.
    const float fx[4] = {left_x_filter.Filter(s.left_x, now), left_y_filter.Filter(s.left_y, now),
                         right_x_filter.Filter(s.right_x, now), right_y_filter.Filter(s.right_y, now)};
    // During a blink the raw gaze is sent even with smoothing on, though the filters above have
    // already been updated.
    const bool filtered = smoothing_enabled && !blink_active;
    float lx = filtered ? fx[0] : s.left_x, ly = filtered ? fx[1] : s.left_y;
    float rx = filtered ? fx[2] : s.right_x, ry = filtered ? fx[3] : s.right_y;
    // A right point of exactly (0, 0) is taken as missing; the left eye's point, filtered or not,
    // stands in for both.
    if (s.right_x == 0.0f && s.right_y == 0.0f) {
        rx = lx;
        ry = ly;
    }

    const Angles left = frustum.PointToAngles(lx, ly, true);
    const Angles right = frustum.PointToAngles(rx, ry, false);
    // Here the angles are blended; the VRChat output blends the points before converting them.
    const VergencePairs blended = BlendVergence(left.yaw, left.pitch, right.yaw, right.pitch);
    MemmapRecord record = BuildRecord({blended.a, blended.b}, {blended.c, blended.d}, s.aux_value, s.timestamp_ms);
    // The closed words are overwritten with the bit patterns of the ramp amounts.
    record.left_closed = FloatBits(al);
    record.right_closed = FloatBits(ar);
    local.Write(record);
    global.Write(record);

    const double now_ms_value = now_ms();
    // At most one line per 10 s; because last_write_log_ms starts at 0, the first line appears
    // only once NowMs passes 10000.
    if (now_ms_value - static_cast<double>(last_write_log_ms) > 10000) {
        last_write_log_ms = static_cast<std::uint64_t>(now_ms_value);
        // Written from the runtime's pass: built without the heap.
        char line[64];
        const int n =
            std::snprintf(line, sizeof line, "VRCFT wrote sample ts=%lld", static_cast<long long>(s.timestamp_ms));
        // The text, 22 characters plus at most 20 digits, always fits the 64 bytes, so n is its
        // exact length.
        LogLine(std::string_view(line, static_cast<std::size_t>(n)));
    }
}

}  // namespace eyetracking
