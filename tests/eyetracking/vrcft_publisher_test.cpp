/*
 * Checks the VRCFT publisher end to end through its shared-memory records. A fixture gives each
 * test process its own local and global object names, a clock it moves by hand through now_ms, and
 * two readers: a separate reader program and a read from this process. Samples go in through
 * publisher()->Push. The tests then read back the 64-byte record to see when it becomes valid,
 * which directions and closed amounts it holds, and when it is held or blanked. They also check
 * which lines the runtime log gains.
 */
#include "eyetracking/vrcft_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/process.h"
#include "tests/eyetracking/test_helpers.h"

namespace {

using namespace eyetracking;

// Expected records are computed through this same frustum with FrustumData::PointToAngles, so the
// tests check what the publisher does with the angles rather than the geometry itself.
FrustumData ThroughFrustum() {
    FrustumData f;
    f.left_inverse = f.right_inverse = Matrix4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    f.loaded = true;
    return f;
}

EyeTrackingData Sample(float x, float y, bool left_closed = false, bool right_closed = false, std::int64_t ts = 0) {
    EyeTrackingData s;
    s.left_x = s.right_x = x;
    s.left_y = s.right_y = y;
    s.left_closed = left_closed;
    s.right_closed = right_closed;
    s.timestamp_ms = ts;
    return s;
}

// Copies four bytes at a byte offset of the record into a float with memcpy, so a field can be
// read by position without a cast to float; the blink test reads the two closed amounts at offsets
// 52 and 56 this way.
float FloatAt(const MemmapRecord& r, std::size_t offset) {
    float v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&r) + offset, 4);
    return v;
}

class VRCFTPublisherTest : public ::testing::Test {
protected:
    VRCFTPublisherTest() {
        // The process id in both names keeps test processes that run at the same time from opening
        // each other's objects.
        const std::string suffix = std::to_string(::getpid());
        publisher.local_name = local_name = "OrluneTestVRCFT." + suffix;
        publisher.global_name = global_name = "OrluneTestVRCFTGlobal." + suffix;
        // The publisher reads time only through now_ms, so stepping clock_ms drives the blink
        // ramps and the spacing of the log lines.
        publisher.now_ms = [this] { return clock_ms; };
        config.smoothing_enabled = false;
    }
    // The names this test made, also when a case renamed the publisher's.
    ~VRCFTPublisherTest() override {
        platform::RemoveSharedMemory(local_name);
        platform::RemoveSharedMemory(global_name);
    }
    // The record as a second process (a consumer) reads it.
    MemmapRecord ReadElsewhere(const std::string& name) {
        // The reader program gets the name and the size and prints the record as hex, two digits
        // per byte; output shorter than 128 characters leaves the record all zeros, so valid reads
        // 0, and the exit-code check reports the failure.
        auto r = platform::RunCaptured({ORLUNE_MEMMAP_READER, name, "64"}, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        MemmapRecord record{};
        for (std::size_t i = 0; i < 64 && r.output.size() >= 128; ++i)
            reinterpret_cast<unsigned char*>(&record)[i] =
                static_cast<unsigned char>(std::stoi(r.output.substr(i * 2, 2), nullptr, 16));
        return record;
    }
    // The record as this process sees it (cheap enough for every frame of a ramp).
    MemmapRecord Read(const std::string& name) {
        // When the mapping cannot be opened the zeroed record comes back, so valid reads 0 instead
        // of the read failing.
        platform::SharedMemory reader;
        MemmapRecord record{};
        if (reader.OpenMapping(name, 64, false)) reader.Read(&record);
        return record;
    }
    void Push(const EyeTrackingData& s) { publisher.publisher()->Push(s); }
    // Nine samples are one fewer than the publisher needs before its first write, so after Fill
    // the next push is the first one published.
    void Fill(int n = 9) {
        for (int i = 0; i < n; ++i) Push(Sample(0.5f, 0.5f));
    }

    ettest::WorkDir work;
    EyeTrackingConfig config;
    VRCFTPublisher publisher;
    std::string local_name, global_name;
    double clock_ms = 1000;
};

TEST_F(VRCFTPublisherTest, ASecondProcessReadsBothRecordsFromTheTenthSample) {
    publisher.Apply(config, ThroughFrustum());
    const auto texts = ettest::LogTexts();
    EXPECT_TRUE(ettest::HasLine(texts, "VRCFT init: struct_size=64"));
    EXPECT_TRUE(ettest::HasLine(texts, "VRCFT global memmap active."));
    EXPECT_TRUE(ettest::HasLine(texts, "ApplyConfig VRCFT init OK."));
    Fill();
    // After nine samples the record exists but is still marked invalid.
    EXPECT_EQ(ReadElsewhere(publisher.local_name).valid, 0u);

    Push(Sample(0.75f, 0.25f, false, false, 1234567890123));
    for (const std::string& name : {publisher.local_name, publisher.global_name}) {
        const MemmapRecord r = ReadElsewhere(name);
        EXPECT_EQ(r.valid, 1u) << name;
        EXPECT_EQ(r.timestamp_ms, 1234567890123) << name;
        EXPECT_EQ(r.aux_value, 0.8f);
        EXPECT_EQ(r.reserved, 0u);
        const FrustumData f = ThroughFrustum();
        // The expected directions go through the publisher's own steps: angles per eye, the
        // vergence blend, then BuildRecord with the same aux value and reserved field.
        const Angles l = f.PointToAngles(0.75f, 0.25f, true), rr = f.PointToAngles(0.75f, 0.25f, false);
        const VergencePairs b = BlendVergence(l.yaw, l.pitch, rr.yaw, rr.pitch);
        const MemmapRecord expected = BuildRecord({b.a, b.b}, {b.c, b.d}, 0.8f, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(r.left_direction[i], expected.left_direction[i]);
            EXPECT_FLOAT_EQ(r.right_direction[i], expected.right_direction[i]);
        }
    }

    // Close blanks both records; the next Init publishes again only from its tenth sample.
    publisher.Close();
    EXPECT_EQ(ReadElsewhere(publisher.local_name).valid, 0u);
    EXPECT_EQ(ReadElsewhere(publisher.global_name).valid, 0u);
    publisher.Apply(config, ThroughFrustum());
    Fill();
    // A read from this process is enough here, since only valid is checked.
    EXPECT_EQ(Read(publisher.local_name).valid, 0u);
    Push(Sample(0.5f, 0.5f));
    EXPECT_EQ(Read(publisher.local_name).valid, 1u);
}

TEST_F(VRCFTPublisherTest, ClosedAmountsByBlinkMode) {
    struct Step {
        bool left, right;
        double advance_ms;
        float left_amount, right_amount;
    };
    struct Case {
        int mode;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // One ramp for both eyes, over 50 ms each way.
        {0, {{true, true, 0, 0, 0}, {true, true, 25, 0.5f, 0.5f}, {true, true, 25, 1, 1},
             {false, false, 0, 1, 1}, {false, false, 25, 0.5f, 0.5f}, {false, false, 25, 0, 0}}},
        // A wink shows at once, with no ramp.
        {1, {{false, true, 0, 0, 1}, {false, true, 25, 0, 1}, {true, false, 25, 1, 0}}},
        // No blink output at all.
        {2, {{true, true, 0, 0, 0}, {true, false, 25, 0, 0}, {false, true, 25, 0, 0}}},
    };
    // Each mode gets a fresh publisher on the fixture's names, so the destructor removes the same
    // objects; clock_ms keeps running across cases, but each ramp depends only on the advances
    // between steps.
    for (const Case& c : cases) {
        VRCFTPublisher p;
        p.local_name = publisher.local_name;
        p.global_name = publisher.global_name;
        p.now_ms = [this] { return clock_ms; };
        config.blink_mode = c.mode;
        p.Apply(config, ThroughFrustum());
        // Nine open samples first, so the first step is already published.
        for (int i = 0; i < 9; ++i) p.publisher()->Push(Sample(0.5f, 0.5f));
        int n = 0;
        for (const Step& s : c.steps) {
            // In mode 0, both eyes closed at the step with no advance read 0, read 0.5 after 25 of
            // the 50 ms, and read 1 after 50 ms; opening runs the same ramp back down.
            clock_ms += s.advance_ms;
            p.publisher()->Push(Sample(0.5f, 0.5f, s.left, s.right));
            const MemmapRecord r = Read(p.local_name);
            EXPECT_FLOAT_EQ(FloatAt(r, 52), s.left_amount) << "mode " << c.mode << " step " << n;
            EXPECT_FLOAT_EQ(FloatAt(r, 56), s.right_amount) << "mode " << c.mode << " step " << n;
            ++n;
        }
    }
}

TEST_F(VRCFTPublisherTest, ReopeningHoldsTheLastOpenSampleAndBlinksUseTheSamplesOwnPositions) {
    config.smoothing_enabled = true;
    publisher.Apply(config, ThroughFrustum());
    // Ten open samples at x 0.2 with time stamp 100, spaced 10 ms apart, get the record published;
    // before keeps what the last open sample wrote.
    for (int i = 0; i < 10; ++i) {
        Push(Sample(0.2f, 0.5f, false, false, 100));
        clock_ms += 10;
    }
    const MemmapRecord before = Read(publisher.local_name);
    // Closed: the sample's own point (0.9), not the smoothed one, is written at once.
    Push(Sample(0.9f, 0.5f, true, true, 200));
    const FrustumData f = ThroughFrustum();
    const Angles l = f.PointToAngles(0.9f, 0.5f, true), r = f.PointToAngles(0.9f, 0.5f, false);
    const VergencePairs b = BlendVergence(l.yaw, l.pitch, r.yaw, r.pitch);
    EXPECT_FLOAT_EQ(Read(publisher.local_name).left_direction[0], BuildRecord({b.a, b.b}, {b.c, b.d}, 0, 0).left_direction[0]);
    // The three open frames after it repeat the last open sample, time stamp included.
    for (int i = 0; i < 3; ++i) {
        clock_ms += 10;
        Push(Sample(0.6f, 0.5f, false, false, 300 + i));
        const MemmapRecord held = Read(publisher.local_name);
        // Held frames keep the time stamp 100 of the last open sample, not their own 300+i.
        EXPECT_EQ(held.timestamp_ms, 100) << i;
        EXPECT_FLOAT_EQ(held.left_direction[0], before.left_direction[0]) << i;
    }
    clock_ms += 10;
    // The fourth open frame ends the hold and writes its own time stamp.
    Push(Sample(0.6f, 0.5f, false, false, 400));
    EXPECT_EQ(Read(publisher.local_name).timestamp_ms, 400);

    // Mode 2 never holds.
    config.blink_mode = 2;
    // Apply restarts the count, hence Fill before the closed sample; in mode 2 the open sample
    // right after it is written at once.
    publisher.Apply(config, ThroughFrustum());
    Fill();
    Push(Sample(0.5f, 0.5f, true, true, 500));
    Push(Sample(0.5f, 0.5f, false, false, 501));
    EXPECT_EQ(Read(publisher.local_name).timestamp_ms, 501);
}

TEST_F(VRCFTPublisherTest, WithoutAFrustumNothingIsWrittenAndTheSkipIsLoggedFiveTimes) {
    publisher.Apply(config, FrustumData{});
    // Thirty samples are twenty-one past the threshold, yet the skip line appears only five times.
    Fill(30);
    EXPECT_EQ(Read(publisher.local_name).valid, 0u);
    EXPECT_EQ(ettest::CountPrefix(ettest::LogTexts(), "VRCFT skipped: frustum not loaded."), 5);
}

TEST_F(VRCFTPublisherTest, RecordsThatCannotBeMade) {
    // A shared-memory name cannot hold a second slash: the object cannot be created.
    publisher.global_name = "no/such";
    publisher.Apply(config, ThroughFrustum());
    EXPECT_TRUE(publisher.active);
    EXPECT_EQ(ettest::CountPrefix(ettest::LogTexts(), "VRCFT global memmap not created (err="), 1);
    Fill(10);
    EXPECT_EQ(Read(publisher.local_name).valid, 1u);

    publisher.local_name = "no/such";
    // Once the local object cannot be made, Apply leaves the publisher inactive and logs why.
    publisher.Apply(config, ThroughFrustum());
    EXPECT_FALSE(publisher.active);
    EXPECT_TRUE(ettest::HasLine(ettest::LogTexts(), "ApplyConfig VRCFT init failed: Failed to create VRCFT memmap."));
    // Samples still fill the history, but nothing is published.
    Fill(50);
    // The history stops at 40 entries however many samples arrive.
    EXPECT_EQ(publisher.publisher()->HistorySize(), 40u);
}

TEST_F(VRCFTPublisherTest, TheWriteLineComesAtMostEveryTenSeconds) {
    // Starting at 0 makes each push's time stamp i equal to the clock in seconds at that push, so
    // "ts=11" is the line written at 11 s.
    clock_ms = 0;
    publisher.Apply(config, ThroughFrustum());
    Fill();
    for (int i = 0; i < 40; ++i) {
        Push(Sample(0.5f, 0.5f, false, false, i));
        clock_ms += 1000;
    }
    // At 11 s, 22 s and 33 s of the runtime clock.
    EXPECT_EQ(ettest::CountPrefix(ettest::LogTexts(), "VRCFT wrote sample ts="), 3);
    EXPECT_TRUE(ettest::HasLine(ettest::LogTexts(), "VRCFT wrote sample ts=11"));
}

}  // namespace
