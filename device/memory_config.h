#pragma once
// The headset's memory configuration: 512 bytes holding a chain of tagged entries, each
// closed by a CRC-8. It is never changed in place: the whole area is read over HID block by
// block, checked, backed up once per headset serial, merged with the new entries and written
// back whole.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/run_state.h"
#include "device/headset_device.h"

inline constexpr std::size_t kConfigAreaSize = 512;
inline constexpr std::size_t kConfigBlocks = kConfigAreaSize / kConfigBlockSize;
inline constexpr std::uint8_t kConfigEndTag = 0xFF;
inline constexpr int kConfigReadAttempts = 3;

using ConfigImage = std::array<std::uint8_t, kConfigAreaSize>;

// Tags this utility writes.
inline constexpr std::uint8_t kConfigTagLed = 2;
inline constexpr std::uint8_t kConfigTagFanSpeed = 3;
inline constexpr std::uint8_t kConfigTagHeadsetText = 8;  // must be present for a read to verify
inline constexpr std::uint8_t kConfigTagBrightness = 10;
inline constexpr std::uint8_t kConfigTagRefreshRate = 13;
inline constexpr std::uint8_t kConfigTagProximityOffset = 14;
inline constexpr std::uint8_t kConfigTagIdleSleep = 15;

// CRC-8 of an entry (tag, length, value): polynomial 0x07, initial value 0xFF, no reflection.
std::uint8_t Crc8Config(std::span<const std::uint8_t> bytes);

// Is the image a well-formed chain: every entry's checksum right, ending at the end tag or
// exactly at byte 512?
bool ValidateConfigImage(const ConfigImage& image);

// The entries of the image, without checking their checksums; the first entry of a tag wins.
std::vector<ConfigEntry> ParseConfigImage(const ConfigImage& image);

// A change replaces the value of the entry with its tag where it stands, or is appended.
std::vector<ConfigEntry> MergeConfigEntries(std::vector<ConfigEntry> current,
                                            std::vector<ConfigEntry> changes);

// The area holding the entries, padded with the end tag. Nothing when they would not leave at
// least one end-tag byte, or when an entry cannot be written (a value over 255 bytes, the end
// tag itself).
std::optional<ConfigImage> SerializeConfigEntries(const std::vector<ConfigEntry>& entries);

// Tags whose values a backup keeps as JSON strings.
inline const std::vector<std::string> ConfigBackupTextTags{"1", "9", "8"};

// Backup object from tag text to value bytes: text tags as strings, the rest as byte arrays.
Json EncodeConfigBackup(const std::map<std::string, std::string>& values,
                        const std::vector<std::string>& textTags);

// Tag text to value: byte arrays become strings of their bytes, every other value is kept.
std::map<std::string, Json> DecodeConfigBackup(const Json& backup);

// "<prefix>_<serial>.json", each serial byte taken as one character.
std::string ConfigBackupFileName(const std::string& prefix, const std::string& serial);

// Reads, verifies, backs up (when backupPrefix is not empty and the serial's backup does not
// exist yet) and writes the configuration with the entries merged in. Blocks its caller until
// the device thread has answered every block; one call at a time per device, later callers
// wait. False when the area failed to read and verify in three attempts or the entries do not
// fit: then nothing has been written to the headset.
bool WriteMemoryConfiguration(HeadsetDevice& device, std::vector<ConfigEntry> entries,
                              const std::string& backupPrefix, bool skipVerify);

// The headset settings of the state as configuration entries, written with verification and a
// backup. 1 on success; 0 on failure, or at once while the fan-generation test runs.
std::int32_t SaveSettingsToHeadset(HeadsetDevice& device, UI_Run_State& state);

// Writes a backup file back into the headset (no new backup, tag 8 not required). 1 on
// success, 0 when the file cannot be read, is not a backup or the write fails.
std::uint32_t RestoreMemoryConfiguration(HeadsetDevice& device, const std::string& path);
