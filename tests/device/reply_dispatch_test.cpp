// The reply handlers of every identity, driven without the thread.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <regex>

#include "core/log.h"
#include "device/headset_device.h"
#include "tests/support/temp_dir.h"

namespace {

// The buffer starts zeroed and the given bytes are copied to its start, so every field not listed
// reads as 0.
ReplyBuffer Reply(std::initializer_list<std::uint8_t> head) {
    ReplyBuffer reply{};
    std::copy(head.begin(), head.end(), reply.begin());
    return reply;
}

// The letter goes in byte 0 and the text follows; the zeroed rest ends the text.
ReplyBuffer TextReply(char letter, const std::string& text) {
    ReplyBuffer reply{};
    reply[0] = static_cast<std::uint8_t>(letter);
    std::copy(text.begin(), text.end(), reply.begin() + 1);
    return reply;
}

// Copies the queue under its lock, so checks see a snapshot and the queue itself stays untouched.
std::vector<Report> Queued(HeadsetDevice& device) {
    std::lock_guard lock(device.queueMutex);
    return {device.reportQueue.begin(), device.reportQueue.end()};
}

// A fresh device for each row of a table.
struct Ctx {
    UiShared ui;
    HeadsetDevice device{DeviceThreadConfig{.ui = &ui}};
};

struct DispatchFixture : ::testing::Test {
    UiShared ui;
    HeadsetDevice device{DeviceThreadConfig{.ui = &ui}};
    // A count of 64 stands for a full reply read; rows pass 0 to stand for nothing read.
    void Dispatch(const ReplyBuffer& reply, int count = 64) { device.DispatchReply(reply, count); }
};

TEST(ReplyDispatch, NormalIdentityReplies) {
    struct Row {
        const char* name;
        std::function<void(Ctx&)> setup;
        ReplyBuffer reply;
        int count;
        std::function<void(Ctx&)> check;
    };
    auto none = [](Ctx&) {};
    std::string long_text(63, 'Q');
    ReplyBuffer long_reply{};
    // The '&' reply has no zero byte after its 63 text bytes, so the serial must stop at the
    // buffer's end.
    long_reply.fill('Q');
    long_reply[0] = '&';
    const Row rows[] = {
        {"serial", none, TextReply('&', "VO2E1234"), 64,
         [](auto& f) { EXPECT_EQ(f.device.serial.Get(), "VO2E1234"); }},
        {"version", none, TextReply('*', "1.4.12"), 64,
         [](auto& f) { EXPECT_EQ(f.device.firmwareVersion.Get(), "1.4.12"); }},
        {"63-byte serial ends with the buffer", none, long_reply, 64,
         [&](auto& f) { EXPECT_EQ(f.device.serial.Get(), long_text); }},
        {"nothing read changes nothing", none, TextReply('&', "VO2E"), 0,
         [](auto& f) { EXPECT_EQ(f.device.serial.Get(), ""); }},
        {"noise letters are ignored", none, TextReply('%', "x"), 64,
         [](auto& f) { EXPECT_TRUE(Queued(f.device).empty()); }},
        {"letters below '#' are ignored", none, TextReply('\x22', "VO2E"), 64,
         [](auto& f) { EXPECT_EQ(f.device.serial.Get(), ""); }},
        {"stat 0 chains to stat 1", [](auto& f) { f.device.statsPhase = 0; }, Reply({'Z', 100, 0, 0, 0}), 64,
         [](auto& f) {
             // Bytes 1 to 4 are read little-endian and multiplied by 10: 100 gives 1000. The next
             // stat's request is queued.
             EXPECT_EQ(f.device.usageStats[0], 1000);
             EXPECT_EQ(f.device.statsPhase, 1u);
             EXPECT_EQ(Queued(f.device), std::vector<Report>{reports::RequestUsageStat(1)});
         }},
        {"stat 1 chains to stat 2", [](auto& f) { f.device.statsPhase = 1; }, Reply({'Z', 0x10, 0x27, 0, 0}),
         64,
         [](auto& f) {
             // 0x2710 is 10000, stored as 100000.
             EXPECT_EQ(f.device.usageStats[1], 100000);
             EXPECT_EQ(Queued(f.device), std::vector<Report>{reports::RequestUsageStat(2)});
         }},
        {"stat 2 ends the cycle", [](auto& f) { f.device.statsPhase = 2; },
         Reply({'Z', 0xFF, 0xFF, 0xFF, 0xFF}), 64,
         [](auto& f) {
             // 0xFFFFFFFF is 4294967295; times 10 it needs more than 32 bits and is stored whole.
             EXPECT_EQ(f.device.usageStats[2], 42949672950);
             // Phase 3 ends the cycle: the value is stored and no further request is queued.
             EXPECT_EQ(f.device.statsPhase, 3u);
             EXPECT_TRUE(Queued(f.device).empty());
         }},
        {"stat without a cycle", [](auto& f) { f.device.statsPhase = 3; }, Reply({'Z', 1}), 64,
         [](auto& f) { EXPECT_EQ(f.device.usageStats[0], -1); }},
        {"stat behind an idle window",
         [](auto& f) {
             f.device.statsPhase = 0;
             // While activity is low the reply is ignored: the stat keeps its initial -1 and the
             // phase stays 0.
             f.ui.low_activity = true;
         },
         Reply({'Z', 1}), 64,
         [](auto& f) {
             EXPECT_EQ(f.device.usageStats[0], -1);
             EXPECT_EQ(f.device.statsPhase, 0u);
         }},
        {"config block awaited",
         [](auto& f) {
             f.ui.memory_config_busy = true;
             // Block 15 is awaited during a configuration job, so its 32 bytes go to area bytes
             // 480 to 511.
             f.device.pendingConfigBlock = 15;
         },
         [] {
             ReplyBuffer r = Reply({'U', 15});
             // Block bytes start at reply byte 2, after the letter and the block index.
             for (int i = 0; i < 32; ++i) r[2 + i] = static_cast<std::uint8_t>(0xA0 + i);
             // Byte 34 lies past the 32 block bytes and must not be copied anywhere.
             r[34] = 0xEE;  // past the block
             return r;
         }(),
         64,
         [](auto& f) {
             // 255 marks that no block is awaited any longer.
             EXPECT_EQ(f.device.pendingConfigBlock, 255);
             EXPECT_EQ(f.device.configArea[15 * 32], 0xA0);
             EXPECT_EQ(f.device.configArea[511], 0xA0 + 31);
         }},
        {"config block not awaited",
         [](auto& f) {
             f.ui.memory_config_busy = true;
             // With no block awaited, a 'U' reply changes nothing.
             f.device.pendingConfigBlock = 255;
         },
         Reply({'U', 0, 0x55}), 64, [](auto& f) { EXPECT_EQ(f.device.configArea[0], 0); }},
        {"config block outside a configuration job", [](auto& f) { f.device.pendingConfigBlock = 0; },
         Reply({'U', 0, 0x55}), 64,
         [](auto& f) {
             // Outside a configuration job the reply is ignored, and even the awaited index stays
             // as it was.
             EXPECT_EQ(f.device.configArea[0], 0);
             EXPECT_EQ(f.device.pendingConfigBlock, 0);
         }},
        {"telemetry during the fan test", [](auto& f) { f.ui.fan_test_running = true; },
         Reply({'#', 0, 0x24, 0xB8}), 64,
         [](auto& f) { EXPECT_EQ(f.device.rpmSamples.Get(), std::vector<std::uint32_t>{9400}); }},
        {"telemetry without the fan test", none, Reply({'#', 0, 0x24, 0xB8}), 64,
         [](auto& f) { EXPECT_TRUE(f.device.rpmSamples.Get().empty()); }},
    };
    // Each row gets a fresh device set to normal mode before its setup, so no state carries over
    // between rows. In the telemetry rows bytes 2 and 3 read big-endian: 0x24B8 is 9400 rpm.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Ctx c;
        c.device.SetMode(DeviceMode::Normal);
        row.setup(c);
        c.device.DispatchReply(row.reply, row.count);
        row.check(c);
    }
}

TEST_F(DispatchFixture, CameraDfuModeStillReadsNormalReplies) {
    // Camera DFU mode still handles the '*' version reply as normal mode does.
    device.SetMode(DeviceMode::CameraDfu);
    Dispatch(TextReply('*', "2.0.1"));
    EXPECT_EQ(device.firmwareVersion.Get(), "2.0.1");
}

TEST_F(DispatchFixture, BootloaderRepliesAreAcknowledgementsUnlessTheVersionIsExpected) {
    device.SetMode(DeviceMode::Bootloader);
    // In bootloader mode byte 0 is a status stored as is, and every reply sets the
    // acknowledgement, even status 0.
    Dispatch(Reply({5}));
    EXPECT_EQ(device.bootloaderStatus, 5u);
    EXPECT_EQ(device.bootloaderAck, 1);

    device.bootloaderAck = 0;
    Dispatch(Reply({0}));
    EXPECT_EQ(device.bootloaderStatus, 0u);
    EXPECT_EQ(device.bootloaderAck, 1);

    device.bootloaderAck = 0;
    device.expectBootloaderVersion = 1;
    // While a version is expected, a reply with a zero first byte gives an empty version, clears
    // the expectation and sets no acknowledgement.
    Dispatch(Reply({0}));
    EXPECT_EQ(device.bootloaderVersion.Get(), "");
    EXPECT_EQ(device.bootloaderAck, 0);
    EXPECT_EQ(device.expectBootloaderVersion, 0);

    device.expectBootloaderVersion = 1;
    // With the expectation set again, the reply text becomes the bootloader version.
    Dispatch(Reply({'B', 'L', ' ', '1', '.', '2'}));
    EXPECT_EQ(device.bootloaderVersion.Get(), "BL 1.2");
}

TEST_F(DispatchFixture, TelemetryIsLoggedOnlyWhenRequested) {
    testsupport::TempDir dir;
    LogFile.Open(dir.file("utility.log"));
    device.SetMode(DeviceMode::Normal);
    // Bytes 2 and 3, 0x1DB0 read big-endian, are logged as FanDuty 7600.
    ReplyBuffer telemetry = Reply({'#', 0, 0x1D, 0xB0});
    for (auto [at, value] : {std::pair{10, 319.0f}, {14, 310.5f}, {18, 311.0f}}) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Each float is written little-endian at byte 10, 14 and 18. The first is logged as 319.0
        // - 273.15 = 45.85; the other two appear as given.
        for (int i = 0; i < 4; ++i) telemetry[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    Dispatch(telemetry);  // not requested
    device.telemetryLogRequest = 1;
    // Of the two replies after the request only one is logged, because the request is cleared by
    // the first logged line.
    Dispatch(telemetry);
    Dispatch(telemetry);
    LogFile.Close();
    const std::string log = testsupport::ReadText(dir.file("utility.log"));
    // The whole log must be exactly one timestamped line, which shows the unrequested first reply
    // was not logged.
    EXPECT_TRUE(std::regex_match(
        log,
        std::regex(
            R"(\d\d-\d\d \d\d:\d\d:\d\d \| "FanDuty":7600,"MainboardT":45.85,"DisplayLeftT":310.5,"DisplayRightT":311\n)")))
        << log;
    EXPECT_EQ(device.telemetryLogRequest, 0);
}

// The fault identity: each reply stores its fields and queues the next request.
TEST_F(DispatchFixture, FaultFetchWalksEveryStateToTheEnd) {
    // In the fault identity every reply fills the dump and queues the request for the next stage,
    // until the fetch is done.
    device.SetMode(DeviceMode::Fault);
    device.crashFetchState = 0;
    // Takes the only queued report and empties the queue; with zero or several reports queued it
    // returns an empty report, which fails the comparison.
    auto next = [&] {
        auto queued = Queued(device);
        std::lock_guard lock(device.queueMutex);
        device.reportQueue.clear();
        return queued.size() == 1 ? queued[0] : Report{};
    };
    Dispatch(TextReply('*', "F1.0"));
    EXPECT_EQ(next(), reports::RequestFaultSummary());
    // Reason 2 and IRQ 5 in bytes 1 and 2, then two little-endian 32-bit words at bytes 4 and 8.
    Dispatch(Reply({'R', 2, 5, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(next(), reports::RequestFaultRegisters(0));
    for (std::uint8_t set = 0; set < 4; ++set) {
        ReplyBuffer regs = Reply({'S', set});
        // Register set k starts at regs[15 * k], as the checks below on 0, 15, 30 and 45 show; set
        // 3 ends the sets and asks for the task name.
        regs[4] = static_cast<std::uint8_t>(0x10 + set);
        Dispatch(regs);
        EXPECT_EQ(next(), set < 3 ? reports::RequestFaultRegisters(set + 1) : reports::RequestTaskName());
    }
    // The task name takes the byte count given, 4 here, with the embedded NUL kept.
    Dispatch(Reply({'T', 4, 'i', 'd', 0, 'e'}));
    EXPECT_EQ(next(), reports::RequestRegionCount());
    Dispatch(Reply({'G', 2}));
    EXPECT_EQ(next(), reports::RequestRegionDescriptor(0));
    // Region 0: 70 bytes at 0x1000; region 1 empty.
    Dispatch(Reply({'I', 0, 0, 0, 0x00, 0x10, 0, 0, 0x46, 0x10, 0, 0, 's', 't', 'k'}));
    EXPECT_EQ(next(), reports::RequestRegionDescriptor(1));
    Dispatch(Reply({'I', 1, 0, 0, 0x00, 0x20, 0, 0, 0x00, 0x20, 0, 0, 'e'}));
    // Memory is read in chunks of at most 60 bytes: 60 from 0x1000, then the remaining 10 from
    // 0x103C.
    EXPECT_EQ(next(), reports::ReadMemory(60, 0x1000));
    ReplyBuffer memory = Reply({'M', 60});
    // Data starts at reply byte 4, so 0xAB becomes the first byte of region 0.
    memory[4] = 0xAB;
    Dispatch(memory);
    EXPECT_EQ(next(), reports::ReadMemory(10, 0x1000 + 60));
    Dispatch(Reply({'M', 10}));
    // Region 1 is empty and is never read, so after the last chunk nothing is queued and the fetch
    // is done.
    EXPECT_EQ(next(), Report{});
    EXPECT_EQ(device.crashFetchState, CrashFetchDone);

    const CrashDump& dump = device.crashDump;
    EXPECT_EQ(dump.version, "F1.0");
    EXPECT_EQ(dump.reason, 2u);
    EXPECT_EQ(dump.irq, 5u);
    EXPECT_EQ(dump.hfsr, 1u);
    EXPECT_EQ(dump.cfsr, 2u);
    EXPECT_EQ(dump.regs[0], 0x10u);
    EXPECT_EQ(dump.regs[15], 0x11u);
    EXPECT_EQ(dump.regs[30], 0x12u);
    EXPECT_EQ(dump.regs[45], 0x13u);
    EXPECT_EQ(dump.taskName, std::string("id\0e", 4));
    ASSERT_EQ(dump.regions.size(), 2u);
    EXPECT_EQ(dump.regions[0].name, "stk");
    EXPECT_EQ(dump.buffers[0].size(), 70u);
    EXPECT_EQ(dump.buffers[0][0], 0xAB);
    EXPECT_EQ(dump.buffers[1].size(), 0u);
    EXPECT_EQ(device.crashBytesRead, 70u);
    // The region index ends one past the last region.
    EXPECT_EQ(device.crashRegionIndex, 2);
}

TEST_F(DispatchFixture, FaultRepliesThatDoNotBelongRepeatTheRequest) {
    device.SetMode(DeviceMode::Fault);
    struct Row {
        const char* name;
        std::int32_t state;
        ReplyBuffer reply;
        Report repeated;
    };
    // Each row pairs a fetch state with a reply that does not belong to it; the state must stay
    // and the request for that state be queued once more.
    const Row rows[] = {
        {"telemetry during the summary", 1, Reply({'#', 1}), reports::RequestFaultSummary()},
        {"register set 4", 3, Reply({'S', 4}), reports::RequestFaultRegisters(1)},
        {"memory before the reads", 7, Reply({'M', 60}), reports::RequestRegionCount()},
        {"descriptor before the count", 6, Reply({'I', 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         reports::RequestTaskName()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(device.queueMutex);
            // The queue is emptied before each row so only that row's repeated request is seen.
            device.reportQueue.clear();
        }
        device.crashFetchState = row.state;
        Dispatch(row.reply);
        EXPECT_EQ(device.crashFetchState, row.state);
        EXPECT_EQ(Queued(device), std::vector<Report>{row.repeated});
        // A refused reply leaves no region in the dump.
        EXPECT_TRUE(device.crashDump.regions.empty());
    }
}

TEST_F(DispatchFixture, GarbledRegionDescriptorsAreBounded) {
    device.SetMode(DeviceMode::Fault);
    device.crashFetchState = CrashFetchRegionCount;
    // Three regions are announced, so the fetch moves on to memory only after three accepted
    // descriptors.
    Dispatch(Reply({'G', 3}));
    // end below start: an empty region; a 4 GiB region: cut; a repeated index: refused.
    Dispatch(Reply({'I', 0, 0, 0, 0x00, 0x10, 0, 0, 0x00, 0x01, 0, 0}));
    // Index 0 again: the repeat is refused and not counted.
    Dispatch(Reply({'I', 0, 0, 0, 0x00, 0x10, 0, 0, 0x00, 0x01, 0, 0}));
    // An end of 0xFFFFFFFF is cut so the buffer holds at most 1 MiB, and the end is moved to match
    // (start 0).
    Dispatch(Reply({'I', 1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    Dispatch(Reply({'I', 2, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}));
    const CrashDump& dump = device.crashDump;
    ASSERT_EQ(dump.regions.size(), 3u);
    EXPECT_EQ(dump.buffers[0].size(), 0u);
    EXPECT_EQ(dump.regions[0].end, dump.regions[0].start);
    EXPECT_LE(dump.buffers[1].size(), 1u << 20);
    EXPECT_EQ(dump.regions[1].end, dump.buffers[1].size());
    EXPECT_EQ(device.crashFetchState, CrashFetchMemory);
    // An oversized memory reply fills no more than the buffer holds.
    device.crashRegionIndex = 2;
    device.crashReadAddress = 0x8;
    // A reply claiming 255 bytes at offset 8 of a 16-byte region leaves the buffer at 16 bytes.
    Dispatch(Reply({'M', 255}));
    EXPECT_EQ(dump.buffers[2].size(), 16u);
}

TEST(ModelCode, FromTheSerial) {
    const std::pair<const char*, const char*> rows[] = {
        {"", ""}, {"VO2E12", "VO2E"}, {"VO2E", "VO2E"}, {"VO2A1", "VO2"}, {"VO1x", "VO1"}, {"VO", "VO"}};
    UiShared ui;
    HeadsetDevice device(DeviceThreadConfig{.ui = &ui});
    for (auto [serial, code] : rows) {
        // The same device is reused with a new serial per row, so the code is derived from the
        // current serial every call.
        device.serial.Set(serial);
        EXPECT_EQ(device.GetModelCode(), code) << serial;
    }
}

}  // namespace
