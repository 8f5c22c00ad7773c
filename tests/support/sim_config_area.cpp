/*
 * Builds and checks the simulated configuration area's 512-byte image. Build lays each entry out
 * as tag, length, value and a CRC-8 over those bytes, then pads with 0xFF; Chain walks the same
 * layout back and gives up on the first bad length or checksum. Block serves reads, Stage copies
 * writes into a separate staged image and marks their block, and Commit takes the staged image
 * only when all 16 blocks were staged and it passes WellFormed.
 */
#include "tests/support/sim_config_area.h"

#include <algorithm>

namespace testsupport {

namespace {

std::vector<std::uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

SimConfigArea::SimConfigArea()
    : image_(Build({{1, Text("ORL-MB-0042")},
                    {8, Text("A1")},
                    {9, Text("panel BOE-7")},
                    {2, {0, 0, 255}},
                    {3, {80}},
                    {10, {0x0A, 0x01}},  // 266, brightness 100 %
                    {13, {1}},
                    {14, {0, 0}},
                    {15, {0}}})) {}

// Bitwise CRC-8, most significant bit first, polynomial 0x07, starting from 0xFF with no final
// inversion.
std::uint8_t SimConfigArea::Crc(std::span<const std::uint8_t> bytes) {
    std::uint8_t crc = 0xFF;
    for (std::uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) {
            const bool top = ((crc >> 7) ^ (b >> i)) & 1;
            crc = static_cast<std::uint8_t>(crc << 1);
            if (top) crc ^= 0x07;
        }
    }
    return crc;
}

// Each entry takes its value size plus three bytes: the 11-byte first text fills bytes 0..13, so
// the next tag lands at 14. std::array::at throws if the entries run past 512 bytes.
SimConfigArea::Image SimConfigArea::Build(const Entries& entries) {
    Image image;
    image.fill(0xFF);
    std::size_t at = 0;
    for (const auto& [tag, value] : entries) {
        image.at(at) = tag;
        image.at(at + 1) = static_cast<std::uint8_t>(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) image.at(at + 2 + i) = value[i];
        image.at(at + 2 + value.size()) = Crc(std::span(image).subspan(at, value.size() + 2));
        at += value.size() + 3;
    }
    return image;
}

SimConfigArea::Entries SimConfigArea::Chain(const Image& image) {
    Entries entries;
    std::size_t at = 0;
    // A length that pushes the checksum past the image, or a checksum that does not match, returns
    // nothing at all, not the entries read so far.
    while (at < image.size() && image[at] != 0xFF) {
        if (at + 1 >= image.size()) return {};
        const std::size_t length = image[at + 1];
        const std::size_t crc_at = at + 2 + length;
        if (crc_at >= image.size()) return {};
        if (Crc(std::span(image).subspan(at, length + 2)) != image[crc_at]) return {};
        entries.emplace_back(image[at],
                             std::vector<std::uint8_t>(image.begin() + at + 2, image.begin() + crc_at));
        at = crc_at + 1;
    }
    return entries;
}

// Chain is also empty for an area that starts with the end tag, so that case is accepted first;
// any other empty chain is a break.
bool SimConfigArea::WellFormed(const Image& image) { return image[0] == 0xFF || !Chain(image).empty(); }

std::span<const std::uint8_t, SimConfigArea::kBlockSize> SimConfigArea::Block(std::size_t block) const {
    return std::span<const std::uint8_t, kBlockSize>(image_.data() + block * kBlockSize, kBlockSize);
}

void SimConfigArea::Stage(std::size_t block, std::span<const std::uint8_t, kBlockSize> data) {
    std::copy(data.begin(), data.end(), staged_.begin() + block * kBlockSize);
    staged_blocks_.set(block);
}

std::string SimConfigArea::Commit() {
    const bool complete = staged_blocks_.all();
    // Cleared before the checks, so even a failed commit needs all 16 blocks staged again; the
    // staged bytes themselves stay.
    staged_blocks_.reset();
    if (!complete) return "configuration committed without all 16 blocks staged";
    if (!WellFormed(staged_)) return "configuration committed with a broken entry chain";
    image_ = staged_;
    ++commits_;
    return {};
}

}  // namespace testsupport
