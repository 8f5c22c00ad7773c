/*
 * Implements the shared output stage and the shared-memory output. Publisher keeps a bounded
 * history of samples under a mutex; once it holds min_history of them, it hands a copy to an
 * aggregate and the result to a sink. PostBlinkHold is one such aggregate. BuildRecord turns two
 * eyes' angles into a MemmapRecord, MemmapRecordWriter keeps that record in a named shared-memory
 * object, and MemmapPublisher joins the two for one raw sample per frame. Write has no effect
 * until Open has succeeded.
 */
#include "eyetracking/publisher.h"

#include <cmath>
#include <cstring>

#include "eyetracking/runtime_log.h"

namespace eyetracking {

Publisher::Publisher(int max_history, int min_history, Aggregate aggregate, Sink sink, IsEnabled is_enabled)
    : max_history_(max_history),
      min_history_(min_history),
      aggregate_(std::move(aggregate)),
      sink_(std::move(sink)),
      is_enabled_(std::move(is_enabled)) {
    // The capacity is one more than max_history because Push appends before it trims, so neither
    // vector reallocates in steady use.
    history_.reserve(static_cast<std::size_t>(max_history) + 1);
    window_.reserve(static_cast<std::size_t>(max_history) + 1);
}

void Publisher::Push(const EyeTrackingData& sample) {
    {
        std::lock_guard lock(history_mutex_);
        history_.push_back(sample);
        while (history_.size() > static_cast<std::size_t>(max_history_)) history_.erase(history_.begin());
    }
    // Process runs after the lock is released, because it takes the same mutex itself.
    Process();
}

void Publisher::Process() {
    // An empty is_enabled function counts as enabled.
    if (is_enabled_ && !is_enabled_()) return;
    {
        std::lock_guard lock(history_mutex_);
        // With min_history 3 and max_history 5, pushes grow the history to 3. Process then emits a
        // 3-sample window and trims it to 2, so while enabled each later push emits a window of 3.
        if (history_.size() < static_cast<std::size_t>(min_history_) || history_.empty()) return;
        // The window is the whole history, oldest first; the history loses its oldest sample.
        window_.assign(history_.begin(), history_.end());
        history_.erase(history_.begin());
    }
    // window_ is used after the lock is released. Without an aggregate, the result is the newest
    // sample.
    const EyeTrackingData result = aggregate_ ? aggregate_(window_) : NewestSample(window_);
    if (sink_) sink_(result);
}

void Publisher::Clear() {
    std::lock_guard lock(history_mutex_);
    history_.clear();
}

std::size_t Publisher::HistorySize() const {
    std::lock_guard lock(history_mutex_);
    return history_.size();
}

EyeTrackingData NewestSample(const std::vector<EyeTrackingData>& window) {
    return window.empty() ? EyeTrackingData{} : window.back();
}

EyeTrackingData PostBlinkHold::Aggregate(const std::vector<EyeTrackingData>& window, std::int32_t blink_mode) {
    EyeTrackingData newest = NewestSample(window);
    // Blink mode 2 turns the hold off and cancels any hold in progress.
    if (blink_mode == 2) {
        hold_counter = 0;
        return newest;
    }
    // When both eyes are open, each call spends one held frame. Once the counter reaches 0, the
    // new sample becomes the one to hold.
    if (!newest.left_closed && !newest.right_closed) {
        if (hold_counter > 0) {
            --hold_counter;
            return held_sample;
        }
        held_sample = newest;
        return newest;
    }
    // A closed eye rearms the full hold and passes the closed sample through. held_sample is left
    // as the last open sample before the blink, so with hold_frames 3 the three open frames after
    // the blink return it.
    hold_counter = hold_frames;
    return newest;
}

MemmapRecord BuildRecord(Angles left, Angles right, float aux_value, std::int64_t timestamp_ms) {
    MemmapRecord r{};
    const Direction l = AnglesToDirection(left.yaw, left.pitch);
    const Direction d = AnglesToDirection(right.yaw, right.pitch);
    // If the two directions are exactly opposite, the mean has length 0 and stays the zero vector.
    float c[3] = {(l.x + d.x) / 2.0f, (l.y + d.y) / 2.0f, (l.z + d.z) / 2.0f};
    const float length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (length > 0.0f)
        for (float& v : c) v /= length;
    r.left_direction[0] = l.x;
    r.left_direction[1] = l.y;
    r.left_direction[2] = l.z;
    r.right_direction[0] = d.x;
    r.right_direction[1] = d.y;
    r.right_direction[2] = d.z;
    std::memcpy(r.combined_direction, c, sizeof c);
    r.aux_value = aux_value;
    r.timestamp_ms = timestamp_ms;
    r.valid = 1;
    return r;
}

MemmapRecordWriter::OpenResult MemmapRecordWriter::Open(const std::string& name, Sharing sharing, int* error_number) {
    // Any record that is already open is zeroed and released first.
    Close();
    const bool per_user = sharing == Sharing::PerUser;
    bool foreign = false;
    if (!memory_.CreateMapping(name, kMemmapSize, per_user ? 0600 : 0666,
                               per_user ? platform::SharedMemory::Owner::ThisUser : platform::SharedMemory::Owner::AnyUser,
                               error_number, &foreign)) {
        if (foreign) LogLine("Shared memory " + name + " belongs to another user: not written.");
        return OpenResult::CannotCreate;
    }
    name_ = name;
    trouble_reported_ = false;
    writes_since_check_ = 0;
    // Zeroing right after creation means readers see valid 0 until the first real record arrives.
    const MemmapRecord zero{};
    if (memory_.Write(&zero, error_number) == platform::SharedMemory::WriteResult::Failed) {
        memory_.CloseMapping();
        return OpenResult::CannotMap;
    }
    return OpenResult::Ok;
}

void MemmapRecordWriter::Close() {
    if (memory_.has_mapping()) {
        const MemmapRecord zero{};
        memory_.Write(&zero);
    }
    memory_.CloseMapping();
}

// Between full checks, a record whose reserved word is 0 takes the short write, and the counter
// only advances for such records. With kCheckPeriod 32, writes 1 to 31 are short and the 32nd is
// full, as is any write whose short write fails.
void MemmapRecordWriter::Write(const MemmapRecord& record) {
    if (!memory_.has_mapping()) return;
    int error = 0;
    if (record.reserved == 0 && ++writes_since_check_ < kCheckPeriod &&
        memory_.WriteFront(&record, offsetof(MemmapRecord, reserved), &error))
        return;
    writes_since_check_ = 0;
    const auto result = memory_.Write(&record, &error);
    // Only the first trouble after each Open is logged, because Open clears trouble_reported_.
    if (result == platform::SharedMemory::WriteResult::Written || trouble_reported_) return;
    trouble_reported_ = true;
    if (result == platform::SharedMemory::WriteResult::Changed)
        LogLine("Shared memory " + name_ + " was shrunk or replaced by another process.");
    else
        LogLine("Shared memory " + name_ + " could not be written (err=" + std::to_string(error) + ").");
}

void MemmapPublisher::Process(const EyeTrackingData& sample, const FrustumData& frustum) {
    if (!writer.mapped() || !frustum.loaded) return;
    float rx = sample.right_x, ry = sample.right_y;
    // A right point of exactly (0, 0) is replaced by the left point, so both eyes take the left
    // gaze.
    if (rx == 0.0f && ry == 0.0f) {
        rx = sample.left_x;
        ry = sample.left_y;
    }
    // PointToAngles gets true for the left eye and false for the right. The closed words then
    // overwrite the zeros that BuildRecord left.
    MemmapRecord r = BuildRecord(frustum.PointToAngles(sample.left_x, sample.left_y, true),
                                 frustum.PointToAngles(rx, ry, false), sample.aux_value, sample.timestamp_ms);
    r.left_closed = sample.left_closed ? 1u : 0u;
    r.right_closed = sample.right_closed ? 1u : 0u;
    writer.Write(r);
}

}  // namespace eyetracking
