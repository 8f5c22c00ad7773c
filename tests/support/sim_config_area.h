#pragma once
// The simulated headset's memory-configuration area as its firmware keeps it: 16 blocks of 32
// bytes read one at a time, 'W' writes staged block by block, and the 'V' commit, which
// takes the staged area only when every block was staged since the last commit and the area
// is a well-formed chain of checksummed entries. Its checks are written apart from the
// utility's on purpose, so that a shared mistake cannot hide.
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class SimConfigArea {
  public:
    using Image = std::array<std::uint8_t, 512>;
    using Entries = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;
    static constexpr std::size_t kBlockSize = 32;
    static constexpr std::size_t kBlocks = 16;

    // A factory area: the headset's own texts and every setting the utility writes.
    SimConfigArea();

    // The entries in order, each with its checksum, padded with 0xFF.
    static Image Build(const Entries& entries);
    static std::uint8_t Crc(std::span<const std::uint8_t> bytes);
    // Entries up to the end tag; empty when the chain is broken anywhere.
    static Entries Chain(const Image& image);
    static bool WellFormed(const Image& image);

    const Image& image() const { return image_; }
    void SetImage(const Image& image) { image_ = image; }
    Entries entries() const { return Chain(image_); }

    std::span<const std::uint8_t, kBlockSize> Block(std::size_t block) const;
    void Stage(std::size_t block, std::span<const std::uint8_t, kBlockSize> data);
    // Empty when the staged area was taken; otherwise why not (the area is then unchanged).
    std::string Commit();
    int commits() const { return commits_; }

  private:
    Image image_{};
    Image staged_{};
    std::bitset<kBlocks> staged_blocks_;
    int commits_ = 0;
};

}  // namespace testsupport
