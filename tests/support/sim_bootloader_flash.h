#pragma once
// The simulated headset's flash as its bootloader sees it: the application area at 0x404000
// (one 112 KiB sector, then three of 128 KiB), erased by sector, by 16 KiB or 8 KiB block or
// whole, and programmed one 512-byte page at a time from the 'D' pieces staged for it. Like
// real flash a page is programmed only over erased bytes. Every command's CRC-8 is checked.
// Its rules are written apart from the utility's on purpose, so that a shared mistake cannot
// hide. Not thread-safe: SimHeadset calls it under its own lock.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace testsupport {

struct SimErase {
    std::uint8_t kind = 0;  // the 'e' kind: 2 sector, 1 16 KiB block, 0 8 KiB block; 3 the whole area ('"')
    std::uint32_t address = 0;
    bool operator==(const SimErase&) const = default;
};

// What the bootloader does about one command.
struct SimFlashAnswer {
    enum Action { Silent, Reply, Unplug } action = Silent;
    std::uint8_t status = 0;
};

class SimBootloaderFlash {
  public:
    static constexpr std::uint32_t kBase = 0x404000;
    static constexpr std::uint32_t kSize = 0x7C000;
    static constexpr std::uint8_t kWholeArea = 3;
    // Reply statuses.
    static constexpr std::uint8_t kOk = 0, kBadChecksum = 1, kBadAddress = 2, kNotErased = 3,
                                  kIncompletePage = 4, kRefused = 5;

    // The area holds an old firmware: a byte pattern with no 0xFF in it.
    SimBootloaderFlash();

    // One 'e', '"', 'D' or 'P' command, from its letter to its checksum.
    SimFlashAnswer Command(std::span<const std::uint8_t> command);

    std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t size) const;
    static std::uint8_t OldByte(std::uint32_t address);
    const std::vector<SimErase>& erases() const { return erases_; }
    // The erased address ranges [start, end), merged and in order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ErasedRanges() const;
    int pages_programmed() const { return pages_programmed_; }

    // Faults.
    void RefuseErase(std::uint32_t address) { refused_erases_.insert(address); }  // an 'e' of any kind
    void RefuseWholeErase() { refuse_whole_ = true; }
    void RefusePage(std::uint32_t address) { refused_pages_.insert(address); }
    void RefusePiece(std::uint32_t address) { refused_pieces_.insert(address); }
    // The headset drops off the bus when the page is committed, before it is programmed.
    void UnplugAtPage(std::uint32_t address) { unplug_pages_.insert(address); }

  private:
    SimFlashAnswer Erase(std::span<const std::uint8_t> command);
    SimFlashAnswer Piece(std::span<const std::uint8_t> command);
    SimFlashAnswer Commit(std::span<const std::uint8_t> command);
    void EraseRange(std::uint32_t start, std::uint32_t size);

    std::vector<std::uint8_t> memory_;
    std::vector<SimErase> erases_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erased_ranges_;
    std::uint32_t staged_page_ = 0;
    std::vector<std::uint8_t> staged_;
    std::vector<bool> staged_bytes_;
    int pages_programmed_ = 0;
    std::set<std::uint32_t> refused_erases_;
    bool refuse_whole_ = false;
    std::set<std::uint32_t> refused_pages_;
    std::set<std::uint32_t> refused_pieces_;
    std::set<std::uint32_t> unplug_pages_;
};

}  // namespace testsupport
