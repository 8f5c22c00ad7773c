#pragma once
// The VRChat output: every published sample as two OSC 1.0 messages in UDP datagrams, the
// four eye angles in degrees and one eye-closed amount, to osc_ip:osc_port.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eyetracking/geometry.h"
#include "eyetracking/publisher.h"
#include "eyetracking/holding_output.h"
#include "platform/udp.h"

namespace eyetracking {

inline constexpr const char* kOscAnglesAddress = "/tracking/eye/LeftRightPitchYaw";
inline constexpr const char* kOscClosedAddress = "/tracking/eye/EyesClosedAmount";

// The byte image of one OSC message: address, type tags and big-endian f32 arguments, each
// part padded with NULs to a multiple of 4.
std::vector<std::uint8_t> OscDatagram(std::string_view address, const float* values, int count);
// The same bytes written into out; their number, or 0 when they do not fit in capacity.
std::size_t WriteOscDatagram(std::string_view address, const float* values, int count, std::uint8_t* out,
                             std::size_t capacity);

class VRChatPublisher : public HoldingOutput {
public:
    VRChatPublisher();

    // The VRChat step of ApplyConfig: a new socket and destination, then the settings.
    void Apply(const EyeTrackingConfig& config, const FrustumData& frustum) override;
    // Closes the socket.
    void Close() override;
    Publisher* publisher() override { return publisher_.get(); }

    void OnData(const EyeTrackingData& sample);

    platform::UdpSocket socket;
    platform::Ipv4Endpoint destination;
    bool has_destination = false;

private:
    std::unique_ptr<Publisher> publisher_;
};

struct OscMessage {
    std::string_view address;
    const float* values = nullptr;
    int count = 0;
};

// Builds each message's datagram and sends them, in order and together, to the publisher's
// destination; false without a socket or destination, or when a send reported an error.
bool SendOsc(VRChatPublisher& publisher, std::span<const OscMessage> messages);
bool SendOsc(VRChatPublisher& publisher, std::string_view address, const float* values, int count);

}  // namespace eyetracking
