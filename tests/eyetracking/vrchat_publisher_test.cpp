/*
 * Checks the VRChat publisher's OSC output byte for byte. Helpers build the expected datagrams by
 * hand from a NUL-padded address, a padded type tag and big-endian floats, and a UDP receiver on a
 * local port stands in for the game. The fixture points the publisher at that receiver and gives
 * it a hand-moved clock. Each published sample arrives as two datagrams, angles then closed
 * amount, which are read back in pairs. Further cases call OscDatagram, WriteOscDatagram and
 * SendOsc directly, try refused destinations, and use a real OSC tool as the peer when one is
 * installed.
 */
#include "eyetracking/vrchat_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "platform/process.h"
#include "tests/eyetracking/test_helpers.h"
#include "tests/support/udp_receiver.h"
#include "tests/support/wait.h"

namespace {

using namespace eyetracking;
using Bytes = std::vector<std::uint8_t>;

// OSC floats travel most significant byte first: the float's bits are copied into an integer and
// shifted out, so -5.0f (bits 0xC0A00000) gives C0 A0 00 00 whatever the host's byte order.
Bytes BigEndian(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// resize pads the text with NULs to the fixed width, or cuts it; the expected datagrams rely on
// the addresses fitting in 32 bytes, which the 56- and 40-byte sizes checked in LayoutIsByteExact
// bear out.
Bytes Text(const std::string& s, std::size_t padded) {
    Bytes b(s.begin(), s.end());
    b.resize(padded, 0);
    return b;
}

// 32 bytes of address, the 8-byte tag ",ffff" with its NULs, and four floats: 32 + 8 + 16 = 56
// bytes.
Bytes AnglesDatagram(float a, float b, float c, float d) {
    return Concat({Text(kOscAnglesAddress, 32), Text(",ffff", 8), BigEndian(a), BigEndian(b), BigEndian(c),
                   BigEndian(d)});
}

// 32 bytes of address, ",f" padded to 4, and one float: 40 bytes, with the amount at bytes 36 to
// 39.
Bytes AmountDatagram(float amount) { return Concat({Text(kOscClosedAddress, 32), Text(",f", 4), BigEndian(amount)}); }

// A frustum whose inverses look straight through the eye image: a point maps to the
// direction (2x-1, 2y-1, -1).
FrustumData ThroughFrustum() {
    FrustumData f;
    f.left_inverse = f.right_inverse = Matrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    f.loaded = true;
    return f;
}

EyeTrackingData Sample(float lx, float ly, float rx, float ry, bool left_closed = false, bool right_closed = false) {
    EyeTrackingData s;
    s.left_x = lx;
    s.left_y = ly;
    s.right_x = rx;
    s.right_y = ry;
    s.left_closed = left_closed;
    s.right_closed = right_closed;
    return s;
}

class VRChatPublisherTest : public ::testing::Test {
protected:
    VRChatPublisherTest() {
        config.osc_ip = "127.0.0.1";
        // The receiver binds a port of its own, and the config sends there; with smoothing off,
        // each sample's own point is sent.
        config.osc_port = peer.port();
        config.smoothing_enabled = false;
        // Time reaches the publisher only through now_ms, so blink ramps follow clock_ms.
        publisher.now_ms = [this] { return clock_ms; };
    }
    // The angle message, then the amount message, of one published sample.
    std::pair<Bytes, Bytes> NextPair() {
        // value_or leaves an empty message in place of one that never came, so a missing datagram
        // fails the comparison instead of throwing.
        auto first = peer.Receive();
        auto second = peer.Receive();
        return {first.value_or(Bytes{}), second.value_or(Bytes{})};
    }
    float AmountOf(const Bytes& datagram) {
        std::uint32_t bits = 0;
        // Assembles bytes 36 to 39 big-endian into the float's bits; a shorter datagram
        // contributes fewer bytes, and an empty one leaves the bits at 0, which reads as 0.0f.
        for (std::size_t i = 36; i < 40 && i < datagram.size(); ++i) bits = bits << 8 | datagram[i];
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }

    ettest::WorkDir work;
    testsupport::UdpReceiver peer;
    EyeTrackingConfig config;
    VRChatPublisher publisher;
    double clock_ms = 100000;
};

TEST(OscDatagramTest, LayoutIsByteExact) {
    const float angles[4] = {-5, 10, -5, -10};
    const Bytes a = OscDatagram(kOscAnglesAddress, angles, 4);
    // 56 = 32 + 8 + 16, as in AnglesDatagram.
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(Bytes(a.begin() + 32, a.begin() + 40), (Bytes{',', 'f', 'f', 'f', 'f', 0, 0, 0}));
    EXPECT_EQ(Bytes(a.begin() + 40, a.begin() + 44), (Bytes{0xC0, 0xA0, 0x00, 0x00}));
    EXPECT_EQ(a, AnglesDatagram(-5, 10, -5, -10));
    const float one = 1.0f;
    const Bytes b = OscDatagram(kOscClosedAddress, &one, 1);
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(b, AmountDatagram(1.0f));
    // An address that is already a multiple of 4 still gets its NUL (and so four of them).
    EXPECT_EQ(OscDatagram("/abc", nullptr, 0), (Bytes{'/', 'a', 'b', 'c', 0, 0, 0, 0, ',', 0, 0, 0}));

    // Written in place, into whatever the buffer held: the same bytes when they fit, nothing when not.
    std::uint8_t buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The 0xEE fill shows that every byte of the 56 is written in place; WriteOscDatagram returns
    // the count written, and returns 0 when the room is one byte short.
    ASSERT_EQ(WriteOscDatagram(kOscAnglesAddress, angles, 4, buffer, 56), 56u);
    EXPECT_EQ(Bytes(buffer, buffer + 56), a);
    EXPECT_EQ(WriteOscDatagram(kOscAnglesAddress, angles, 4, buffer, 55), 0u);
}

TEST_F(VRChatPublisherTest, NineSamplesSendNothingThenEverySampleSendsAnglesThenAmount) {
    publisher.Apply(config, ThroughFrustum());
    EXPECT_TRUE(ettest::HasLine(ettest::LogTexts(), "ApplyConfig VRChat init OK."));
    for (int i = 0; i < 9; ++i) publisher.publisher()->Push(Sample(0.5f, 0.5f, 0.5f, 0.5f));
    // Nothing arrives within 100 ms after nine samples: the tenth is the first one sent.
    EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(100)).has_value());

    const EyeTrackingData s = Sample(0.7f, 0.4f, 0.6f, 0.45f);
    publisher.publisher()->Push(s);
    const auto [angles, amount] = NextPair();
    // The expected angles blend the two raw points first and then turn each blended point into
    // angles; each eye is carried as minus pitch, then yaw, left eye first.
    const VergencePairs p = BlendVergence(0.7f, 0.4f, 0.6f, 0.45f);
    const FrustumData f = ThroughFrustum();
    const Angles l = f.PointToAngles(p.a, p.b, true), r = f.PointToAngles(p.c, p.d, false);
    EXPECT_EQ(angles, AnglesDatagram(-l.pitch, l.yaw, -r.pitch, r.yaw));
    EXPECT_EQ(amount, AmountDatagram(0.0f));

    // Every later sample sends again: another 56-byte angles datagram.
    publisher.publisher()->Push(s);
    EXPECT_EQ(NextPair().first.size(), 56u);
}

// Several messages leave with one call, in order; each has its own try, so one the network
// refuses costs only itself.
TEST_F(VRChatPublisherTest, MessagesSentTogetherArriveInOrderAndAFailedOneCostsOnlyItself) {
    publisher.Apply(config, ThroughFrustum());
    const float angles[4] = {-5, 10, -5, -10};
    const float amount = 0.25f;
    // 301 characters is still well within one datagram, so this message is sent and arrives
    // between its neighbours.
    const std::string long_address = "/" + std::string(300, 'l');  // too long for the stack
    // A datagram this size exceeds UDP's 65535-byte limit, so its send fails; SendOsc then returns
    // false while the messages around it still go out.
    const std::string huge_address = "/" + std::string(70000, 'h');  // larger than a UDP datagram
    struct Case {
        const char* what;
        std::vector<OscMessage> messages;
        std::vector<Bytes> received;
        bool all_sent;
    };
    const Case cases[] = {
        {"a frame's pair", {{kOscAnglesAddress, angles, 4}, {kOscClosedAddress, &amount, 1}},
         {AnglesDatagram(-5, 10, -5, -10), AmountDatagram(0.25f)}, true},
        {"a long one between", {{kOscClosedAddress, &amount, 1}, {long_address, &amount, 1}, {kOscClosedAddress, &amount, 1}},
         {AmountDatagram(0.25f), OscDatagram(long_address, &amount, 1), AmountDatagram(0.25f)}, true},
        {"an oversized one between", {{kOscClosedAddress, &amount, 1}, {huge_address, &amount, 1}, {kOscAnglesAddress, angles, 4}},
         {AmountDatagram(0.25f), AnglesDatagram(-5, 10, -5, -10)}, false},
        {"an oversized one first", {{huge_address, &amount, 1}, {kOscClosedAddress, &amount, 1}},
         {AmountDatagram(0.25f)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SendOsc(publisher, c.messages), c.all_sent);
        for (const Bytes& want : c.received) EXPECT_EQ(peer.Receive().value_or(Bytes{}), want);
        // After each case, 50 ms of silence shows that no extra or repeated datagram followed.
        EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(50)).has_value());
    }
}

TEST_F(VRChatPublisherTest, RightPointOfZeroTakesTheLeftAndNoFrustumSendsZeros) {
    publisher.Apply(config, ThroughFrustum());
    // A right point of (0, 0) is replaced by the left one, so the expectation blends (0.3, 0.6)
    // with itself; of the ten pushes, only the tenth is published.
    for (int i = 0; i < 10; ++i) publisher.publisher()->Push(Sample(0.3f, 0.6f, 0.0f, 0.0f));
    const FrustumData f = ThroughFrustum();
    const VergencePairs p = BlendVergence(0.3f, 0.6f, 0.3f, 0.6f);
    const Angles l = f.PointToAngles(p.a, p.b, true), r = f.PointToAngles(p.c, p.d, false);
    EXPECT_EQ(NextPair().first, AnglesDatagram(-l.pitch, l.yaw, -r.pitch, r.yaw));

    // Without a frustum the angles are all zeros, but the 40-byte amount datagram still follows.
    publisher.Apply(config, FrustumData{});
    publisher.publisher()->Push(Sample(0.3f, 0.6f, 0.7f, 0.2f));
    const auto [angles, amount] = NextPair();
    EXPECT_EQ(angles, AnglesDatagram(0, 0, 0, 0));
    EXPECT_EQ(amount.size(), 40u);
}

TEST_F(VRChatPublisherTest, BlinkAmountIsOneRampInModesZeroAndOneAndZeroInModeTwo) {
    struct Case {
        int mode;
        bool left, right;
        std::vector<float> amounts;  // at 0, 25 and 50 ms after the eye closed
    };
    const Case cases[] = {
        {0, true, false, {0.0f, 0.5f, 1.0f}},
        {1, true, false, {0.0f, 0.5f, 1.0f}},
        {1, false, true, {0.0f, 0.5f, 1.0f}},
        {2, true, true, {0.0f, 0.0f, 0.0f}},
    };
    // A fresh publisher per case, with no frustum since only the amount is checked; one closed eye
    // is enough in modes 0 and 1, and either eye gives the same ramp because a single amount
    // covers both eyes.
    for (const Case& c : cases) {
        VRChatPublisher p;
        p.now_ms = [this] { return clock_ms; };
        config.blink_mode = c.mode;
        p.Apply(config, FrustumData{});
        for (int i = 0; i < 9; ++i) p.publisher()->Push(Sample(0.5f, 0.5f, 0.5f, 0.5f));
        for (float expected : c.amounts) {
            p.publisher()->Push(Sample(0.5f, 0.5f, 0.5f, 0.5f, c.left, c.right));
            EXPECT_FLOAT_EQ(AmountOf(NextPair().second), expected) << "mode " << c.mode;
            // Advancing 25 ms after each push places the three samples at 0, 25 and 50 ms after
            // the first closed one.
            clock_ms += 25;
        }
    }
}

TEST_F(VRChatPublisherTest, SmoothingFiltersThePositionsAndOffSendsTheSamplesOwn) {
    config.smoothing_enabled = true;
    publisher.Apply(config, ThroughFrustum());
    for (int i = 0; i < 20; ++i) {
        publisher.publisher()->Push(Sample(0.2f, 0.5f, 0.2f, 0.5f));
        // From the tenth sample on, each push sends a pair; draining it keeps the later NextPair
        // calls on the right sample.
        if (i >= 9) NextPair();
        clock_ms += 10;
    }
    // A jump is smoothed: the angle lies between the old and the new point's.
    publisher.publisher()->Push(Sample(0.8f, 0.5f, 0.8f, 0.5f));
    const Bytes smoothed = NextPair().first;
    config.smoothing_enabled = false;
    // With smoothing off, the same point comes out unfiltered; the expectation below is built
    // straight from PointToAngles at (0.8, 0.5) for each eye.
    publisher.Apply(config, ThroughFrustum());
    publisher.publisher()->Push(Sample(0.8f, 0.5f, 0.8f, 0.5f));
    const Bytes raw = NextPair().first;
    const FrustumData f = ThroughFrustum();
    EXPECT_EQ(raw, AnglesDatagram(-f.PointToAngles(0.8f, 0.5f, true).pitch, f.PointToAngles(0.8f, 0.5f, true).yaw,
                                  -f.PointToAngles(0.8f, 0.5f, false).pitch, f.PointToAngles(0.8f, 0.5f, false).yaw));
    // The smoothed message differs from the raw one, so the filter moved the point.
    EXPECT_NE(smoothed, raw);
}

TEST_F(VRChatPublisherTest, BadDestinationsAreRefusedAndSendNothing) {
    struct Case {
        std::string ip;
        int port;
        const char* line;
    };
    // Ports 70000, 0 and -1 lie outside 1 to 65535; a host name, an octet of 300 and an address
    // carrying a port are refused as IP addresses.
    const Case cases[] = {
        {"127.0.0.1", 70000, "ApplyConfig VRChat init failed: Invalid OSC port."},
        {"127.0.0.1", 0, "ApplyConfig VRChat init failed: Invalid OSC port."},
        {"127.0.0.1", -1, "ApplyConfig VRChat init failed: Invalid OSC port."},
        {"localhost", 9000, "ApplyConfig VRChat init failed: Invalid OSC IP address."},
        {"300.0.0.1", 9000, "ApplyConfig VRChat init failed: Invalid OSC IP address."},
        {"127.0.0.1:9000", 9000, "ApplyConfig VRChat init failed: Invalid OSC IP address."},
    };
    for (const Case& c : cases) {
        // A good destination is applied before each bad one, so the refusal is seen to replace a
        // destination that worked: SendOsc afterwards returns false.
        publisher.Apply(config, ThroughFrustum());  // a good destination first
        config.osc_ip = c.ip;
        config.osc_port = c.port;
        publisher.Apply(config, ThroughFrustum());
        EXPECT_TRUE(ettest::HasLine(ettest::LogTexts(), c.line)) << c.ip << ":" << c.port;
        const float v = 1;
        EXPECT_FALSE(SendOsc(publisher, kOscClosedAddress, &v, 1)) << c.ip << ":" << c.port;
        config.osc_ip = "127.0.0.1";
        config.osc_port = peer.port();
    }
    // Nothing reached the receiver while any refused destination was in place.
    EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(50)).has_value());
    publisher.Close();
    const float v = 1;
    // After Close there is no destination either, so SendOsc returns false.
    EXPECT_FALSE(SendOsc(publisher, kOscClosedAddress, &v, 1));
}

// liblo's oscdump as the receiving peer: once as text, once as the raw bytes it received.
TEST_F(VRChatPublisherTest, ARealOscPeerDecodesTheMessagesAndReceivesTheBytes) {
    // Skipped where oscdump cannot be found on the PATH.
    if (!platform::FindInPath("oscdump")) GTEST_SKIP() << "oscdump (liblo-tools) is not installed";
    const float angles[4] = {-5, 10, -5, -10};
    const float amount = 0.25f;
    const std::string text_line_angles = "/tracking/eye/LeftRightPitchYaw ffff -5.000000 10.000000 -5.000000 -10.000000";
    const std::string text_line_amount = "/tracking/eye/EyesClosedAmount f 0.250000";
    const Bytes pair = Concat({AnglesDatagram(-5, 10, -5, -10), AmountDatagram(0.25f)});
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw" : "text");
        // A new free port each round keeps the second peer from meeting the first one's socket.
        config.osc_port = testsupport::FreeUdpPort();
        publisher.Apply(config, ThroughFrustum());
        // Both go to a file, read while the peer runs; a pipe reader here would stop at the raw NULs.
        const std::string port = std::to_string(config.osc_port);
        const std::string file = raw ? "raw.bin" : "text.txt";
        // The shell redirects oscdump's output into a file, with -r for the raw round and -L for
        // the text round, matching the two checks below.
        const std::vector<std::string> argv{"sh", "-c",
                                            (raw ? "exec oscdump -r " : "exec oscdump -L ") + port + " > " + file};
        std::atomic<bool> done{false};
        platform::CaptureOptions options;
        options.timeout = std::chrono::seconds(60);
        // done, passed as the cancel flag, is set once the data is in, before dump.get() waits for
        // RunCaptured to return; the 60 s timeout bounds the run otherwise.
        options.cancel = &done;
        auto dump = std::async(std::launch::async, [argv, options] { return platform::RunCaptured(argv, options); });
        // The peer binds at some moment after its start: a pair every 50 ms until it has one whole.
        auto received = [&] {
            const std::string out = testsupport::ReadText(file);
            return raw ? out.size() >= pair.size()
                       : out.find(text_line_angles) != std::string::npos && out.find(text_line_amount) != std::string::npos;
        };
        // last_send starts at the clock's epoch, so the first pass sends at once.
        auto last_send = std::chrono::steady_clock::time_point{};
        const bool got = testsupport::WaitFor([&] {
            if (std::chrono::steady_clock::now() - last_send >= std::chrono::milliseconds(50)) {
                last_send = std::chrono::steady_clock::now();
                // Sending inside WaitFor's predicate repeats the pair every 50 ms until the peer
                // has bound and written one whole pair.
                EXPECT_TRUE(SendOsc(publisher, kOscAnglesAddress, angles, 4));
                EXPECT_TRUE(SendOsc(publisher, kOscClosedAddress, &amount, 1));
            }
            return received();
        });
        done = true;
        dump.get();
        ASSERT_TRUE(got) << "oscdump received no whole pair";
        const std::string out = testsupport::ReadText(file);
        if (raw) {
            // Whole pairs, and at most the start of one more that the end of the peer cut.
            for (std::size_t at = 0; at < out.size(); at += pair.size()) {
                // The last chunk may be shorter than a pair of 96 bytes: for a 200-byte file, the
                // chunks at 0 and 96 are whole, and the 8 bytes at 192 are compared with the
                // pair's first 8.
                const std::size_t n = std::min(pair.size(), out.size() - at);
                EXPECT_EQ(Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n)),
                          Bytes(pair.begin(), pair.begin() + static_cast<long>(n)))
                    << "at byte " << at;
            }
        } else {
            // The text round is checked by the lines oscdump prints for the two messages.
            EXPECT_NE(out.find(text_line_angles), std::string::npos) << out;
            EXPECT_NE(out.find(text_line_amount), std::string::npos) << out;
        }
    }
}

}  // namespace
