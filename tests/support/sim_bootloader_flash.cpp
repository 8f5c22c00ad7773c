/*
 * Simulates a bootloader's flash area for tests: a byte image starting out with a non-erased
 * pattern, driven by checksummed commands whose first byte picks erase, whole-area erase,
 * page-piece staging or page commit. Pieces fill a one-page staging buffer, and a commit copies it
 * into memory only when every byte of that page was staged and the target page is fully erased.
 * Each accepted erase is logged by kind and address and by byte range, and the refused/unplug
 * address sets make one chosen command fail once, since a hit is removed from its set. Read and
 * ErasedRanges let a test inspect the result afterwards.
 */
#include "tests/support/sim_bootloader_flash.h"

#include <algorithm>

namespace testsupport {

namespace {

// Sector sizes in order from kBase, so sectors begin at kBase, kBase+0x1C000, kBase+0x3C000 and
// kBase+0x5C000.
constexpr std::uint32_t kPage = 512;
constexpr std::uint32_t kPieceMax = 32;
constexpr std::uint32_t kSectors[] = {0x1C000, 0x20000, 0x20000, 0x20000};

// CRC-8, polynomial 0x07, starting at 0, most significant bit first.
std::uint8_t Crc(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0;
    for (auto b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ 0x07) : static_cast<std::uint8_t>(crc << 1);
    }
    return crc;
}

// The last byte must be the CRC of all the bytes before it; fewer than two bytes never passes.
bool ChecksumOk(std::span<const std::uint8_t> command) {
    return command.size() >= 2 && Crc(command.first(command.size() - 1)) == command.back();
}

// Little-endian 32-bit value from the four bytes starting at at.
std::uint32_t U32(std::span<const std::uint8_t> c, std::size_t at) {
    return c[at] | (c[at + 1] << 8) | (c[at + 2] << 16) | (static_cast<std::uint32_t>(c[at + 3]) << 24);
}

// The sum is taken in 64 bits so that an address near the top of the 32-bit range cannot wrap
// round and pass.
bool InArea(std::uint32_t address, std::uint32_t size) {
    return address >= SimBootloaderFlash::kBase &&
           std::uint64_t{address} + size <= std::uint64_t{SimBootloaderFlash::kBase} + SimBootloaderFlash::kSize;
}

SimFlashAnswer Status(std::uint8_t status) { return {SimFlashAnswer::Reply, status}; }

}  // namespace

SimBootloaderFlash::SimBootloaderFlash() : memory_(kSize), staged_(kPage, 0xFF), staged_bytes_(kPage, false) {
    for (std::uint32_t i = 0; i < kSize; ++i) memory_[i] = OldByte(kBase + i);
}

std::uint8_t SimBootloaderFlash::OldByte(std::uint32_t address) {
    // The result of % 0xFE is at most 0xFD, so no original byte reads as erased 0xFF and a commit
    // onto an unerased page is always caught.
    return static_cast<std::uint8_t>((address * 7 + (address >> 9)) % 0xFE);
}

SimFlashAnswer SimBootloaderFlash::Command(std::span<const std::uint8_t> command) {
    if (command.empty()) return {};
    switch (command[0]) {
        case 'e':
            return Erase(command);
        case '"':
            if (refuse_whole_) return Status(kRefused);
            erases_.push_back({kWholeArea, kBase});
            EraseRange(kBase, kSize);
            return Status(kOk);
        case 'D':
            return Piece(command);
        case 'P':
            return Commit(command);
        default:
            return {};
    }
}

SimFlashAnswer SimBootloaderFlash::Erase(std::span<const std::uint8_t> c) {
    // Layout: 'e', kind, address (4 bytes), CRC.
    if (c.size() != 7 || !ChecksumOk(c)) return Status(kBadChecksum);
    const std::uint8_t kind = c[1];
    const std::uint32_t address = U32(c, 2);
    std::uint32_t size = 0;
    if (kind == 2) {
        // Only where a sector begins.
        std::uint32_t start = kBase;
        for (const std::uint32_t sector : kSectors) {
            if (address == start) size = sector;
            start += sector;
        }
    } else if (kind == 1 || kind == 0) {
        // Alignment is checked on the absolute address, not relative to kBase.
        const std::uint32_t block = kind == 1 ? 0x4000 : 0x2000;
        if (address % block == 0) size = block;
    }
    // Size stays 0 for an unknown kind, a misaligned address or an address not at a sector start.
    if (size == 0 || !InArea(address, size)) return Status(kBadAddress);
    // Each refusal is armed once: erase removes the address, so a retry succeeds.
    if (refused_erases_.erase(address)) return Status(kRefused);
    erases_.push_back({kind, address});
    EraseRange(address, size);
    return Status(kOk);
}

void SimBootloaderFlash::EraseRange(std::uint32_t start, std::uint32_t size) {
    std::fill_n(memory_.begin() + (start - kBase), size, 0xFF);
    erased_ranges_.emplace_back(start, start + size);
}

SimFlashAnswer SimBootloaderFlash::Piece(std::span<const std::uint8_t> c) {
    // Silent when it is taken: an answer would be read as the acknowledgement of the commit.
    if (c.size() < 7 || c.size() != c[1] + 7u || !ChecksumOk(c)) return Status(kBadChecksum);
    const std::uint32_t count = c[1];
    const std::uint32_t address = U32(c, 2);
    const std::uint32_t page = address - address % kPage;
    // A piece may not cross a page boundary: with address%512 == 500 and count 20, the last byte
    // lands in the next page and is refused.
    if (count == 0 || count > kPieceMax || (address + count - 1) / kPage != address / kPage ||
        !InArea(page, kPage))
        return Status(kBadAddress);
    if (refused_pieces_.erase(address)) return Status(kRefused);
    // Staging another page throws away whatever was staged for the previous one.
    if (page != staged_page_) {
        staged_page_ = page;
        std::fill(staged_.begin(), staged_.end(), 0xFF);
        std::fill(staged_bytes_.begin(), staged_bytes_.end(), false);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        staged_[address - page + i] = c[6 + i];
        staged_bytes_[address - page + i] = true;
    }
    return {};
}

SimFlashAnswer SimBootloaderFlash::Commit(std::span<const std::uint8_t> c) {
    if (c.size() != 7 || !ChecksumOk(c)) return Status(kBadChecksum);
    const std::uint32_t address = U32(c, 2);
    if (c[1] != 0 || address % kPage != 0 || !InArea(address, kPage)) return Status(kBadAddress);
    // Unplug is checked before refusal, so an address in both sets unplugs first.
    if (unplug_pages_.erase(address)) return {SimFlashAnswer::Unplug, 0};
    if (refused_pages_.erase(address)) return Status(kRefused);
    const bool complete = std::all_of(staged_bytes_.begin(), staged_bytes_.end(), [](bool b) { return b; });
    if (address != staged_page_ || !complete) return Status(kIncompletePage);
    auto target = memory_.begin() + (address - kBase);
    if (!std::all_of(target, target + kPage, [](std::uint8_t b) { return b == 0xFF; })) return Status(kNotErased);
    std::copy(staged_.begin(), staged_.end(), target);
    // staged_page_ is kept, so committing the same page again without new pieces answers
    // kIncompletePage.
    std::fill(staged_bytes_.begin(), staged_bytes_.end(), false);
    ++pages_programmed_;
    return Status(kOk);
}

std::vector<std::uint8_t> SimBootloaderFlash::Read(std::uint32_t address, std::size_t size) const {
    if (!InArea(address, static_cast<std::uint32_t>(size))) return {};
    const auto from = memory_.begin() + (address - kBase);
    return {from, from + static_cast<std::ptrdiff_t>(size)};
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SimBootloaderFlash::ErasedRanges() const {
    auto ranges = erased_ranges_;
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& range : ranges) {
        // Overlapping or touching ranges merge: [x, x+0x2000) and [x+0x2000, x+0x6000) become [x,
        // x+0x6000).
        if (!merged.empty() && range.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

}  // namespace testsupport
