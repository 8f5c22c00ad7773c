/*
 * Checks the report builders byte for byte, along with the bootloader CRC, the brightness scaling,
 * and the byte orders and bounds of the reply parsers. Builder output is compared as hex text,
 * with refused requests expected to give empty reports. Parsers are fed zeroed 64-byte reply
 * buffers with a few leading bytes set.
 */
#include "device/hid_protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

namespace {

// Writes two upper-case hex digits and a space per byte, then drops the trailing space; an empty
// report gives an empty string.
std::string Hex(const Report& bytes) {
    std::string text;
    char piece[4];
    for (auto b : bytes) {
        std::snprintf(piece, sizeof piece, "%02X ", b);
        text += piece;
    }
    if (!text.empty()) text.pop_back();
    return text;
}

// Bytes 0 to 31, so each value equals its position, which shows where a block lands in a report.
std::array<std::uint8_t, 32> Counting32() {
    std::array<std::uint8_t, 32> data{};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    return data;
}

TEST(HidProtocol, ReportBytesPerBuilder) {
    const auto block = Counting32();
    const std::array<std::uint8_t, 3> piece{0xAA, 0xBB, 0xCC};
    const std::array<std::uint8_t, 33> too_long{};
    struct Row {
        const char* name;
        Report report;
        const char* bytes;
    };
    // Multi-byte values differ by builder: brightness 266 goes most significant first (01 0A),
    // while proximity and addresses go least significant first (500 is F4 01, 0x20001234 is 34 12
    // 00 20). The erase report's last byte, 7F, is the CRC checked in the test below.
    const Row rows[] = {
        {"version", reports::RequestVersion(), "00 2A"},
        {"serial", reports::RequestSerial(), "00 26"},
        {"usage stat 2", reports::RequestUsageStat(2), "00 5A 02"},
        {"fan 35", reports::SetFanSpeed(35), "00 46 23"},
        {"brightness 266, most significant first", reports::SetBrightness(266), "00 49 01 0A"},
        {"led", reports::SetLedColour(1.0f, 0.5f, 0.0f), "00 4C FF 7F 00"},
        {"led components outside 0..1 are saturated", reports::SetLedColour(2.0f, -1.0f, 0.999f),
         "00 4C FF 00 FE"},
        {"proximity -1", reports::SetProximityOffset(-1), "00 74 FF FF"},
        {"proximity 500", reports::SetProximityOffset(500), "00 74 F4 01"},
        {"refresh 90 Hz", reports::SetRefreshRate(1), "00 64 01"},
        {"restart", reports::Restart(), "00 42"},
        {"camera dfu", reports::EnterCameraDfu(), "00 65 42"},
        {"restart cameras", reports::RestartCameras(), "00 43"},
        {"read block 15", reports::ReadConfigBlock(15), "00 55 0F"},
        {"close write", reports::CloseConfigWrite(), "00 56"},
        {"fault summary", reports::RequestFaultSummary(), "00 52"},
        {"registers 3", reports::RequestFaultRegisters(3), "00 53 03"},
        {"task name", reports::RequestTaskName(), "00 54"},
        {"region count", reports::RequestRegionCount(), "00 47"},
        {"region 1", reports::RequestRegionDescriptor(1), "00 49 01"},
        {"memory 60 at 0x20001234", reports::ReadMemory(60, 0x20001234), "00 4D 3C 00 00 34 12 00 20"},
        {"memory 0 is refused", reports::ReadMemory(0, 0x20000000), ""},
        {"memory 61 is refused", reports::ReadMemory(61, 0x20000000), ""},
        {"erase 16 KiB at 0x404000", reports::BootloaderErase(1, 0x404000), "00 65 01 00 40 40 00 7F"},
        {"fallback erase", reports::BootloaderFallbackErase(), "00 22"},
        {"write 3 bytes", reports::BootloaderWrite(0x08020000, piece), "00 44 03 00 00 02 08 AA BB CC C5"},
        {"write 33 bytes is refused", reports::BootloaderWrite(0, too_long), ""},
        {"commit page", reports::BootloaderCommitPage(0x08020200), "00 50 00 00 02 02 08 2C"},
    };
    for (const auto& row : rows) EXPECT_EQ(Hex(row.report), row.bytes) << row.name;

    // There are three header bytes before the 32 data bytes, so the fourth byte is block[0], which
    // is 0. That makes 35 bytes, with 31 last.
    const Report write = reports::WriteConfigBlock(7, block);
    ASSERT_EQ(write.size(), 35u);
    EXPECT_EQ(Hex(Report(write.begin(), write.begin() + 4)), "00 57 07 00");
    EXPECT_EQ(write.back(), 31);

    // A 32-byte write is 40 bytes: a leading 0, the command, the length, four address bytes, the
    // data and the CRC. The CRC covers the 38 bytes between the leading 0 and itself.
    const Report full_piece = reports::BootloaderWrite(0x1000, block);
    ASSERT_EQ(full_piece.size(), 40u);
    EXPECT_EQ(full_piece.back(), Crc8Bootloader(std::span(full_piece).subspan(1, 38)));
}

TEST(HidProtocol, Crc8Bootloader) {
    const std::string abc = "abc";
    // Empty input gives 0, and the six erase bytes that follow the leading 0 give 0x7F, the erase
    // report's last byte.
    EXPECT_EQ(Crc8Bootloader(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())), 0x5F);
    EXPECT_EQ(Crc8Bootloader({}), 0x00);
    const std::array<std::uint8_t, 6> erase{0x65, 0x01, 0x00, 0x40, 0x40, 0x00};
    EXPECT_EQ(Crc8Bootloader(erase), 0x7F);
}

TEST(HidProtocol, BrightnessRawTruncatesFloatArithmetic) {
    // Pairs of percent and expected raw value; negative values and values above 100 go through the
    // same arithmetic.
    const std::pair<int, int> rows[] = {{-20, 6},   {-1, 47},   {0, 50},    {1, 52},   {50, 158},
                                        {100, 266}, {101, 271}, {125, 404}, {150, 542}};
    for (auto [percent, raw] : rows) EXPECT_EQ(BrightnessRaw(percent), raw) << percent;
    // Far outside the range (a hand-edited settings file): saturated, never undefined.
    EXPECT_EQ(BrightnessRaw(-1000), 0);
    EXPECT_EQ(BrightnessRaw(2'000'000'000), 65535);
}

// Returns a zeroed reply buffer with the given bytes at its start.
ReplyBuffer Reply(std::initializer_list<std::uint8_t> head) {
    ReplyBuffer reply{};
    std::copy(head.begin(), head.end(), reply.begin());
    return reply;
}

// Stores the float's bits least significant byte first at the given offset.
void PutFloat(ReplyBuffer& reply, std::size_t at, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) reply[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// The fan duty at bytes 2 and 3 is read most significant first (0x1DB0 is 7600), while the floats
// are little-endian. The mainboard value is shown 273.15 lower (319 gives 45.85), and the display
// values as stored, with trailing zeros dropped (311).
TEST(HidProtocol, TelemetryMixesByteOrders) {
    ReplyBuffer reply = Reply({'#', 0, 0x1D, 0xB0});
    PutFloat(reply, 10, 319.0f);
    PutFloat(reply, 14, 310.5f);
    PutFloat(reply, 18, 311.0f);
    const Telemetry t = ParseTelemetry(reply);
    EXPECT_EQ(t.fanDuty, 7600);
    EXPECT_EQ(TelemetryLogText(t),
              "\"FanDuty\":7600,\"MainboardT\":45.85,\"DisplayLeftT\":310.5,\"DisplayRightT\":311");
}

// Text runs from the offset to the first zero or to the end of the buffer. Offset 1 of an all-x
// buffer gives 63 characters, a zero at 5 cuts that to 4, and offset 64 gives nothing.
TEST(HidProtocol, TextFieldsEndAtZeroOrAtTheBuffer) {
    ReplyBuffer reply{};
    reply.fill('x');
    reply[0] = '&';
    EXPECT_EQ(ReplyText(reply, 1), std::string(63, 'x'));
    reply[5] = 0;
    EXPECT_EQ(ReplyText(reply, 1), "xxxx");
    EXPECT_EQ(ReplyText(reply, 64), "");
}

TEST(HidProtocol, LengthPrefixedRepliesStayInsideTheBuffer) {
    struct Row {
        std::uint8_t length;
        std::size_t task_bytes, memory_bytes;
    };
    // The length byte at offset 1 is capped at 62 for a task name and at 60 for memory bytes, so
    // even 255 stays inside the buffer.
    const Row rows[] = {{0, 0, 0}, {5, 5, 5}, {60, 60, 60}, {62, 62, 60}, {255, 62, 60}};
    for (const auto& row : rows) {
        ReplyBuffer reply{};
        reply[1] = row.length;
        EXPECT_EQ(ParseTaskName(reply).size(), row.task_bytes) << int(row.length);
        EXPECT_EQ(ParseMemoryBytes(reply).size(), row.memory_bytes) << int(row.length);
    }
}

TEST(HidProtocol, FaultRepliesAreLittleEndian) {
    // The reason is at byte 1, followed by a 16-bit irq and two 32-bit registers, all least
    // significant first.
    const FaultSummary summary =
        ParseFaultSummary(Reply({'R', 2, 0x34, 0x12, 0x01, 0x00, 0x00, 0x40, 0x00, 0x04, 0x00, 0x00}));
    EXPECT_EQ(summary.reason, 2u);
    EXPECT_EQ(summary.irq, 0x1234u);
    EXPECT_EQ(summary.hfsr, 0x40000001u);
    EXPECT_EQ(summary.cfsr, 0x400u);

    // Register sets 0 to 2 carry 15 words, set 3 carries eight, and any other set carries none;
    // the words start at byte 4.
    for (auto [set, words] : {std::pair{0, 15}, {2, 15}, {3, 8}, {4, 0}, {255, 0}}) {
        ReplyBuffer reply = Reply({'S', static_cast<std::uint8_t>(set)});
        reply[4] = 0x78, reply[5] = 0x56, reply[6] = 0x34, reply[7] = 0x12;
        const auto parsed = ParseFaultRegisters(reply);
        ASSERT_EQ(parsed.words.size(), static_cast<std::size_t>(words)) << set;
        if (words) {
            EXPECT_EQ(parsed.words[0], 0x12345678u);
        }
    }

    // The index is at byte 1, the start at byte 4, the end at byte 8, and the name runs from byte
    // 12.
    ReplyBuffer descriptor =
        Reply({'I', 1, 0, 0, 0x00, 0x10, 0x00, 0x20, 0x46, 0x10, 0x00, 0x20, 'h', 'e', 'a', 'p'});
    const RegionDescriptor d = ParseRegionDescriptor(descriptor);
    EXPECT_EQ(d.index, 1);
    EXPECT_EQ(d.region.start, 0x20001000u);
    EXPECT_EQ(d.region.end, 0x20001046u);
    EXPECT_EQ(d.region.name, "heap");
}

}  // namespace
