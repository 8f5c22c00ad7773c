// The crash report from a dump fetched by the real device thread from the simulated headset
// in its fault identity, against a golden file; the report's pieces on their own; and fetches
// that meet malformed, repeated and unsolicited replies.
#include "device/crash_report.h"

#include <gtest/gtest.h>

#include <random>

#include "core/log.h"
#include "platform/paths.h"
#include "tests/device/fuzz/crash_reply_fuzz.h"
#include "tests/support/sim_headset.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ReplyFault;
using testsupport::SimIdentity;
using testsupport::SimRegion;
using testsupport::WaitFor;

// Builds a broken-down local time from calendar values. mktime runs on a copy because it may
// normalise and rewrite the other fields, so only the weekday it computes is taken and the given
// date and hour stay exactly as passed; 2024-02-29 comes out as Thursday, for example.
std::tm LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    std::tm copy = t;
    std::mktime(&copy);  // fills in the weekday
    t.tm_wday = copy.tm_wday;
    return t;
}

// Each test plugs the simulated headset in its fault identity with one fixed dump: three regions
// of 70, 0 and 33 bytes, reason 2 and a task name holding printf directives.
class CrashFetch : public testing::Test {
  protected:
    void SetUp() override {
        LogFile.Open(dir.file("utility.log"));
        sim.Plug(SimIdentity::Fault);
        sim.Update([](testsupport::SimHeadsetData& d) {
            d.faultVersion = "F1.0.7";
            d.reason = 2;
            d.irq = 0x12;
            d.hfsr = 0x40000000;
            d.cfsr = 0x00008200;
            d.taskName = "eye_%s%n";  // printf directives stay plain text
            // The middle region has equal start and end, so the fetch must cope with a zero-length
            // region. The others give 0x46 = 70 bytes and 0x121 - 0x100 = 0x21 = 33 bytes.
            d.regions = {SimRegion{0x20000000, 0x20000046, "stack"}, SimRegion{0x20001000, 0x20001000, "empty"},
                         SimRegion{0x08000100, 0x08000121, "vectors"}};
        });
    }
    // Clearing ui.running before the join lets the thread leave its loop; a test that never called
    // Fetch has no device to join.
    void TearDown() override {
        ui.running = false;
        if (device) device->JoinDeviceThread();
        LogFile.Close();
    }
    // Runs the real device thread with 1 ms sleeps and waits for it to open the fault identity. It
    // then starts the fetch from its first state on the test thread, and waits for the thread's
    // reply handling to carry it to CrashFetchDone.
    void Fetch() {
        DeviceThreadConfig config;
        config.hid = &sim;
        config.ui = &ui;
        config.sysfs_root = sysfs.root();
        config.sleep_ms = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        ui.running = true;
        device = std::make_unique<HeadsetDevice>(config);
        device->StartDeviceThread();
        ASSERT_TRUE(WaitFor([&] { return device->Mode() == DeviceMode::Fault; }));
        device->crashFetchState = CrashFetchVersion;
        device->CrashFetchStep();
        ASSERT_TRUE(WaitFor([&] { return device->crashFetchState == CrashFetchDone; }));
    }
    // Each region's bytes are the low bytes of their addresses in the simulated headset.
    void ExpectRegionsInPlace() {
        const CrashDump& dump = device->crashDump;
        ASSERT_EQ(dump.regions.size(), 3u);
        for (std::size_t r = 0; r < dump.regions.size(); ++r) {
            // The size is checked against end minus start before the contents, because a short or
            // long buffer would shift every later byte.
            ASSERT_EQ(dump.buffers[r].size(), dump.regions[r].end - dump.regions[r].start);
            for (std::size_t i = 0; i < dump.buffers[r].size(); ++i)
                ASSERT_EQ(dump.buffers[r][i], static_cast<std::uint8_t>(dump.regions[r].start + i))
                    << "region " << r << " byte " << i;
        }
        // The counter covers only real bytes: 70 from the stack region, none from the empty one
        // and 33 from vectors.
        EXPECT_EQ(device->crashBytesRead, 70u + 33u);
    }

    testsupport::TempDir dir;
    testsupport::SysfsTree sysfs;
    testsupport::SimHeadset sim;
    UiShared ui;
    std::unique_ptr<HeadsetDevice> device;
};

TEST_F(CrashFetch, ReportMatchesTheGoldenFile) {
    Fetch();
    ExpectRegionsInPlace();
    // The file name comes from the passed time alone, so 2023-01-02 03:04:05 gives
    // error-2023-01-02-03-04-05.log in the given folder. The header is written first, and each
    // region is then appended to the returned name with one call.
    const std::string name = WriteCrashReport(device->crashDump, LocalTime(2023, 1, 2, 3, 4, 5), dir.path());
    EXPECT_EQ(name, "error-2023-01-02-03-04-05.log");
    const std::string path = (dir.path() / name).string();
    for (std::size_t r = 0; r < device->crashDump.regions.size(); ++r) AppendCrashRegion(*device, r, path);
    const std::string golden = testsupport::ReadText(std::string(ORLUNE_TEST_DATA_DIR) + "/crash_report.golden.log");
    // Keeps the comparison from running against an empty text when the golden file could not be
    // read.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(testsupport::ReadText(path), golden);
}

// The program's report goes to its data home (the user's own folder for an installed copy),
// and the regions appended later find it there.
TEST_F(CrashFetch, TheProgramsReportGoesToItsDataHome) {
    Fetch();
    platform::FileHomes homes;
    homes.data = dir.path() / "data";
    std::filesystem::create_directory(homes.data);
    // The data home is a process-wide setting, so it is reset to its default straight after the
    // writes, before the checks, and no later test sees it.
    platform::SetProgramFileHomes(homes);
    const std::filesystem::path path = WriteCrashReport(*device);
    for (std::size_t r = 0; r < device->crashDump.regions.size(); ++r) AppendCrashRegion(*device, r, path);
    platform::SetProgramFileHomes({});
    EXPECT_EQ(path.parent_path(), homes.data);
    // rfind from position 0 can only match at the start, so this checks that the name begins with
    // "error-".
    EXPECT_EQ(path.filename().string().rfind("error-", 0), 0u) << path;
    const std::string text = testsupport::ReadText(path);
    EXPECT_NE(text.find("MEMORY REGION \"vectors\""), std::string::npos) << text;
}

// Repeated and unsolicited replies make requests go out twice; no answer lands at the wrong
// address, in its own region or a later one.
TEST_F(CrashFetch, RepeatedRepliesShiftNothing) {
    // Region-info, region-count and version replies each arrive twice. Every extra copy must be
    // ignored rather than taken as the answer to the next request, and ExpectRegionsInPlace then
    // catches any byte stored at a wrong offset.
    sim.InjectFault('I', ReplyFault::Duplicate, 3);
    sim.InjectFault('G', ReplyFault::Duplicate);
    sim.InjectFault('*', ReplyFault::Duplicate);
    Fetch();
    ExpectRegionsInPlace();
    EXPECT_EQ(device->crashDump.version, "F1.0.7");
    // The task name comes back byte for byte, with its % directives untouched.
    EXPECT_EQ(device->crashDump.taskName, "eye_%s%n");
}

// Replies of earlier steps, or memory after the end, change nothing under the report writers:
// during the reads the current read is asked again; after the end nothing is.
TEST(CrashReplies, LateRepliesNeverResetTheFetch) {
    UiShared ui;
    // There is no thread and no HID here. Replies go straight to DispatchReply on the test thread,
    // so each one's effect can be checked before the next arrives.
    HeadsetDevice device(DeviceThreadConfig{.ui = &ui});
    device.SetMode(DeviceMode::Fault);
    // Starting at the region-count state skips the version step, which is why the version below
    // stays empty.
    device.crashFetchState = CrashFetchRegionCount;
    // Each reply is padded with zeros to a full 64-byte buffer, so a short vector stands for a
    // reply whose remaining bytes are 0.
    auto reply = [&](std::vector<std::uint8_t> bytes) {
        ReplyBuffer buffer{};
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        device.DispatchReply(buffer, 64);
    };
    // Takes and empties the send queue under its lock, so each check sees only what the last reply
    // queued.
    auto queued = [&] {
        std::lock_guard lock(device.queueMutex);
        return std::exchange(device.reportQueue, {});
    };
    reply({'G', 1});
    // One region: the little-endian words give start 0x1000 and end 0x1046, which is 70 bytes
    // named "ram". The fetch moves to the memory reads, and its first read is 60 bytes at 0x1000.
    reply({'I', 0, 0, 0, 0x00, 0x10, 0, 0, 0x46, 0x10, 0, 0, 'r', 'a', 'm'});
    ASSERT_EQ(device.crashFetchState, CrashFetchMemory);
    // Drops the requests queued on the way to this state, so the loop below sees only resends.
    queued();
    // Replies of every earlier step, plus a region-info reply with other fields, arrive while the
    // first read is pending. Each must leave the state, the single region and the empty version
    // alone, and must queue exactly one resend of that read.
    for (const auto& late : std::vector<std::vector<std::uint8_t>>{
             {'G', 9}, {'*', 'X'}, {'R', 1}, {'T', 2, 'a', 'b'}, {'S', 0}, {'I', 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}}) {
        reply(late);
        EXPECT_EQ(device.crashFetchState, CrashFetchMemory) << late[0];
        ASSERT_EQ(device.crashDump.regions.size(), 1u) << late[0];
        EXPECT_EQ(device.crashDump.version, "");
        EXPECT_EQ(queued(), std::deque<Report>{reports::ReadMemory(60, 0x1000)}) << late[0];
    }
    // The resends above are answered too: only the first answer is stored, at its address.
    std::vector<std::uint8_t> memory{'M', 60, 0, 0};
    // The header says 60, and the 60 bytes of 0xAB that follow fill buffer bytes 0 to 59.
    memory.resize(64, 0xAB);
    reply(memory);
    // These repeat a 60-byte answer after the read has moved on. The pending read wants the last
    // 10 bytes at 0x1000 + 60 = 0x103C, so byte 60 keeps its zero.
    for (int i = 0; i < 6; ++i) reply({'M', 60, 0, 0, 0xEE});
    EXPECT_EQ(device.crashReadAddress, 0x1000u + 60);
    EXPECT_EQ(device.crashDump.buffers[0][60], 0);
    // Ten bytes complete the 70: byte 60 takes 0xCD, the zero padding fills bytes 61 to 69, and
    // the fetch ends.
    reply({'M', 10, 0, 0, 0xCD});
    EXPECT_EQ(device.crashFetchState, CrashFetchDone);
    EXPECT_EQ(device.crashDump.buffers[0][60], 0xCD);
    queued();
    // After the end, a memory reply neither writes anything nor queues a new request.
    reply({'M', 10, 0, 0, 0xEE});
    EXPECT_EQ(device.crashDump.buffers[0][60], 0xCD);
    EXPECT_TRUE(queued().empty());
}

TEST(CrashReport, ReasonLines) {
    struct Case {
        std::uint32_t reason;
        const char* line;
    };
    // The expected text for reason 2 holds the task name's NUL. Read as a C string, the table
    // entry would stop at that NUL, so this array, taken at its full size less the terminator,
    // supplies the whole text.
    static const char kOverflow[] = "\n\n\nStack Overflow (idle\0x)\n\nInterrupt";
    const Case cases[] = {
        {0, "\n\n\nHard Fault\n\nInterrupt"},
        {1, "\n\n\nUnassigned interrupt called\n\nInterrupt"},
        {2, "\n\n\nStack Overflow (idle\0x)\n\nInterrupt"},
        {7, "\n\n\nerror - unknown crash reason\n\nInterrupt"},
    };
    for (const Case& c : cases) {
        CrashDump dump;
        dump.reason = c.reason;
        // The name's six bytes include a NUL before the x, so the report has to copy it by length
        // rather than stop at the NUL.
        dump.taskName = std::string("idle\0x", 6);
        const std::string expected = c.reason == 2 ? std::string(kOverflow, sizeof kOverflow - 1)
                                                   : std::string(c.line);
        EXPECT_NE(CrashReportText(dump, LocalTime(2024, 2, 29, 23, 59, 58)).find(expected), std::string::npos)
            << c.reason;
    }
    // An all-default dump has reason 0 and an empty version, so the first line ends at "v" and the
    // reason text is Hard Fault. The weekday Thu comes from LocalTime's mktime call.
    const std::string text = CrashReportText(CrashDump{}, LocalTime(2024, 2, 29, 23, 59, 58));
    EXPECT_EQ(text.substr(0, text.find("Hard")), "Vantorell Orlune v\nThu Feb 29 23:59:58 2024\n\n\n");
    // Each field is zero-padded to two digits: minute 0 and second 9 become 00 and 09.
    EXPECT_EQ(CrashReportName(LocalTime(2026, 12, 12, 17, 0, 9)), "error-2026-12-12-17-00-09.log");
}

TEST(CrashReport, RegionLinesHoldThirtyTwoBytes) {
    std::vector<std::uint8_t> bytes(70);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    // CrashRegion takes the end first and the start second, as the 00100000 address of the first
    // line shows. Its 0x46 = 70 bytes make lines of 32, 32 and 6 bytes.
    const std::string text = CrashRegionText(CrashRegion{0x100046, 0x100000, "ram"}, bytes);
    auto hex = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", bytes[i]);
            out += two;
        }
        return out;
    };
    EXPECT_EQ(text, "MEMORY REGION \"ram\"\n\n00100000\t" + hex(0, 32) + "\n00100020\t" + hex(32, 64) +
                        "\n00100040\t" + hex(64, 70) + "\n\n\n");
    // Bytes 64 to 69 are 0xA0 + 64 = 0xE0 up to 0xE5, written in uppercase without separators on
    // the last line.
    EXPECT_NE(text.find("\n00100040\tE0E1E2E3E4E5\n\n\n"), std::string::npos);
    // An empty region still gets its header and blank lines, but no address line.
    EXPECT_EQ(CrashRegionText(CrashRegion{5, 5, "none"}, {}), "MEMORY REGION \"none\"\n\n\n\n");
}

TEST(CrashReport, UnopenableFileGivesNoNameAndNoAppend) {
    testsupport::TempDir dir;
    // A folder with the exact name the time produces makes the report file impossible to open.
    std::filesystem::create_directory(dir.path() / "error-2023-01-02-03-04-05.log");  // a folder in the way
    EXPECT_EQ(WriteCrashReport(CrashDump{}, LocalTime(2023, 1, 2, 3, 4, 5), dir.path()), "");
    UiShared ui;
    HeadsetDevice device(DeviceThreadConfig{.ui = &ui});
    device.crashDump.regions = {CrashRegion{4, 0, "r"}};
    device.crashDump.buffers = {{1, 2, 3, 4}};
    // Three appends that must do nothing: an empty name from a failed write, a path that is a
    // folder, and region index 5 when only index 0 exists. The last one must not even create its
    // file.
    AppendCrashRegion(device, 0, "");
    AppendCrashRegion(device, 0, (dir.path() / "error-2023-01-02-03-04-05.log").string());
    AppendCrashRegion(device, 5, dir.file("other.log"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log"));
}

// The fuzz target's body over a fixed set of inputs, so that every sanitizer build runs it.
TEST(CrashReport, MalformedDumpsEndCleanly) {
    testsupport::TempDir dir;
    LogFile.Open(dir.file("utility.log"));
    // The fixed seed means every build feeds the same 2000 inputs.
    std::mt19937 random(16);
    std::vector<std::uint8_t> input;
    static const char kLetters[] = "*RSTGIM#";
    for (int run = 0; run < 2000; ++run) {
        // Input lengths run from 0 to 599, filled with random bytes.
        input.resize(random() % 600);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
        // Mostly the fetch's own letters, in its order, so that runs reach the memory reads.
        for (std::size_t i = 1, k = 0; i < input.size(); i += 1 + input[i - 1] % 65, ++k)
            if (random() % 4) input[i] = static_cast<std::uint8_t>(kLetters[std::min<std::size_t>(k, 6)]);
        // The test passes if all 2000 inputs return, with any sanitizer of the build watching.
        FuzzCrashReplies(input.data(), input.size());
    }
    LogFile.Close();
}

}  // namespace
