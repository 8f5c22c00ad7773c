#include "device/firmware_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace {

// Three decimal numbers separated by dots; at most nine digits each, so every one fits the
// 32-bit numbers the versions are compared as.
bool IsVersionText(const std::string& text) {
    int parts = 1, digits = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 9) return false;
        } else {
            return false;
        }
    }
    return parts == 3 && digits > 0;
}

std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool DigestMatches(std::span<const std::uint8_t> covered, std::span<const std::uint8_t> digest) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
    unsigned int length = 0;
    if (EVP_Digest(covered.data(), covered.size(), computed.data(), &length, EVP_sha512(), nullptr) != 1 ||
        length != kFirmwareDigestSize)
        return false;
    return std::equal(digest.begin(), digest.end(), computed.begin());
}

// Commands that are still queued when a wait gives up must not go out later: after a replug
// they would reach whatever identity comes back (a stray '"' would erase the headset).
void DropQueuedBootloaderCommands(HeadsetDevice& device) {
    std::lock_guard lock(device.queueMutex);
    std::erase_if(device.reportQueue, [](const Report& r) {
        if (r.size() < 2) return false;
        return r[1] == 'D' || r[1] == 'P' || r[1] == '"' || (r[1] == 'e' && r.size() == 8);
    });
}

// Nothing is queued for a headset that is gone or a program that is leaving.
bool CanSend(HeadsetDevice& device) { return !device.disconnected && device.Ui().running; }

// Queues the command and waits for its acknowledgement (one that is already there counts).
// The step succeeded when the bootloader's status is 0.
bool QueueAndWait(HeadsetDevice& device, Report command) {
    if (!CanSend(device)) return false;
    device.Enqueue(std::move(command));
    if (!device.WaitForBootloaderAck(device.Config().bootloader_ack_timeout)) {
        DropQueuedBootloaderCommands(device);
        if (!device.disconnected && device.Ui().running)
            Log() << "Bootloader did not acknowledge a command in time" << std::endl;
        return false;
    }
    device.bootloaderAck = 0;
    return device.bootloaderStatus == 0;
}

// The usual step: an old acknowledgement must not be taken for this command's.
bool SendAndWait(HeadsetDevice& device, Report command) {
    device.bootloaderAck = 0;
    return QueueAndWait(device, std::move(command));
}

bool Erase(HeadsetDevice& device, std::uint8_t kind, std::uint64_t address) {
    return SendAndWait(device, reports::BootloaderErase(kind, static_cast<std::uint32_t>(address)));
}

// An acknowledgement between data pieces can only be an error report for one of them.
bool PieceFailed(HeadsetDevice& device) {
    if (!device.bootloaderAck) return false;
    device.bootloaderAck = 0;
    return device.bootloaderStatus != 0;
}

// Sector by sector over what the image occupies; the sector where it ends is erased in blocks.
bool EraseBySectors(HeadsetDevice& device, std::uint32_t load_address, std::size_t size) {
    std::uint64_t address = load_address;
    std::int64_t rest = static_cast<std::int64_t>(size);
    bool erased = false;  // an empty image has no erase step: not erased
    for (const std::uint32_t sector : kFirmwareSectors) {
        if (rest > sector) {
            if (address % kFirmwareBlock8K != 0 || !Erase(device, kEraseSector, address)) return false;
            address += sector;
            rest -= sector;
            erased = true;
        } else if (rest != 0) {
            if (!BootloaderEraseTail(device, static_cast<std::uint32_t>(address), rest)) return false;
            rest = 0;
            erased = true;
        }
    }
    return erased;
}

}  // namespace

std::optional<FirmwareHeader> ParseFirmwareHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t n = bytes[0];
    if (bytes.size() < 9 + n) return std::nullopt;
    FirmwareHeader header;
    header.version.assign(bytes.begin() + 1, bytes.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    header.load_address = U32At(bytes, 1 + n);
    header.payload_size = U32At(bytes, 5 + n);
    header.payload_offset = 9 + n;
    // An empty payload would erase the headset and write nothing; a payload larger than the
    // area, or one reaching past its end, can never be flashed.
    if (!IsVersionText(header.version) || header.payload_size == 0 || header.payload_size > kFirmwareMaxSize ||
        std::uint64_t{header.load_address} + header.payload_size > kFirmwareAreaEnd)
        return std::nullopt;
    return header;
}

std::optional<FirmwareImage> ParseFirmwareImage(std::span<const std::uint8_t> file) {
    const auto header = ParseFirmwareHeader(file);
    if (!header || file.size() < header->file_size()) return std::nullopt;
    const std::size_t digest_at = header->payload_offset + header->payload_size;
    if (!DigestMatches(file.first(digest_at), file.subspan(digest_at, kFirmwareDigestSize))) return std::nullopt;
    FirmwareImage image;
    image.load_address = header->load_address;
    image.payload.assign(file.begin() + static_cast<std::ptrdiff_t>(header->payload_offset),
                         file.begin() + static_cast<std::ptrdiff_t>(digest_at));
    image.version = header->version;
    return image;
}

bool LoadFirmwareImage(UI_Run_State& state, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The header first: the sizes it gives are checked before a buffer of that size exists.
    std::array<std::uint8_t, kFirmwareHeaderMax> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    const auto header = ParseFirmwareHeader(std::span(head).first(static_cast<std::size_t>(in.gcount())));
    if (!header) return false;
    std::vector<std::uint8_t> file(header->file_size());
    in.clear();
    in.seekg(0);
    in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (static_cast<std::size_t>(in.gcount()) != file.size()) return false;
    auto image = ParseFirmwareImage(file);
    if (!image) return false;
    std::lock_guard lock(state.guard);
    state.firmware_load_address = image->load_address;
    state.firmware_payload = std::move(image->payload);
    state.firmware_version = std::move(image->version);
    return true;
}

bool FirmwareImageAccepted(std::uint32_t load_address, std::size_t size) {
    return load_address == kFirmwareLoadAddress && size > 0 && size <= kFirmwareMaxSize;
}

void StartFirmwareFlash(UI_Run_State& state, HeadsetDevice& device) {
    // Join before the state is reset: the old job's last word must not land on the new job.
    if (state.flash_thread.joinable()) state.flash_thread.join();
    device.bootloaderAck = 0;
    device.bootloaderStatus = 0;
    state.flash_state = FlashRunning;
    bool accepted = false;
    {
        std::lock_guard lock(state.guard);
        accepted = FirmwareImageAccepted(state.firmware_load_address, state.firmware_payload.size());
    }
    if (!accepted) {
        state.flash_state = FlashRejected;
        return;
    }
    state.flash_thread = std::thread(FlashFirmware, std::ref(state), std::ref(device));
}

void FlashFirmware(UI_Run_State& state, HeadsetDevice& device) {
    // A copy: a file picked meanwhile replaces the state's image, not the one being written.
    std::uint32_t load_address = 0;
    std::vector<std::uint8_t> payload;
    {
        std::lock_guard lock(state.guard);
        load_address = state.firmware_load_address;
        payload = state.firmware_payload;
    }
    if (!FirmwareImageAccepted(load_address, payload.size())) {
        state.flash_state = FlashRejected;
        return;
    }

    if (!EraseBySectors(device, load_address, payload.size()) && !BootloaderFallbackErase(device)) {
        Log() << "Firmware update: the application area could not be erased" << std::endl;
        state.flash_state = FlashEraseFailed;
        return;
    }

    std::array<std::uint8_t, kFirmwarePageSize> page{};
    for (std::size_t offset = 0; offset < payload.size(); offset += kFirmwarePageSize) {
        const std::size_t count = std::min(kFirmwarePageSize, payload.size() - offset);
        page.fill(0xFF);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), count, page.begin());
        if (!BootloaderWritePage(device, load_address + static_cast<std::uint32_t>(offset), page)) {
            Log() << "Firmware update: page at offset " << offset << " not written" << std::endl;
            state.flash_state = FlashWriteFailed;
            return;
        }
        state.flash_progress = static_cast<double>(offset) / static_cast<double>(payload.size());
    }
    // The bar ends full: the last page's own offset leaves it short by one page.
    state.flash_progress = 1.0;
    state.flash_state = FlashDone;
}

bool BootloaderWritePage(HeadsetDevice& device, std::uint32_t address,
                         std::span<const std::uint8_t, kFirmwarePageSize> page) {
    if (address % kFirmwarePageSize != 0 || !CanSend(device)) return false;
    for (std::size_t at = 0; at < kFirmwarePageSize; at += kBootloaderPieceMax) {
        device.BootloaderWrite(address + static_cast<std::uint32_t>(at), page.subspan(at, kBootloaderPieceMax));
        // Checked before the next piece, and after the last one before the commit.
        if (PieceFailed(device)) {
            DropQueuedBootloaderCommands(device);
            return false;
        }
    }
    // Not cleared first: an error for a last piece that arrives now still fails the page.
    return QueueAndWait(device, reports::BootloaderCommitPage(address));
}

bool BootloaderFallbackErase(HeadsetDevice& device) {
    return SendAndWait(device, reports::BootloaderFallbackErase());
}

bool BootloaderEraseTail(HeadsetDevice& device, std::uint32_t address, std::int64_t rest) {
    std::uint64_t at = address;
    while (rest >= kFirmwareBlock16K + 1) {
        if (at % kFirmwareBlock16K != 0 || !Erase(device, kEraseBlock16K, at)) return false;
        at += kFirmwareBlock16K;
        rest -= kFirmwareBlock16K;
    }
    bool noted = false;
    if (rest >= kFirmwareBlock8K + 1 && rest <= kFirmwareBlock16K) {
        noted = at % kFirmwareBlock16K == 0 && Erase(device, kEraseBlock16K, at);
        at += kFirmwareBlock16K;
        rest -= kFirmwareBlock16K;
    }
    if (rest <= 0) return noted;
    return at % kFirmwareBlock8K == 0 && Erase(device, kEraseBlock8K, at);
}
