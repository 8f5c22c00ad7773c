#pragma once
// The per-frame gaze sample, the output stage that the VRCFaceTracking, VRChat and viewer
// outputs share, the post-blink hold, and the 64-byte shared-memory record with the
// "EyeTrackingMemmapData" output.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "eyetracking/geometry.h"
#include "platform/shared_memory.h"

namespace eyetracking {

// One frame's sample; the defaults are the empty-window sample. A copy shares the images' pixels.
struct EyeTrackingData {
    float left_x = 0.5f;
    float left_y = 0.5f;
    float right_x = 0.5f;
    float right_y = 0.5f;
    float left_openness = 1.0f;
    float right_openness = 1.0f;
    float aux_value = 0.8f;
    float left_flag_prob = 0.0f;
    float right_flag_prob = 0.0f;
    bool left_closed = false;
    bool right_closed = false;
    std::int64_t timestamp_ms = 0;
    cv::Mat left_image;
    cv::Mat right_image;
};

class Publisher {
public:
    using Aggregate = std::function<EyeTrackingData(const std::vector<EyeTrackingData>&)>;
    using Sink = std::function<void(const EyeTrackingData&)>;
    using IsEnabled = std::function<bool()>;

    Publisher(int max_history, int min_history, Aggregate aggregate, Sink sink, IsEnabled is_enabled);

    // Appends the sample (dropping the oldest beyond max_history), then Process.
    void Push(const EyeTrackingData& sample);
    // From min_history samples on: hands the whole history, oldest first, to aggregate and
    // the result to sink, and shortens the history by its oldest sample.
    void Process();
    // Empties the history (an output that closes).
    void Clear();
    std::size_t HistorySize() const;

private:
    std::vector<EyeTrackingData> history_;
    mutable std::mutex history_mutex_;
    int max_history_;
    int min_history_;
    Aggregate aggregate_;
    Sink sink_;
    IsEnabled is_enabled_;
    std::vector<EyeTrackingData> window_;  // reused between calls
};

// The newest sample of a window, or the empty-window sample.
EyeTrackingData NewestSample(const std::vector<EyeTrackingData>& window);

// After the eyes reopen, the output repeats the last sample taken before the blink for
// hold_frames frames (time stamp included), so a blink does not jerk the gaze.
struct PostBlinkHold {
    std::int32_t hold_frames = 3;
    std::int32_t hold_counter = 0;
    EyeTrackingData held_sample;

    EyeTrackingData Aggregate(const std::vector<EyeTrackingData>& window, std::int32_t blink_mode);
};

// The blink ramps of an output: one that drives both eyes, and one per eye for winks.
struct BlinkState {
    BlinkRampState both_ramp;
    BlinkRampState left_ramp;
    BlinkRampState right_ramp;

    // Clears every flag; the start times stay.
    void Reset() {
        both_ramp.Reset();
        left_ramp.Reset();
        right_ramp.Reset();
    }
};

// The record of "EyeTrackingMemmapData" and "VRCFTMemmapData": 64 bytes, little-endian, no gaps.
struct MemmapRecord {
    float left_direction[3];
    float right_direction[3];
    float combined_direction[3];
    float aux_value;
    std::int64_t timestamp_ms;
    std::uint32_t valid;
    std::uint32_t left_closed;   // u32 0/1 here; the VRCFaceTracking record stores an f32 amount
    std::uint32_t right_closed;
    std::uint32_t reserved;
};
static_assert(sizeof(MemmapRecord) == 64);
static_assert(std::is_trivially_copyable_v<MemmapRecord>);
static_assert(offsetof(MemmapRecord, left_direction) == 0);
static_assert(offsetof(MemmapRecord, right_direction) == 12);
static_assert(offsetof(MemmapRecord, combined_direction) == 24);
static_assert(offsetof(MemmapRecord, aux_value) == 36);
static_assert(offsetof(MemmapRecord, timestamp_ms) == 40);
static_assert(offsetof(MemmapRecord, valid) == 48);
static_assert(offsetof(MemmapRecord, left_closed) == 52);
static_assert(offsetof(MemmapRecord, right_closed) == 56);
static_assert(offsetof(MemmapRecord, reserved) == 60);

inline constexpr std::size_t kMemmapSize = sizeof(MemmapRecord);
inline constexpr const char* kEyeTrackingMemmapName = "EyeTrackingMemmapData";

// Both directions from the angles, their normalised mean, aux_value, timestamp_ms, valid 1,
// closed words 0, reserved 0.
MemmapRecord BuildRecord(Angles left, Angles right, float aux_value, std::int64_t timestamp_ms);

// A 64-byte shared-memory record that is zeroed right after it is opened and right before it
// is closed, so a reader sees valid 0 whenever no writer is attached. A per-user record never
// adopts an object of another user; the record every user may open can be shrunk or replaced
// by any local process, which the writer survives and reports once in the runtime log.
//
// The record is written through its descriptor, never a mapping, so a shrink can never fault
// this process. Looking at the object costs a call of its own, so a write looks only every
// kCheckPeriod writes and after a write failed; between looks it writes the bytes before the
// reserved word (always 0), which leaves a shrunk object short for the next look to see, and
// a replaced one keeps its name's link count at 0 until then.
class MemmapRecordWriter {
public:
    // About half a second of frames at camera rate.
    static constexpr int kCheckPeriod = 32;

    enum class Sharing { PerUser, AllUsers };  // mode 0600, or 0666 for every user
    // The failure texts are the caller's; error_number receives errno.
    enum class OpenResult { Ok, CannotCreate, CannotMap };
    OpenResult Open(const std::string& name, Sharing sharing, int* error_number = nullptr);
    void Close();
    // Whether records can be written (the record is open).
    bool mapped() const { return memory_.has_mapping(); }
    void Write(const MemmapRecord& record);

private:
    platform::SharedMemory memory_;
    std::string name_;
    bool trouble_reported_ = false;
    int writes_since_check_ = 0;
};

class MemmapPublisher {
public:
    std::string name = kEyeTrackingMemmapName;
    MemmapRecordWriter writer;

    // The raw sample as angles (no filter, hold or blend); nothing without a view or a
    // loaded frustum.
    void Process(const EyeTrackingData& sample, const FrustumData& frustum);
};

}  // namespace eyetracking
