/*
 * Sends gaze and blink to VRChat as OSC over UDP. WriteOscDatagram encodes one message into a
 * caller's buffer, and OscDatagram sizes a vector for it. SendOsc packs a frame's messages on the
 * stack, falls back to the heap for any that do not fit, and sends them in groups of four. Apply
 * reopens the socket and sets a destination only when the configured address and port are valid.
 * OnData smooths the points, blends them, converts them through the frustum, and sends two
 * messages, the angles and the closed amount.
 */
#include "eyetracking/vrchat_publisher.h"

#include <algorithm>
#include <cstring>

#include "eyetracking/runtime_log.h"

namespace eyetracking {
namespace {

// A part and its terminating NULs, a multiple of 4 bytes.
std::size_t Padded(std::size_t size) { return (size / 4 + 1) * 4; }

// Which part of the destination is wrong; empty when it is usable.
std::string DestinationError(const EyeTrackingConfig& config, platform::Ipv4Endpoint& endpoint) {
    // The address is parsed straight into endpoint; on an error Apply discards the partly filled
    // endpoint.
    if (!platform::ParseIpv4(config.osc_ip, endpoint.address)) return "Invalid OSC IP address.";
    // A port outside 1..65535 would otherwise wrap silently onto some other port.
    if (config.osc_port < 1 || config.osc_port > 65535) return "Invalid OSC port.";
    endpoint.port = static_cast<std::uint16_t>(config.osc_port);
    return {};
}

}  // namespace

std::size_t WriteOscDatagram(std::string_view address, const float* values, int count, std::uint8_t* out,
                             std::size_t capacity) {
    // A negative count is treated as no arguments.
    const std::size_t args = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t tags_at = Padded(address.size());
    const std::size_t values_at = tags_at + Padded(1 + args);
    // Example: address "/x" (2 bytes) pads to 4, so tags_at = 4; one float gives the tags ",f",
    // padded to 4, so values_at = 8 and size = 12.
    const std::size_t size = values_at + 4 * args;
    // Returns 0 and writes nothing when the message does not fit.
    if (size > capacity) return 0;
    // Zeroing everything before the values supplies both strings' terminating NULs and padding.
    std::memset(out, 0, values_at);
    std::memcpy(out, address.data(), address.size());
    out[tags_at] = ',';
    std::memset(out + tags_at + 1, 'f', args);
    for (std::size_t i = 0; i < args; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        // Each float goes out most significant byte first, the big-endian order OSC uses.
        for (int b = 0; b < 4; ++b) out[values_at + 4 * i + b] = static_cast<std::uint8_t>(bits >> (24 - 8 * b));
    }
    return size;
}

std::vector<std::uint8_t> OscDatagram(std::string_view address, const float* values, int count) {
    const std::size_t args = count > 0 ? static_cast<std::size_t>(count) : 0;
    // The buffer is sized with the same formula, so the write always fits.
    std::vector<std::uint8_t> buffer(Padded(address.size()) + Padded(1 + args) + 4 * args);
    WriteOscDatagram(address, values, count, buffer.data(), buffer.size());
    return buffer;
}

bool SendOsc(VRChatPublisher& publisher, std::span<const OscMessage> messages) {
    // Sends nothing when the socket is closed or the last Apply found no valid destination.
    if (!publisher.socket.is_open() || !publisher.has_destination) return false;
    // A frame's messages fit on the stack and leave with one call, without allocating.
    constexpr std::size_t kMessages = 4;
    std::uint8_t stack[512];
    std::size_t used = 0;
    platform::Datagram datagrams[kMessages];
    std::vector<std::uint8_t> larger[kMessages];
    bool all = true;
    for (std::size_t first = 0; first < messages.size(); first += kMessages) {
        const std::size_t n = std::min(messages.size() - first, kMessages);
        // The stack area is reused for each group, since the previous group has already been sent.
        used = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const OscMessage& m = messages[first + i];
            if (const std::size_t size = WriteOscDatagram(m.address, m.values, m.count, stack + used, sizeof stack - used)) {
                datagrams[i] = {stack + used, size};
                used += size;
            } else {
                // A message that no longer fits in the rest of the 512 bytes is built in its own
                // vector.
                larger[i] = OscDatagram(m.address, m.values, m.count);
                datagrams[i] = {larger[i].data(), larger[i].size()};
            }
        }
        // The send comes before && all, so each group is sent even after an earlier group fell
        // short.
        all = publisher.socket.SendEach(publisher.destination, datagrams, n) == n && all;
    }
    return all;
}

bool SendOsc(VRChatPublisher& publisher, std::string_view address, const float* values, int count) {
    const OscMessage message{address, values, count};
    return SendOsc(publisher, {&message, 1});
}

VRChatPublisher::VRChatPublisher() {
    publisher_ = std::make_unique<Publisher>(
        40, 10, [this](const std::vector<EyeTrackingData>& window) { return Aggregate(window); },
        [this](const EyeTrackingData& sample) { OnData(sample); }, [] { return true; });
}

void VRChatPublisher::Apply(const EyeTrackingConfig& config, const FrustumData& runtime_frustum) {
    std::string failure;
    // The old socket and destination are dropped first, so a failed Apply leaves no earlier
    // destination in use.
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
    // The settings are taken whether or not the socket and destination came up.
    TakeSettings(config, runtime_frustum);
}

void VRChatPublisher::Close() {
    socket.Close();
    has_destination = false;
}

void VRChatPublisher::OnData(const EyeTrackingData& s) {
    const double now = now_ms() / 1000.0;
    // Mode 2 turns blinks off: the ramp is reset and the amount stays 0.
    const bool any_closed = blink_mode != 2 && (s.left_closed || s.right_closed);
    // Mean closed amount: openness 0.2 and 0.6 give 1 − 0.4 = 0.6.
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
    // A right point of exactly (0, 0) is taken as missing: the right eye copies the left point,
    // and the right filters are not updated.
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
    // Without a loaded frustum, the angles are still sent, all zero.
    if (frustum.loaded) {
        const VergencePairs blended = BlendVergence(lx, ly, rx, ry);
        const Angles left = frustum.PointToAngles(blended.a, blended.b, true);
        const Angles right = frustum.PointToAngles(blended.c, blended.d, false);
        // Each eye is sent as negated pitch, then yaw.
        angles[0] = -left.pitch;
        angles[1] = left.yaw;
        angles[2] = -right.pitch;
        angles[3] = right.yaw;
    }
    const OscMessage messages[] = {{kOscAnglesAddress, angles, 4}, {kOscClosedAddress, &amount, 1}};
    // The send result is not checked; a frame that is not sent is simply dropped.
    SendOsc(*this, messages);
}

}  // namespace eyetracking
