/*
 * Builds PNG byte streams from a PngRecipe without using the program's decoder. Scanlines turns
 * the recipe's sample function into filtered rows, pass by pass, and Zlib compresses them into one
 * IDAT. BuildPng then orders the chunks as extra chunks, PLTE, tRNS, IDAT and IEND. PngFile adds
 * the signature and IHDR, and AppendChunk frames each chunk with its length and CRC. Header and
 * PngFile can also be called directly to build unusual headers or chunk lists.
 */
#pragma once
// Builds PNG files for tests from sample values: every colour type and depth, Adam7, all five
// filters, zlib at any level or strategy, extra or broken chunks. Independent of our decoder.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Writes most significant byte first: 0x01020304 appends 1, 2, 3, 4.
inline void PutBe32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// The CRC covers the type and data but not the length, so start is taken after the length is
// written; a bad CRC is the complement, which always differs from the good one.
inline void AppendChunk(Bytes& png, const std::string& type, const Bytes& data, bool good_crc = true) {
    PutBe32(png, static_cast<std::uint32_t>(data.size()));
    std::size_t start = png.size();
    png.insert(png.end(), type.begin(), type.end());
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0, png.data() + start, static_cast<uInt>(png.size() - start));
    PutBe32(png, static_cast<std::uint32_t>(good_crc ? crc : ~crc));
}

// Window bits 15 give a zlib header and Adler-32 trailer; the buffer is deflateBound plus a margin
// so that a single Z_FINISH call can finish the stream.
inline Bytes Zlib(const Bytes& raw, int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
    Bytes out(deflateBound(&z, raw.size()) + 16);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Type 2 (RGB) has 3 channels, 4 (grey and alpha) has 2, 6 (RGBA) has 4; any other type, such as
// grey or palette, has 1.
inline std::uint32_t ChannelsOf(int color_type) {
    return color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
}

struct PngRecipe {
    std::uint32_t width = 1, height = 1;
    int color_type = 6, depth = 8;
    bool interlace = false;
    // Sample value of channel c of pixel (x, y), at the image's own depth.
    std::function<std::uint32_t(std::uint32_t x, std::uint32_t y, std::uint32_t c)> sample;
    // With -1, row_number counts across all passes, so the k-th row written gets filter k % 5.
    int filter = -1;  // -1: rows cycle through the five filters
    int level = 6, strategy = Z_DEFAULT_STRATEGY;
    Bytes plte;                                               // written before IDAT when not empty
    Bytes trns;                                               // written before IDAT when not empty
    std::vector<std::pair<std::string, Bytes>> extra_chunks;  // written before IDAT
    bool good_crc = true;
};

// The filtered scanlines (filter byte + row) of the whole image, pass after pass.
inline Bytes Scanlines(const PngRecipe& s) {
    // Adam7 start offsets and steps for each of the seven passes.
    static const std::uint32_t px0[7] = {0, 4, 0, 2, 0, 1, 0}, py0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const std::uint32_t dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    const std::uint32_t ch = ChannelsOf(s.color_type), bits = ch * s.depth;
    // The byte distance the filters look left: at least 1 for sub-byte pixels; 16-bit RGBA gives
    // bits 64 and bpp 8.
    const std::size_t bpp = bits >= 8 ? bits / 8 : 1;
    Bytes out;
    int row_number = 0;
    for (int p = 0; p < (s.interlace ? 7 : 1); ++p) {
        std::uint32_t x0 = s.interlace ? px0[p] : 0, y0 = s.interlace ? py0[p] : 0;
        std::uint32_t sx = s.interlace ? dx[p] : 1, sy = s.interlace ? dy[p] : 1;
        // Pixels in this pass: width 5 in pass 2 (x0 4, step 8) gives (5 - 4 + 7) / 8 = 1. A pass
        // with no pixels writes nothing, not even filter bytes.
        std::uint32_t pw = s.width > x0 ? (s.width - x0 + sx - 1) / sx : 0;
        std::uint32_t ph = s.height > y0 ? (s.height - y0 + sy - 1) / sy : 0;
        if (pw == 0 || ph == 0) continue;
        std::size_t stride = (std::size_t{pw} * bits + 7) / 8;
        // prev is reset for each pass, and b and c also check py, so the first row of each pass
        // sees zeros above it.
        Bytes prev(stride, 0);
        for (std::uint32_t py = 0; py < ph; ++py) {
            Bytes row(stride, 0);
            for (std::uint32_t px = 0; px < pw; ++px)
                for (std::uint32_t c = 0; c < ch; ++c) {
                    std::uint32_t v = s.sample(x0 + px * sx, y0 + py * sy, c);
                    std::size_t i = std::size_t{px} * ch + c;
                    if (s.depth == 16) {
                        row[2 * i] = static_cast<std::uint8_t>(v >> 8);
                        row[2 * i + 1] = static_cast<std::uint8_t>(v);
                    } else if (s.depth == 8) {
                        row[i] = static_cast<std::uint8_t>(v);
                    } else {
                        // Sub-byte samples are packed from the high bit: depth 2 and i 1 give bit
                        // 2 and a shift of 8 - 2 - 2 = 4.
                        std::size_t bit = i * s.depth;
                        row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - s.depth - bit % 8));
                    }
                }
            int f = s.filter >= 0 ? s.filter : row_number % 5;
            ++row_number;
            out.push_back(static_cast<std::uint8_t>(f));
            for (std::size_t i = 0; i < stride; ++i) {
                // a, b and c are the unfiltered bytes to the left, above and above-left, or 0
                // outside the pass.
                int a = i >= bpp ? row[i - bpp] : 0, b = py ? prev[i] : 0,
                    c = (py && i >= bpp) ? prev[i - bpp] : 0;
                int pred = 0;
                if (f == 1) pred = a;
                if (f == 2) pred = b;
                if (f == 3) pred = (a + b) / 2;
                if (f == 4) {
                    int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
                    // Paeth ties go to a, then to b.
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                }
                // The difference wraps modulo 256; a decoder adds the prediction back.
                out.push_back(static_cast<std::uint8_t>(row[i] - pred));
            }
            // prev holds the raw row, since predictions use unfiltered bytes.
            prev = row;
        }
    }
    return out;
}

inline Bytes Header(std::uint32_t w, std::uint32_t h, int depth, int type, int interlace, int compression = 0,
                    int filter = 0) {
    Bytes ihdr;
    PutBe32(ihdr, w);
    PutBe32(ihdr, h);
    ihdr.push_back(static_cast<std::uint8_t>(depth));
    ihdr.push_back(static_cast<std::uint8_t>(type));
    ihdr.push_back(static_cast<std::uint8_t>(compression));
    ihdr.push_back(static_cast<std::uint8_t>(filter));
    ihdr.push_back(static_cast<std::uint8_t>(interlace));
    return ihdr;
}

inline Bytes PngFile(const Bytes& ihdr, const std::vector<std::pair<std::string, Bytes>>& chunks,
                     bool good_crc = true) {
    Bytes png = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    AppendChunk(png, "IHDR", ihdr, good_crc);
    for (const auto& [type, data] : chunks) AppendChunk(png, type, data, good_crc);
    return png;
}

inline Bytes BuildPng(const PngRecipe& s) {
    std::vector<std::pair<std::string, Bytes>> chunks = s.extra_chunks;
    if (!s.plte.empty()) chunks.emplace_back("PLTE", s.plte);
    if (!s.trns.empty()) chunks.emplace_back("tRNS", s.trns);
    chunks.emplace_back("IDAT", Zlib(Scanlines(s), s.level, s.strategy));
    chunks.emplace_back("IEND", Bytes{});
    // good_crc applies to every chunk, IHDR included.
    return PngFile(Header(s.width, s.height, s.depth, s.color_type, s.interlace ? 1 : 0), chunks, s.good_crc);
}

}  // namespace testsupport
