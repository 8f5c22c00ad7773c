/*
 * Tests the publishing path of eye tracking: how Publisher fills its history and builds windows,
 * the sample an empty window yields, the hold after a blink, and the shared-memory record. The
 * record tests check its byte layout as a separate reader process sees it, what happens when
 * another process shrinks or replaces the object, the refusal of a per-user object owned by
 * someone else, and open failures. MemmapTest gives each test a name made unique by the process id
 * and removes that object afterwards, even when the test fails. Its ReadFromOtherProcess runs the
 * reader helper, which prints the 64 record bytes as 128 hex characters, and Hex formats local
 * bytes the same way so the two can be compared.
 */
#include "eyetracking/publisher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/process.h"
#include "tests/eyetracking/test_helpers.h"

namespace {

using namespace eyetracking;

// left_x and timestamp_ms both equal i, so any aggregated or published value shows which input
// sample it came from.
EyeTrackingData Sample(int i, bool closed = false) {
    EyeTrackingData d;
    d.left_x = static_cast<float>(i);
    d.timestamp_ms = i;
    d.left_closed = closed;
    return d;
}

TEST(Publisher, PublishesFromTheTenthSampleWithTheWholeHistoryAsWindow) {
    std::vector<std::size_t> window_sizes;
    std::vector<std::int64_t> published;
    bool enabled = true;
    // As the checks below show, 40 is the history capacity and 10 is the number of samples needed
    // before anything is published.
    Publisher p(
        40, 10,
        [&](const std::vector<EyeTrackingData>& w) {
            window_sizes.push_back(w.size());
            return NewestSample(w);
        },
        [&](const EyeTrackingData& d) { published.push_back(d.timestamp_ms); }, [&] { return enabled; });
    for (int i = 1; i <= 9; ++i) p.Push(Sample(i));
    EXPECT_TRUE(published.empty());
    // Samples 10 and 11 each pass a 10-sample window to the aggregate callback.
    p.Push(Sample(10));
    p.Push(Sample(11));
    EXPECT_EQ(published, (std::vector<std::int64_t>{10, 11}));
    EXPECT_EQ(window_sizes, (std::vector<std::size_t>{10, 10}));

    // Disabled, the history fills up to 40; enabled again, the windows stay that long.
    enabled = false;
    // Fifty pushes while disabled: the history stops growing at 40 and publish is not called, so
    // published.back() stays 11 until sample 63.
    for (int i = 12; i <= 61; ++i) p.Push(Sample(i));
    EXPECT_EQ(p.HistorySize(), 40u);
    enabled = true;
    window_sizes.clear();
    p.Push(Sample(62));
    p.Push(Sample(63));
    EXPECT_EQ(window_sizes, (std::vector<std::size_t>{40, 40}));
    EXPECT_EQ(published.back(), 63);
    p.Clear();
    EXPECT_EQ(p.HistorySize(), 0u);
}

// The fallback for an empty window is a centred gaze of 0.5, fully open eyes, aux_value 0.8 and
// timestamp 0.
TEST(Publisher, NewestOfAnEmptyWindowIsTheEmptyWindowSample) {
    const EyeTrackingData d = NewestSample({});
    EXPECT_EQ(d.left_x, 0.5f);
    EXPECT_EQ(d.right_y, 0.5f);
    EXPECT_EQ(d.left_openness, 1.0f);
    EXPECT_EQ(d.aux_value, 0.8f);
    EXPECT_EQ(d.timestamp_ms, 0);
    EXPECT_TRUE(d.left_image.empty());
}

TEST(PostBlinkHold, RepeatsTheLastOpenSampleForThreeFrames) {
    struct Step {
        bool closed;
        std::int64_t want;
    };
    // Open 1, open 2, closed 3, then open 4..7: 4, 5, 6 repeat sample 2; 7 publishes itself.
    const Step steps[] = {{false, 1}, {false, 2}, {true, 3}, {false, 2}, {false, 2}, {false, 2}, {false, 7}};
    PostBlinkHold hold;
    // A second instance, so the mode-2 calls share no hold state with the mode-0 calls.
    PostBlinkHold never;
    int i = 0;
    for (const Step& s : steps) {
        ++i;
        // Each window puts a timestamp-0 sample before the current one, so a want of i or 2 shows
        // the newest or held sample was chosen, never the first.
        const std::vector<EyeTrackingData> window{Sample(0), Sample(i, s.closed)};
        EXPECT_EQ(hold.Aggregate(window, 0).timestamp_ms, s.want) << i;
        EXPECT_EQ(never.Aggregate(window, 2).timestamp_ms, i) << i;  // mode 2 never holds
    }
}

class MemmapTest : public ::testing::Test {
protected:
    MemmapTest() { publisher.name = "OrluneTestMemmap." + std::to_string(::getpid()); }
    ~MemmapTest() override { platform::RemoveSharedMemory(publisher.name); }

    // The record as a second process reads it.
    std::string ReadFromOtherProcess() {
        // The helper takes the object name and a byte count of 64. Only the first line of its
        // output, the hex dump, is kept.
        auto r = platform::RunCaptured({ORLUNE_MEMMAP_READER, publisher.name, "64"}, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r.output.substr(0, r.output.find('\n'));
    }
    // Two lowercase hex digits per byte in memory order, the same form the reader prints.
    static std::string Hex(const void* p, std::size_t n) {
        std::string out;
        char b[3];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
            out += b;
        }
        return out;
    }

    MemmapPublisher publisher;
};

TEST_F(MemmapTest, RecordLayoutAsAnotherProcessSeesIt) {
    ASSERT_EQ(publisher.writer.Open(publisher.name, MemmapRecordWriter::Sharing::PerUser),
              MemmapRecordWriter::OpenResult::Ok);
    // A freshly opened record reads as 64 zero bytes.
    EXPECT_EQ(ReadFromOtherProcess(), std::string(128, '0'));

    FrustumData f;
    f.left_inverse = f.right_inverse = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    EyeTrackingData d;
    // Every byte of this timestamp differs, so the order in which it was stored shows at offset
    // 40.
    d.timestamp_ms = 0x0102030405060708;
    d.left_closed = true;
    publisher.Process(d, f);  // no frustum loaded: nothing is written
    EXPECT_EQ(ReadFromOtherProcess(), std::string(128, '0'));

    f.loaded = true;
    publisher.Process(d, f);
    const std::string bytes = ReadFromOtherProcess();
    ASSERT_EQ(bytes.size(), 128u);
    MemmapRecord r;
    // Parses the hex pairs back into a MemmapRecord, two characters per byte.
    for (int i = 0; i < 64; ++i)
        reinterpret_cast<unsigned char*>(&r)[i] = static_cast<unsigned char>(std::stoi(bytes.substr(i * 2, 2), nullptr, 16));
    // Centre point: yaw -3.085 (left) and +3.085 (right), pitch 0.
    EXPECT_NEAR(r.left_direction[0], std::sin(-3.085f * 3.1415927f / 180), 1e-6);
    EXPECT_NEAR(r.right_direction[0], std::sin(3.085f * 3.1415927f / 180), 1e-6);
    // The left and right yaws are equal and opposite, and the combined direction comes out
    // straight along -z.
    EXPECT_NEAR(r.combined_direction[0], 0.0f, 1e-6);
    EXPECT_NEAR(r.combined_direction[2], -1.0f, 1e-6);
    EXPECT_EQ(bytes.substr(72, 8), Hex(&d.aux_value, 4));            // offset 36
    EXPECT_EQ(bytes.substr(80, 16), "0807060504030201");             // offset 40, little-endian
    // Byte offset n starts at hex character 2n: 96 is offset 48, the valid word.
    EXPECT_EQ(bytes.substr(96, 8), "01000000");                      // valid
    EXPECT_EQ(bytes.substr(104, 16), "0100000000000000");            // left closed as u32 1, right 0
    EXPECT_EQ(bytes.substr(120, 8), "00000000");                     // reserved

    publisher.writer.Close();
    EXPECT_EQ(ReadFromOtherProcess(), std::string(128, '0'));  // zeroed before it was unmapped
}

// The right point is exactly (0, 0), so the expected right direction is built from the left
// point's x of 1.0 and y of 0.5, with pitch 0.
TEST_F(MemmapTest, RightPointOfExactlyZeroTakesTheLeftPoint) {
    FrustumData f;
    f.left_inverse = f.right_inverse = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    f.loaded = true;
    ASSERT_EQ(publisher.writer.Open(publisher.name, MemmapRecordWriter::Sharing::PerUser),
              MemmapRecordWriter::OpenResult::Ok);
    EyeTrackingData d;
    d.left_x = 1.0f;
    d.right_x = 0;
    d.right_y = 0;
    publisher.Process(d, f);
    MemmapRecord r;
    // Read in-process through SharedMemory this time, without the helper.
    platform::SharedMemory reader;
    ASSERT_TRUE(reader.OpenMapping(publisher.name, 64, false));
    ASSERT_TRUE(reader.Read(&r));
    const Direction want = AnglesToDirection(f.PointToAngles(1.0f, 0.5f, false).yaw, 0);
    EXPECT_NEAR(r.right_direction[0], want.x, 1e-6);
    EXPECT_NEAR(r.right_direction[2], want.z, 1e-6);
}

// Another local process may shrink the record every user can open, or put a new object under
// its name, at any frame: the writer goes on, says so once by its next check at the latest,
// and a shrunk record is whole again.
TEST_F(MemmapTest, ARecordShrunkOrReplacedByAnotherProcessIsSeenAndNeverEndsTheWriter) {
    ettest::WorkDir work;
    const MemmapRecord record = BuildRecord({0, 0}, {0, 0}, 0.8f, 7);
    const std::string line = "Shared memory " + publisher.name + " was shrunk or replaced";
    const int period = MemmapRecordWriter::kCheckPeriod;
    struct Case {
        const char* how;
        int writes_before;  // where in the writer's check period it happens
    };
    // Tampering happens at different points in the writer's check period: at the start, just after
    // one write, at the last write before the period ends and exactly at the period. The loop
    // below allows at most one period of writes for the problem to be logged.
    const Case cases[] = {{"--shrink", 0}, {"--shrink", 1}, {"--shrink", period - 1}, {"--shrink", period},
                          {"--replace", 0}, {"--replace", period / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.how) + " after " + std::to_string(c.writes_before));
        MemmapRecordWriter writer;
        ASSERT_EQ(writer.Open(publisher.name, MemmapRecordWriter::Sharing::AllUsers), MemmapRecordWriter::OpenResult::Ok);
        for (int i = 0; i < c.writes_before; ++i) writer.Write(record);
        const auto tamper = platform::RunCaptured({ORLUNE_MEMMAP_READER, c.how, publisher.name}, std::chrono::seconds(10));
        ASSERT_EQ(tamper.exit_code, 0) << tamper.output;
        int writes = 0;
        while (writes < period && ettest::CountPrefix(ettest::LogTexts(), line) == 0) {
            writer.Write(record);
            ++writes;
        }
        EXPECT_EQ(ettest::CountPrefix(ettest::LogTexts(), line), 1) << "not seen in " << writes << " writes";
        // Two further periods of writes log nothing more, so the problem is reported once.
        for (int i = 0; i < 2 * period; ++i) writer.Write(record);
        EXPECT_EQ(ettest::CountPrefix(ettest::LogTexts(), line), 1);
        if (std::string(c.how) == "--shrink") {
            // After a shrink, later writes make the record whole again, and the other process sees
            // valid = 1 at offset 48.
            EXPECT_EQ(ReadFromOtherProcess().substr(96, 8), "01000000");
        }
        writer.Close();
        // Removing the log and the object lets the next case count log lines from zero and create
        // a fresh object.
        std::filesystem::remove(eyetracking::kRuntimeLogFile);
        platform::RemoveSharedMemory(publisher.name);
    }
}

// A per-user record never adopts an object of its name that another user put there first.
TEST_F(MemmapTest, APerUserRecordOwnedByAnotherUserIsRefusedAndLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving an object to another user needs root";
    ettest::WorkDir work;
    // O_EXCL makes the test create the object itself. It is then filled with 0xab and handed to
    // uid and gid 65534.
    const int fd = ::shm_open(("/" + publisher.name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string theirs(64, '\xab');
    const bool given = ::pwrite(fd, theirs.data(), 64, 0) == 64 && ::fchown(fd, 65534, 65534) == 0;
    ::close(fd);
    ASSERT_TRUE(given);

    MemmapRecordWriter writer;
    // The refused open leaves the other user's bytes untouched, as the reader confirms below.
    EXPECT_EQ(writer.Open(publisher.name, MemmapRecordWriter::Sharing::PerUser), MemmapRecordWriter::OpenResult::CannotCreate);
    EXPECT_FALSE(writer.mapped());
    EXPECT_TRUE(ettest::HasLine(ettest::LogTexts(), "Shared memory " + publisher.name + " belongs to another user: not written."));
    EXPECT_EQ(ReadFromOtherProcess(), Hex(theirs.data(), 64));
    // The record every user may open is shared on purpose, whoever made it.
    EXPECT_EQ(writer.Open(publisher.name, MemmapRecordWriter::Sharing::AllUsers), MemmapRecordWriter::OpenResult::Ok);
}

TEST(MemmapRecord, StraightAheadWritesMinusZ) {
    const MemmapRecord r = BuildRecord({0, 0}, {0, 0}, 0.8f, 5);
    const float want[3] = {0, 0, -1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.left_direction[i], want[i]);
        EXPECT_EQ(r.right_direction[i], want[i]);
        EXPECT_EQ(r.combined_direction[i], want[i]);
    }
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.reserved, 0u);
}

TEST(MemmapRecordWriter, FailuresSayWhichStep) {
    MemmapRecordWriter w;
    int error = 0;
    // A name with a slash inside is not a valid shared-memory object name.
    EXPECT_EQ(w.Open("no/such/folder", MemmapRecordWriter::Sharing::PerUser, &error), MemmapRecordWriter::OpenResult::CannotCreate);
    // The error out-parameter receives a nonzero code for the failed step.
    EXPECT_NE(error, 0);
    EXPECT_FALSE(w.mapped());
}

}  // namespace
