#include "device/memory_config.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/utf.h"
#include "core/utils.h"
#include "device/fan_generation.h"

namespace {

// Tag, length and checksum around each value.
constexpr std::size_t kEntryOverhead = 3;

bool ValidUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string BytesText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> TextBytes(const std::string& text) { return {text.begin(), text.end()}; }

void AppendU16Le(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Sets a busy byte for the lifetime of the object, so that every exit clears it.
class BusyFlag {
  public:
    explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;
    ~BusyFlag() { flag_ = false; }

  private:
    std::atomic<bool>& flag_;
};

// Waits for the device thread to hand over the block named by pendingConfigBlock.
bool WaitForBlock(HeadsetDevice& device) {
    const UiShared& ui = device.Ui();
    for (int poll = 0; poll < device.Config().config_block_polls; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (device.pendingConfigBlock == 255) return true;
        // Nobody answers once the program is leaving; do not hold up its exit.
        if (!ui.running) return false;
    }
    return false;
}

// One read of the whole area. False as soon as a block does not arrive: that block would keep
// bytes of an earlier read (maybe of another headset), which must never be written back.
bool ReadConfigArea(HeadsetDevice& device) {
    for (std::size_t block = 0; block < kConfigBlocks; ++block) {
        device.pendingConfigBlock = static_cast<std::uint8_t>(block);
        device.Enqueue(reports::ReadConfigBlock(static_cast<std::uint8_t>(block)));
        if (WaitForBlock(device)) continue;
        Log() << "HID read timeout: bailing" << std::endl;
        {
            std::lock_guard lock(device.configMutex);
            device.pendingConfigBlock = 255;  // a late reply must not land in the area any more
        }
        // Without a headset the request waits in the queue; sent after a reconnect, its reply
        // would arrive in the middle of a later read.
        std::lock_guard lock(device.queueMutex);
        std::erase_if(device.reportQueue, [](const Report& r) { return r.size() > 1 && r[1] == 'U'; });
        return false;
    }
    return true;
}

bool HasHeadsetText(const std::vector<ConfigEntry>& entries) {
    return std::any_of(entries.begin(), entries.end(), [](const ConfigEntry& e) {
        return e.tag == kConfigTagHeadsetText && !e.value.empty();
    });
}

void BackUpConfiguration(HeadsetDevice& device, const std::string& prefix) {
    Log() << "Checking whether to back up HID configuration" << std::endl;
    const std::string name = ConfigBackupFileName(prefix, device.serial.Get());
    // The first configuration read from a headset is kept for good: anything already there,
    // or a name we cannot even look at, is left alone.
    std::error_code error;
    if (std::filesystem::symlink_status(name, error).type() != std::filesystem::file_type::not_found) return;
    Log() << "Writing backup to: " << name << std::endl;
    std::map<std::string, std::string> values;
    for (const ConfigEntry& entry : device.configEntries.Get())
        values.emplace(std::to_string(entry.tag), BytesText(entry.value));
    // A failed backup is logged by the writer and does not stop the write.
    WriteJsonFile(name, EncodeConfigBackup(values, ConfigBackupTextTags));
}

// The tag of a backup key: decimal digits, kept in 8 bits. The end tag would cut the chain
// short, so it is no tag.
std::optional<std::uint8_t> BackupKeyTag(const std::string& key) {
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(value & 0xFF);
    if (tag == kConfigEndTag) return std::nullopt;
    return tag;
}

}  // namespace

std::uint8_t Crc8Config(std::span<const std::uint8_t> bytes) { return Crc8(bytes, 0xFF); }

bool ValidateConfigImage(const ConfigImage& image) {
    std::size_t p = 0;
    while (true) {
        if (image[p] == kConfigEndTag) return true;
        if (p + 1 >= kConfigAreaSize) return false;
        const std::size_t n = image[p + 1];
        if (p + n + 2 >= kConfigAreaSize) return false;
        if (Crc8Config(std::span(image).subspan(p, n + 2)) != image[p + n + 2]) return false;
        p += n + kEntryOverhead;
        if (p >= kConfigAreaSize) return p == kConfigAreaSize;
    }
}

std::vector<ConfigEntry> ParseConfigImage(const ConfigImage& image) {
    std::vector<ConfigEntry> entries;
    for (std::size_t p = 0; p < kConfigAreaSize;) {
        const std::uint8_t tag = image[p];
        if (tag == kConfigEndTag) break;
        const std::size_t n = p + 1 < kConfigAreaSize ? image[p + 1] : 0;
        const std::size_t from = std::min(p + 2, kConfigAreaSize);
        const std::size_t to = std::min(p + 2 + n, kConfigAreaSize);
        const bool seen =
            std::any_of(entries.begin(), entries.end(), [&](const ConfigEntry& e) { return e.tag == tag; });
        if (!seen) entries.push_back({tag, {image.begin() + from, image.begin() + to}});
        p += kEntryOverhead + n;
    }
    return entries;
}

std::vector<ConfigEntry> MergeConfigEntries(std::vector<ConfigEntry> current,
                                            std::vector<ConfigEntry> changes) {
    for (ConfigEntry& change : changes) {
        // Against the merged list, so that two changes of one tag leave one entry, the later value.
        const auto found = std::find_if(current.begin(), current.end(),
                                        [&](const ConfigEntry& e) { return e.tag == change.tag; });
        if (found != current.end()) {
            found->value = std::move(change.value);
        } else {
            current.push_back(std::move(change));
        }
    }
    return current;
}

std::optional<ConfigImage> SerializeConfigEntries(const std::vector<ConfigEntry>& entries) {
    ConfigImage image;
    image.fill(kConfigEndTag);
    std::size_t p = 0;
    for (const ConfigEntry& entry : entries) {
        const std::size_t n = entry.value.size();
        // At least one end-tag byte must follow the chain.
        if (entry.tag == kConfigEndTag || n > 0xFF || p + kEntryOverhead + n >= kConfigAreaSize)
            return std::nullopt;
        image[p] = entry.tag;
        image[p + 1] = static_cast<std::uint8_t>(n);
        std::copy(entry.value.begin(), entry.value.end(), image.begin() + p + 2);
        image[p + 2 + n] = Crc8Config(std::span(image).subspan(p, n + 2));
        p += kEntryOverhead + n;
    }
    return image;
}

Json EncodeConfigBackup(const std::map<std::string, std::string>& values,
                        const std::vector<std::string>& textTags) {
    Json::object backup;
    for (const auto& [key, value] : values) {
        const bool text = std::find(textTags.begin(), textTags.end(), key) != textTags.end();
        // A JSON string holds only UTF-8: a headset text of other bytes is kept as its bytes,
        // which the restore reads back the same way.
        if (text && ValidUtf8(value)) {
            backup.emplace(key, Json(value));
            continue;
        }
        Json::array bytes;
        bytes.reserve(value.size());
        for (unsigned char byte : value) bytes.emplace_back(static_cast<int>(byte));
        backup.emplace(key, Json(std::move(bytes)));
    }
    return Json(std::move(backup));
}

std::map<std::string, Json> DecodeConfigBackup(const Json& backup) {
    std::map<std::string, Json> values;
    for (const auto& [key, value] : backup.object_items()) {
        if (!value.is_array()) {
            values.emplace(key, value);
            continue;
        }
        std::string bytes;
        bytes.reserve(value.array_items().size());
        for (const Json& element : value.array_items())
            bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(element.int_value())));
        values.emplace(key, Json(std::move(bytes)));
    }
    return values;
}

std::string ConfigBackupFileName(const std::string& prefix, const std::string& serial) {
    std::string name = prefix + "_";
    for (unsigned char byte : serial) {
        // The serial comes from the headset: it must not lead the name into another folder.
        if (byte == '/' || byte == 0) byte = '_';
        AppendUtf8(name, byte);
    }
    return name + ".json";
}

// ---- The device's area operations ----

bool HeadsetDevice::ValidateConfigArea() {
    std::lock_guard lock(configMutex);
    return ValidateConfigImage(configArea);
}

void HeadsetDevice::ParseConfigArea() {
    ConfigImage image;
    {
        std::lock_guard lock(configMutex);
        image = configArea;
    }
    configEntries.Set(ParseConfigImage(image));
}

bool HeadsetDevice::WriteConfig(std::vector<ConfigEntry> entries) {
    ParseConfigArea();
    std::vector<ConfigEntry> current = configEntries.Get();
    Log() << "Updating new configuration as size: " << current.size() << std::endl;
    const std::vector<ConfigEntry> merged = MergeConfigEntries(std::move(current), std::move(entries));
    Log() << "Staging new configuration" << std::endl;
    const std::optional<ConfigImage> image = SerializeConfigEntries(merged);
    if (!image) {
        Log() << "New configuration does not fit the headset's memory: nothing written" << std::endl;
        return false;
    }
    {
        std::lock_guard lock(configMutex);
        configArea = *image;
    }
    Log() << "Wrote new configuration" << std::endl;
    std::lock_guard lock(queueMutex);
    for (std::size_t block = 0; block < kConfigBlocks; ++block) {
        reportQueue.push_back(
            reports::WriteConfigBlock(static_cast<std::uint8_t>(block),
                                      std::span<const std::uint8_t, kConfigBlockSize>(
                                          image->data() + block * kConfigBlockSize, kConfigBlockSize)));
    }
    reportQueue.push_back(reports::CloseConfigWrite());
    return true;
}

// ---- The verified write and its callers ----

bool WriteMemoryConfiguration(HeadsetDevice& device, std::vector<ConfigEntry> entries,
                              const std::string& backupPrefix, bool skipVerify) {
    // The device thread copies a block reply for whichever caller named the block: a second
    // writer would cross the replies and interleave its area with ours.
    std::lock_guard writer(device.memoryConfigWriteMutex);
    const BusyFlag busy(device.Ui().memory_config_busy);
    device.WakeDeviceThread();  // out of an idle sleep: the read keeps the quick pace

    bool verified = false;
    for (int attempt = 0; attempt < kConfigReadAttempts && !verified; ++attempt) {
        if (!ReadConfigArea(device) || !device.ValidateConfigArea()) continue;
        Log() << "HID configuration read: attempting to verify" << std::endl;
        device.ParseConfigArea();
        verified = skipVerify || HasHeadsetText(device.configEntries.Get());
    }
    if (!verified) {
        Log() << "Failed to verify memory configuration before write: Aborting" << std::endl;
        return false;
    }
    Log() << "HID configuration verified" << std::endl;

    if (!backupPrefix.empty()) BackUpConfiguration(device, backupPrefix);

    Log() << "Writing new HID configuration" << std::endl;
    return device.WriteConfig(std::move(entries));
}

std::int32_t SaveSettingsToHeadset(HeadsetDevice& device, UI_Run_State& state) {
    if (device.Ui().fan_test_running) return 0;

    std::vector<ConfigEntry> entries;
    std::string prefix;
    {
        std::lock_guard lock(state.guard);
        // Each formula takes over where the other ends (100 % gives 266 in both).
        const std::uint16_t brightness =
            BrightnessRaw(state.overdrive ? state.overdrive_brightness : state.brightness);
        const std::int32_t fan =
            GetFanGeneration(device.serial.Get(), state) == 2 ? state.fan_speed / 2 : state.fan_speed;
        const auto offset = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::clamp<std::int32_t>(state.prox_offset, INT16_MIN, INT16_MAX)));

        entries.push_back(
            {kConfigTagLed,
             {ColourByte(state.color_r), ColourByte(state.color_g), ColourByte(state.color_b)}});
        entries.push_back({kConfigTagFanSpeed, {static_cast<std::uint8_t>(std::clamp(fan, 0, 255))}});
        entries.push_back({kConfigTagBrightness, {}});
        AppendU16Le(entries.back().value, brightness);
        entries.push_back({kConfigTagProximityOffset, {}});
        AppendU16Le(entries.back().value, offset);
        entries.push_back({kConfigTagIdleSleep, {static_cast<std::uint8_t>(state.sleep_enabled ? 1 : 0)}});
        prefix = state.memory_backup_prefix;
    }
    return WriteMemoryConfiguration(device, std::move(entries), prefix, false) ? 1 : 0;
}

std::uint32_t RestoreMemoryConfiguration(HeadsetDevice& device, const std::string& path) {
    const Json backup = ReadJsonFile(path, 3);
    if (!backup.is_object()) {
        Log() << "Memory configuration backup is not readable: " << path << std::endl;
        return 0;
    }
    std::vector<ConfigEntry> entries;
    for (const auto& [key, value] : DecodeConfigBackup(backup)) {
        const std::optional<std::uint8_t> tag = BackupKeyTag(key);
        if (!tag) {
            Log() << "Memory configuration backup has a key that is no tag: " << key << std::endl;
            return 0;
        }
        // string_value() of anything but a string is empty: such a value restores as empty.
        entries.push_back({*tag, TextBytes(value.string_value())});
    }
    return WriteMemoryConfiguration(device, std::move(entries), "", true) ? 1 : 0;
}
