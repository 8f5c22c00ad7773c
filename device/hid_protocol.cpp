/*
 * Builds the byte reports sent to the headset and decodes fields at fixed positions in its 64-byte
 * replies. Every builder starts from Command, which writes the report number 0x00 and the command
 * letter, then appends its payload. The bootloader builders hand the finished report to WithCrc
 * last, because it appends the checksum of everything before it. The Read helpers return zero or
 * empty text when a field would run past the buffer, and the parsers use only offsets inside it.
 */
#include "device/hid_protocol.h"

#include <algorithm>
#include <bit>
#include <locale>
#include <sstream>

std::uint8_t Crc8(std::span<const std::uint8_t> bytes, std::uint8_t initial) {
    std::uint8_t crc = initial;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        // Each byte is XORed in and then shifted out most significant bit first; whenever the top
        // bit was set, the shifted value is XORed with 0x07.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : crc << 1;
    }
    return crc;
}

std::uint8_t Crc8Bootloader(std::span<const std::uint8_t> bytes) { return Crc8(bytes, 0x00); }

std::uint16_t BrightnessRaw(std::int32_t percent) {
    const float b = static_cast<float>(percent);
    // Two lines that meet at 100 %: -20 gives 6.8, truncated to 6; 100 gives 266 by either branch;
    // 150 gives 50 × 5.53 + 266 = 542.5, returned as 542.
    const float raw = percent <= 100 ? b * 0.01f * 216.0f + 50.0f : (b - 100.0f) * 0.01f * 553.0f + 266.0f;
    // A setting far outside its range must not make the conversion undefined.
    return static_cast<std::uint16_t>(std::clamp(raw, 0.0f, 65535.0f));
}

std::uint8_t ColourByte(float component) {
    // Saturated first: a float outside 0..255 (or NaN) has no byte value.
    if (!(component > 0.0f)) return 0;
    if (component >= 1.0f) return 255;
    // 0.5 gives 127.5, which truncates to 127; only 1 or more reaches 255, so 0.999 gives 254.
    return static_cast<std::uint8_t>(component * 255.0f);
}

namespace {

void AppendU32Le(Report& report, std::uint32_t value) {
    // Lowest byte first: 0x12345678 appends 78 56 34 12.
    for (int i = 0; i < 4; ++i) report.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Bootloader commands carry the CRC-8 of every byte after the report number.
Report WithCrc(Report report) {
    // subspan(1) skips the report number, so the checksum covers the letter and the payload; every
    // payload byte must already be in place.
    report.push_back(Crc8Bootloader(std::span(report).subspan(1)));
    return report;
}

Report Command(char letter) { return {0x00, static_cast<std::uint8_t>(letter)}; }

Report Command(char letter, std::uint8_t value) { return {0x00, static_cast<std::uint8_t>(letter), value}; }

}  // namespace

namespace reports {

Report RequestVersion() { return Command('*'); }
Report RequestSerial() { return Command('&'); }
Report RequestUsageStat(std::uint8_t statistic) { return Command('Z', statistic); }
Report SetFanSpeed(std::uint8_t percent) { return Command('F', percent); }

Report SetBrightness(std::uint16_t raw) {
    Report report = Command('I');
    // Unlike the other multi-byte fields, the high byte goes first: raw 266 (0x010A) sends 01 0A.
    report.push_back(static_cast<std::uint8_t>(raw >> 8));
    report.push_back(static_cast<std::uint8_t>(raw & 0xFF));
    return report;
}

Report SetLedColour(float r, float g, float b) {
    Report report = Command('L');
    for (float component : {r, g, b}) {
        report.push_back(ColourByte(component));
    }
    return report;
}

Report SetProximityOffset(std::int16_t offset) {
    // The cast keeps the two's-complement bits, low byte first: -1 sends FF FF, and 300 sends 2C
    // 01.
    const auto bits = static_cast<std::uint16_t>(offset);
    Report report = Command('t');
    report.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    report.push_back(static_cast<std::uint8_t>(bits >> 8));
    return report;
}

Report SetRefreshRate(std::uint8_t code) { return Command('d', code); }
Report Restart() { return Command('B'); }
Report EnterCameraDfu() { return Command('e', 'B'); }
Report RestartCameras() { return Command('C'); }
Report ReadConfigBlock(std::uint8_t block) { return Command('U', block); }

Report WriteConfigBlock(std::uint8_t block, std::span<const std::uint8_t, kConfigBlockSize> data) {
    Report report = Command('W', block);
    report.insert(report.end(), data.begin(), data.end());
    return report;
}

Report CloseConfigWrite() { return Command('V'); }

Report RequestFaultSummary() { return Command('R'); }
Report RequestFaultRegisters(std::uint8_t set) { return Command('S', set); }
Report RequestTaskName() { return Command('T'); }
Report RequestRegionCount() { return Command('G'); }
Report RequestRegionDescriptor(std::uint8_t index) { return Command('I', index); }

Report ReadMemory(std::uint8_t count, std::uint32_t address) {
    if (count < 1 || count > kMemoryReadMax) return {};
    Report report = Command('M', count);
    // Layout: 00, 'M', count, two zero bytes, then the address low byte first, nine bytes in all.
    report.push_back(0x00);
    report.push_back(0x00);
    AppendU32Le(report, address);
    return report;
}

Report BootloaderErase(std::uint8_t kind, std::uint32_t address) {
    Report report = Command('e', kind);
    AppendU32Le(report, address);
    return WithCrc(std::move(report));
}

Report BootloaderFallbackErase() { return Command('"'); }

Report BootloaderWrite(std::uint32_t address, std::span<const std::uint8_t> piece) {
    // The size is checked before the narrowing cast, so the length byte always equals the piece
    // size (0..32).
    if (piece.size() > kBootloaderPieceMax) return {};
    Report report = Command('D', static_cast<std::uint8_t>(piece.size()));
    AppendU32Le(report, address);
    report.insert(report.end(), piece.begin(), piece.end());
    return WithCrc(std::move(report));
}

Report BootloaderCommitPage(std::uint32_t address) {
    Report report = Command('P', 0x00);
    AppendU32Le(report, address);
    return WithCrc(std::move(report));
}

}  // namespace reports

std::uint16_t ReadU16Le(const ReplyBuffer& reply, std::size_t at) {
    // A field that straddles the end is rejected: at 63 returns 0, which callers cannot tell from
    // a real zero.
    if (at + 2 > reply.size()) return 0;
    return static_cast<std::uint16_t>(reply[at] | (reply[at + 1] << 8));
}

std::uint32_t ReadU32Le(const ReplyBuffer& reply, std::size_t at) {
    if (at + 4 > reply.size()) return 0;
    return static_cast<std::uint32_t>(reply[at]) | (static_cast<std::uint32_t>(reply[at + 1]) << 8) |
           (static_cast<std::uint32_t>(reply[at + 2]) << 16) |
           (static_cast<std::uint32_t>(reply[at + 3]) << 24);
}

std::string ReplyText(const ReplyBuffer& reply, std::size_t at) {
    if (at >= reply.size()) return {};
    const auto begin = reply.begin() + static_cast<std::ptrdiff_t>(at);
    return std::string(begin, std::find(begin, reply.end(), std::uint8_t{0}));
}

Telemetry ParseTelemetry(const ReplyBuffer& reply) {
    Telemetry t;
    t.fanDuty = static_cast<std::uint16_t>((reply[2] << 8) | reply[3]);  // the one big-endian reply field
    // The temperatures are 32-bit little-endian words taken bit for bit as floats, at bytes 10, 14
    // and 18.
    t.mainboardT = std::bit_cast<float>(ReadU32Le(reply, 10));
    t.displayLeftT = std::bit_cast<float>(ReadU32Le(reply, 14));
    t.displayRightT = std::bit_cast<float>(ReadU32Le(reply, 18));
    return t;
}

std::string TelemetryLogText(const Telemetry& t) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The classic locale keeps the number format independent of the global locale; only the
    // mainboard value is moved from kelvin by 273.15, in double arithmetic.
    out << "\"FanDuty\":" << t.fanDuty << ",\"MainboardT\":" << (t.mainboardT - 273.15)
        << ",\"DisplayLeftT\":" << t.displayLeftT << ",\"DisplayRightT\":" << t.displayRightT;
    return out.str();
}

FaultSummary ParseFaultSummary(const ReplyBuffer& reply) {
    // Brace order follows the struct's members: reason from byte 1, irq as 16 bits at 2, hfsr at
    // 4, cfsr at 8.
    return {reply[1], ReadU16Le(reply, 2), ReadU32Le(reply, 4), ReadU32Le(reply, 8)};
}

FaultRegisterSet ParseFaultRegisters(const ReplyBuffer& reply) {
    FaultRegisterSet result;
    result.set = reply[1];
    // Fifteen words from byte 4 end exactly at byte 63, the last byte of the buffer.
    const std::size_t count = result.set <= 2 ? 15 : (result.set == 3 ? 8 : 0);
    for (std::size_t i = 0; i < count; ++i) result.words.push_back(ReadU32Le(reply, 4 + 4 * i));
    return result;
}

namespace {

// The length byte may claim more than the report holds; never read past it.
std::vector<std::uint8_t> LengthPrefixed(const ReplyBuffer& reply, std::size_t data_at) {
    // reply[1] is the length byte; with data at 4, a claimed length of 200 is cut to the 60 bytes
    // left.
    const std::size_t count = std::min<std::size_t>(reply[1], reply.size() - data_at);
    const auto begin = reply.begin() + static_cast<std::ptrdiff_t>(data_at);
    return {begin, begin + static_cast<std::ptrdiff_t>(count)};
}

}  // namespace

std::vector<std::uint8_t> ParseTaskName(const ReplyBuffer& reply) { return LengthPrefixed(reply, 2); }

std::vector<std::uint8_t> ParseMemoryBytes(const ReplyBuffer& reply) { return LengthPrefixed(reply, 4); }

RegionDescriptor ParseRegionDescriptor(const ReplyBuffer& reply) {
    RegionDescriptor d;
    d.index = reply[1];
    // The fields are assigned by name, so the struct declaring end before start does not matter.
    d.region.start = ReadU32Le(reply, 4);
    d.region.end = ReadU32Le(reply, 8);
    d.region.name = ReplyText(reply, 12);
    return d;
}
