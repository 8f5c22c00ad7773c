#pragma once
// The VRCFaceTracking output: every published sample, smoothed, with animated blinks and
// the eyes pulled together, into the 64-byte record "VRCFTMemmapData" (per user) and, when
// it could be made, the record every user may open, "Global.VRCFTMemmapData".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eyetracking/geometry.h"
#include "eyetracking/publisher.h"
#include "eyetracking/holding_output.h"

namespace eyetracking {

inline constexpr const char* kVrcftMemmapName = "VRCFTMemmapData";
inline constexpr const char* kVrcftGlobalMemmapName = "Global.VRCFTMemmapData";

class VRCFTPublisher : public HoldingOutput {
public:
    VRCFTPublisher();

    // The VRCFT step of ApplyConfig: Init, its log line, then the settings.
    void Apply(const EyeTrackingConfig& config, const FrustumData& frustum) override;
    void Close() override;
    Publisher* publisher() override { return publisher_.get(); }

    // Opens both records (the global one is optional); false with the reason in error when
    // the per-user record cannot be made.
    bool Init(std::string& error);
    void OnData(const EyeTrackingData& sample);

    std::string local_name = kVrcftMemmapName;
    std::string global_name = kVrcftGlobalMemmapName;
    MemmapRecordWriter local;
    MemmapRecordWriter global;
    bool active = false;
    std::uint64_t last_write_log_ms = 0;
    std::int32_t skip_log_count = 0;

private:
    std::unique_ptr<Publisher> publisher_;
};

}  // namespace eyetracking
