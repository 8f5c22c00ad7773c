#pragma once
// What the VRCFaceTracking and VRChat outputs share: the smoothing filters, the post-blink
// hold, the blink ramps and their copy of the frustum data, all set by ApplyConfig.
#include <cstdint>
#include <functional>
#include <vector>

#include "eyetracking/geometry.h"
#include "eyetracking/publisher.h"
#include "eyetracking/runtime.h"

namespace eyetracking {

class HoldingOutput : public RuntimeOutput {
public:
    HoldingOutput() { ResetFilters(); }

    // The post-blink hold on this output's own counters.
    EyeTrackingData Aggregate(const std::vector<EyeTrackingData>& window) { return hold.Aggregate(window, blink_mode); }
    // Re-seeds the four filters with beta = smoothing_intensity.
    void ResetFilters() {
        left_x_filter = left_y_filter = right_x_filter = right_y_filter = SeededFilter(smoothing_intensity);
    }
    // ApplyConfig's settings step, after the output was (re)opened, whether that worked or not.
    void TakeSettings(const EyeTrackingConfig& config, const FrustumData& runtime_frustum) {
        smoothing_intensity = config.smoothing_intensity;
        smoothing_enabled = config.smoothing_enabled;
        blink_mode = config.blink_mode;
        if (blink_mode == 2) {
            hold.hold_counter = 0;
            blink.Reset();
        }
        ResetFilters();
        frustum = runtime_frustum;
    }

    float smoothing_intensity = 0.8f;
    bool smoothing_enabled = true;
    PostBlinkHold hold;
    float ramp_duration = 0.05f;  // seconds of a blink edge
    BlinkState blink;
    OneEuroFilter left_x_filter, left_y_filter, right_x_filter, right_y_filter;
    FrustumData frustum;
    std::int32_t blink_mode = 0;
    std::function<double()> now_ms = NowMs;  // the runtime's clock; tests drive their own
};

}  // namespace eyetracking
