#pragma once
// The headset firmware file and its flash through the bootloader identity.
//
// File layout (little-endian): n (u8), n bytes of version text "major.minor.patch", load
// address (u32), payload size S (u32), S payload bytes, then the SHA-512 of everything before
// it. Bytes after the digest are ignored.
//
// The flash job runs on UI_Run_State::flash_thread and reaches the headset only through the
// report queue and the device's bootloaderAck / bootloaderStatus / disconnected.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "device/headset_device.h"

// The headset's application area as the flash job uses it.
inline constexpr std::uint32_t kFirmwareLoadAddress = 0x404000;
inline constexpr std::uint32_t kFirmwareMaxSize = 507904;  // 0x7C000
inline constexpr std::uint32_t kFirmwareAreaEnd = kFirmwareLoadAddress + kFirmwareMaxSize;
inline constexpr std::array<std::uint32_t, 4> kFirmwareSectors{0x1C000, 0x20000, 0x20000, 0x20000};
inline constexpr std::uint32_t kFirmwareBlock16K = 0x4000;
inline constexpr std::uint32_t kFirmwareBlock8K = 0x2000;
inline constexpr std::size_t kFirmwarePageSize = 512;
inline constexpr std::size_t kFirmwareDigestSize = 64;

// The kinds of the bootloader's 'e' erase command.
inline constexpr std::uint8_t kEraseBlock8K = 0;
inline constexpr std::uint8_t kEraseBlock16K = 1;
inline constexpr std::uint8_t kEraseSector = 2;

// UI_Run_State::flash_state. The bootloader page shows any value but 0, 1 and 2 as a failure
// with its number.
enum FlashState : std::int32_t {
    FlashIdle = 0,
    FlashRunning = 1,
    FlashDone = 2,
    FlashRejected = -2,     // load address or size refused, nothing sent
    FlashWriteFailed = -3,  // a page was not written
    FlashEraseFailed = -4,  // neither the planned erase nor the erase of the whole area worked
};

// What a well-formed firmware file holds.
struct FirmwareImage {
    std::uint32_t load_address = 0;
    std::vector<std::uint8_t> payload;
    std::string version;
};

// Everything the header decides, checked before anything of the payload's size is allocated.
struct FirmwareHeader {
    std::string version;
    std::uint32_t load_address = 0;
    std::uint32_t payload_size = 0;
    std::size_t payload_offset = 0;  // 9 + n
    std::size_t file_size() const { return payload_offset + payload_size + kFirmwareDigestSize; }
};

// The longest header: the length byte, 255 bytes of version text, address and size.
inline constexpr std::size_t kFirmwareHeaderMax = 1 + 255 + 8;

// The header of a file whose first bytes are given; nothing when it is cut short, its version
// text is not three decimal numbers separated by dots, the payload is empty or larger than the
// application area, or the image would reach past the area's end.
std::optional<FirmwareHeader> ParseFirmwareHeader(std::span<const std::uint8_t> bytes);

// The image of a whole file; nothing when the header is refused, the file is too short for the
// payload and the digest, or the digest does not match.
std::optional<FirmwareImage> ParseFirmwareImage(std::span<const std::uint8_t> file);

// Reads and checks the file; on success stores the image into the state (its firmware_*
// fields, under the state's guard) and returns true. A failed load leaves the old image.
bool LoadFirmwareImage(UI_Run_State& state, const std::filesystem::path& path);

// The flash job accepts only an image at the application's start that fits the area.
bool FirmwareImageAccepted(std::uint32_t load_address, std::size_t size);

// Starts a flash of the loaded image on state.flash_thread and returns at once; an image that
// is not accepted ends in FlashRejected with nothing sent. A previous job is joined first.
void StartFirmwareFlash(UI_Run_State& state, HeadsetDevice& device);

// The flash thread's body: erase what the image occupies (or the whole area when that fails),
// then write it page by page; progress and the final state go into the state.
void FlashFirmware(UI_Run_State& state, HeadsetDevice& device);

// The bootloader's steps; each false on a non-zero status, a lost headset, the program's end or
// an acknowledgement that does not come in time.
bool BootloaderWritePage(HeadsetDevice& device, std::uint32_t address,
                         std::span<const std::uint8_t, kFirmwarePageSize> page);
bool BootloaderFallbackErase(HeadsetDevice& device);
// Erases `rest` bytes (at most one sector) from address in 16 KiB blocks and a last 8 KiB one.
bool BootloaderEraseTail(HeadsetDevice& device, std::uint32_t address, std::int64_t rest);
