#include "eyetracking/vrchat_publisher.h"

#include <algorithm>
#include <cstring>

#include "eyetracking/runtime_log.h"

namespace eyetracking {
namespace {

void PadToFour(std::vector<std::uint8_t>& buffer) {
    do buffer.push_back(0);
    while (buffer.size() % 4 != 0);
}

// Which part of the destination is wrong; empty when it is usable.
std::string DestinationError(const EyeTrackingConfig& config, platform::Ipv4Endpoint& endpoint) {
    if (!platform::ParseIpv4(config.osc_ip, endpoint.address)) return "Invalid OSC IP address.";
    // A port outside 1..65535 would otherwise wrap silently onto some other port.
    if (config.osc_port < 1 || config.osc_port > 65535) return "Invalid OSC port.";
    endpoint.port = static_cast<std::uint16_t>(config.osc_port);
    return {};
}

}  // namespace

std::vector<std::uint8_t> OscDatagram(const std::string& address, const float* values, int count) {
    std::vector<std::uint8_t> buffer(address.begin(), address.end());
    PadToFour(buffer);
    buffer.push_back(',');
    for (int i = 0; i < count; ++i) buffer.push_back('f');
    PadToFour(buffer);
    for (int i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return buffer;
}

bool SendOsc(VRChatPublisher& publisher, const std::string& address, const float* values, int count) {
    if (!publisher.socket.is_open() || !publisher.has_destination) return false;
    const std::vector<std::uint8_t> datagram = OscDatagram(address, values, count);
    return publisher.socket.SendTo(publisher.destination, datagram.data(), datagram.size());
}

VRChatPublisher::VRChatPublisher() {
    publisher_ = std::make_unique<Publisher>(
        40, 10, [this](const std::vector<EyeTrackingData>& window) { return Aggregate(window); },
        [this](const EyeTrackingData& sample) { OnData(sample); }, [] { return true; });
}

void VRChatPublisher::Apply(const EyeTrackingConfig& config, const FrustumData& runtime_frustum) {
    std::string failure;
    socket.Close();
    has_destination = false;
    if (!socket.Open()) {
        failure = "Failed to create UDP socket.";
    } else {
        // A destination the user got wrong sends nothing rather than keep an older one.
        platform::Ipv4Endpoint endpoint;
        failure = DestinationError(config, endpoint);
        if (failure.empty()) {
            destination = endpoint;
            has_destination = true;
        }
    }
    LogLine(failure.empty() ? std::string("ApplyConfig VRChat init OK.") : "ApplyConfig VRChat init failed: " + failure);
    TakeSettings(config, runtime_frustum);
}

void VRChatPublisher::Close() {
    socket.Close();
    has_destination = false;
}

void VRChatPublisher::OnData(const EyeTrackingData& s) {
    const double now = now_ms() / 1000.0;
    const bool any_closed = blink_mode != 2 && (s.left_closed || s.right_closed);
    const float value = std::clamp(
        1.0f - (std::clamp(s.left_openness, 0.0f, 1.0f) + std::clamp(s.right_openness, 0.0f, 1.0f)) * 0.5f, 0.0f, 1.0f);
    float amount = 0.0f;
    if (blink_mode == 2) blink.Reset();
    else amount = BlinkRamp(ramp_duration, any_closed, now, value, blink.both_ramp);

    float lx = s.left_x, ly = s.left_y;
    if (smoothing_enabled) {
        lx = left_x_filter.Filter(s.left_x, now);
        ly = left_y_filter.Filter(s.left_y, now);
    }
    float rx = lx, ry = ly;
    if (!(s.right_x == 0.0f && s.right_y == 0.0f)) {
        rx = s.right_x;
        ry = s.right_y;
        if (smoothing_enabled) {
            rx = right_x_filter.Filter(s.right_x, now);
            ry = right_y_filter.Filter(s.right_y, now);
        }
    }

    float angles[4] = {0, 0, 0, 0};
    if (frustum.loaded) {
        const VergencePairs blended = BlendVergence(lx, ly, rx, ry);
        const Angles left = frustum.PointToAngles(blended.a, blended.b, true);
        const Angles right = frustum.PointToAngles(blended.c, blended.d, false);
        angles[0] = -left.pitch;
        angles[1] = left.yaw;
        angles[2] = -right.pitch;
        angles[3] = right.yaw;
    }
    SendOsc(*this, kOscAnglesAddress, angles, 4);
    SendOsc(*this, kOscClosedAddress, &amount, 1);
}

}  // namespace eyetracking
