#pragma once
// PNG decoding (ISO/IEC 15948) of a whole file in memory into 8-bit RGBA, with our own inflater.
// Chunk CRCs and the Adler-32 checksum are not verified.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/inflate.h"

struct PngInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t colorType = 0;
    std::uint32_t bitDepth = 0;
    std::uint32_t compressionMethod = 0;
    std::uint32_t filterMethod = 0;
    std::uint32_t interlaceMethod = 0;
    // The tRNS colour key at the image's own bit depth (a grey key in all three).
    std::uint32_t key_r = 0;
    std::uint32_t key_g = 0;
    std::uint32_t key_b = 0;
    bool key_defined = false;
    std::vector<std::uint8_t> palette;  // R, G, B, A per entry
};

class PngDecoder {
  public:
    // Images larger than this many pixels (256 MiB of RGBA) are refused rather than allocated.
    static constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

    PngInfo info;
    // 0 on success; any other value names the internal reason (never shown to the user).
    std::int32_t error = 0;

    // Decodes in[0..size). With convert_to_rgba the output is width x height x 4 bytes, rows top
    // to bottom; without it, the image's own samples with each row padded to a whole byte.
    void decode(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                bool convert_to_rgba);

  private:
    std::int32_t Decode(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                        bool convert_to_rgba);
    std::int32_t ReadChunks(const std::uint8_t* in, std::size_t size, std::vector<std::uint8_t>& idat);
    std::int32_t ToRgba(std::vector<std::uint8_t>& out, const std::uint8_t* raw, std::size_t stride);

    Inflater inflater_;
};
