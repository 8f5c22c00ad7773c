#pragma once
// The byte-level HID protocol with the headset: report builders and reply parsers.
// Pure functions over bytes; HeadsetDevice owns the queue, the handle and the thread.
//
// A report starts with the HID report number 0x00 and a command letter; its length is exact
// (the HID layer pads it). Numbers are little-endian except where a builder says otherwise.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

using Report = std::vector<std::uint8_t>;

// USB identities, vendor:product.
inline constexpr std::uint16_t kHeadsetVendorId = 0x35BD;
inline constexpr std::uint16_t kHeadsetNormalProductId = 0x0101;
inline constexpr std::uint16_t kHeadsetBootloaderProductId = 0x4004;
inline constexpr std::uint16_t kHeadsetFaultProductId = 0x1001;
inline constexpr std::uint16_t kEyeCameraProductId = 0x0202;
inline constexpr std::uint16_t kEyeCameraDfuProductId = 0x0282;

enum class DeviceMode : std::uint32_t { None = 0, Normal = 1, Bootloader = 2, CameraDfu = 3, Fault = 4 };

// Every reply is read into a buffer of this size; fields sit at fixed positions in it.
inline constexpr std::size_t kReplySize = 64;
using ReplyBuffer = std::array<std::uint8_t, kReplySize>;

inline constexpr std::size_t kConfigBlockSize = 32;
inline constexpr std::size_t kBootloaderPieceMax = 32;
inline constexpr std::size_t kMemoryReadMax = 60;

// CRC-8 with polynomial 0x07, most significant bit first, no reflection, no final XOR.
std::uint8_t Crc8(std::span<const std::uint8_t> bytes, std::uint8_t initial);
// The bootloader's commands carry it with initial value 0x00.
std::uint8_t Crc8Bootloader(std::span<const std::uint8_t> bytes);

// Raw panel value of a brightness setting in percent (-20..150), float arithmetic, truncated.
std::uint16_t BrightnessRaw(std::int32_t percent);

// One LED colour byte: the component (0..1) times 255, truncated.
std::uint8_t ColourByte(float component);

namespace reports {
// Normal identity.
Report RequestVersion();  // also the bootloader and fault identities
Report RequestSerial();
Report RequestUsageStat(std::uint8_t statistic);
Report SetFanSpeed(std::uint8_t percent);
Report SetBrightness(std::uint16_t raw);  // most significant byte first
Report SetLedColour(float r, float g, float b);
Report SetProximityOffset(std::int16_t offset);
Report SetRefreshRate(std::uint8_t code);
Report Restart();  // also the bootloader identity
Report EnterCameraDfu();
Report RestartCameras();  // also the fault identity
Report ReadConfigBlock(std::uint8_t block);
Report WriteConfigBlock(std::uint8_t block, std::span<const std::uint8_t, kConfigBlockSize> data);
Report CloseConfigWrite();

// Fault identity.
Report RequestFaultSummary();
Report RequestFaultRegisters(std::uint8_t set);
Report RequestTaskName();
Report RequestRegionCount();
Report RequestRegionDescriptor(std::uint8_t index);
// count must be 1..60; anything else gives an empty report, which nobody sends.
Report ReadMemory(std::uint8_t count, std::uint32_t address);

// Bootloader identity.
Report BootloaderErase(std::uint8_t kind, std::uint32_t address);
Report BootloaderFallbackErase();
// At most 32 bytes; a longer piece gives an empty report, which nobody sends.
Report BootloaderWrite(std::uint32_t address, std::span<const std::uint8_t> piece);
Report BootloaderCommitPage(std::uint32_t address);
}  // namespace reports

// Reply fields. Every reader stays inside the 64-byte buffer.
std::uint16_t ReadU16Le(const ReplyBuffer& reply, std::size_t at);
std::uint32_t ReadU32Le(const ReplyBuffer& reply, std::size_t at);
// The text from `at` to the first zero byte or the end of the buffer.
std::string ReplyText(const ReplyBuffer& reply, std::size_t at);

struct Telemetry {
    std::uint16_t fanDuty = 0;  // rpm
    float mainboardT = 0;       // kelvin
    float displayLeftT = 0;
    float displayRightT = 0;
};
Telemetry ParseTelemetry(const ReplyBuffer& reply);
// The program log's telemetry line, without the prefix.
std::string TelemetryLogText(const Telemetry& telemetry);

// Fault identity replies.
struct FaultSummary {
    std::uint32_t reason = 0, irq = 0, hfsr = 0, cfsr = 0;
};
FaultSummary ParseFaultSummary(const ReplyBuffer& reply);

struct FaultRegisterSet {
    std::uint8_t set = 0;
    std::vector<std::uint32_t> words;  // 15 for sets 0..2, 8 for set 3; empty for another set
};
FaultRegisterSet ParseFaultRegisters(const ReplyBuffer& reply);

// First register word of each set.
inline constexpr std::array<std::size_t, 4> kFaultRegisterSetStart{0, 15, 30, 45};

// Length-prefixed byte fields ('T', 'M'): the length byte is bounded by the buffer.
std::vector<std::uint8_t> ParseTaskName(const ReplyBuffer& reply);
std::vector<std::uint8_t> ParseMemoryBytes(const ReplyBuffer& reply);

struct CrashRegion {
    std::uint32_t end = 0;
    std::uint32_t start = 0;
    std::string name;
};
struct RegionDescriptor {
    std::uint8_t index = 0;
    CrashRegion region;
};
RegionDescriptor ParseRegionDescriptor(const ReplyBuffer& reply);
