/*
 * Decodes a PNG held in memory. It checks the signature and the IHDR fields, then walks the chunks
 * to gather the IDAT bytes, the palette and the colour key. It inflates the joined IDAT stream,
 * unfilters each row of each pass, and then either strips the filter bytes or scatters the seven
 * Adam7 passes into one image. Finally it returns the packed samples or expands them to 8-bit
 * RGBA. PngDecoder::decode is the entry point: it resets info and the output, and on any failure
 * it leaves an empty output and a non-zero error code.
 */
#include "ui/png_decoder.h"

#include <cstring>

namespace {

// Each failure returns its own code. Inflater failures are reported as 100 plus the inflater's
// result, so an inflater result of 3 becomes 103.
enum PngError : std::int32_t {
    kTooShort = 10,
    kBadSignature = 11,
    kNoHeader = 12,
    kBadMethod = 13,
    kBadTypeOrDepth = 14,
    kBadSize = 15,  // zero, beyond 2^31 - 1, or more pixels than we accept
    kBadChunk = 16,
    kNoEnd = 17,
    kBadPalette = 18,
    kBadTransparency = 19,
    kUnknownCritical = 20,
    kShortData = 21,
    kBadFilter = 22,
    kBadIndex = 23,
    kInflateBase = 100,  // + the inflater's own reason
};

constexpr std::uint8_t kSignature[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};

// The Adam7 pass table. Pass p covers columns kPassX[p] + k*kPassDx[p] and rows kPassY[p] +
// k*kPassDy[p]. For example, pass 0 takes every eighth pixel of every eighth row, starting at 0,0.
constexpr std::uint32_t kPassX[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr std::uint32_t kPassY[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr std::uint32_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr std::uint32_t kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t Be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// Colour type 2 (RGB) has three samples per pixel, 4 (grey with alpha) has two and 6 (RGBA) has
// four. Grey (0) and palette (3) fall to the default of one; any other type has already been
// refused.
std::uint32_t Channels(std::uint32_t color_type) {
    switch (color_type) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

bool ValidTypeAndDepth(std::uint32_t type, std::uint32_t depth) {
    switch (type) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

struct Pass {
    std::uint32_t width, height;
    std::size_t stride;  // bytes of one row without its filter byte
};

// The number of columns in a pass is the count of columns from the pass origin stepping by its dx,
// rounded up. For width 10 in pass 1 (origin 4, step 8), (10 - 4 + 7) / 8 = 1. The stride rounds
// the bits up to whole bytes, so 10 pixels at 1 bit give 2 bytes.
Pass PassOf(std::uint32_t width, std::uint32_t height, std::uint32_t bits_per_pixel, int pass,
            bool interlaced) {
    Pass p{width, height, 0};
    if (interlaced) {
        p.width = width > kPassX[pass] ? (width - kPassX[pass] + kPassDx[pass] - 1) / kPassDx[pass] : 0;
        p.height = height > kPassY[pass] ? (height - kPassY[pass] + kPassDy[pass] - 1) / kPassDy[pass] : 0;
    }
    p.stride = static_cast<std::size_t>((std::uint64_t{p.width} * bits_per_pixel + 7) / 8);
    return p;
}

// Picks whichever of left, up and up-left is nearest to a + b - c, with ties going to a first and
// then b. For a = 10, b = 20, c = 15, p is 15, so pc = 0 and c wins.
std::uint8_t Paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p;
    int pb = p > b ? p - b : b - p;
    int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

// Unfilters one row in place; prev is the unfiltered row above it or null for the first row.
bool Unfilter(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
              std::size_t bpp) {
    // bpp is the byte distance to the same byte of the previous pixel, at least 1. All sums wrap
    // modulo 256. Without a row above, that row counts as zeros, so filter 2 leaves the row
    // unchanged. Filter types above 4 fail.
    switch (filter) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
            return true;
        case 2:
            if (prev)
                for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < n; ++i) {
                unsigned left = i >= bpp ? row[i - bpp] : 0;
                unsigned up = prev ? prev[i] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + ((left + up) >> 1));
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < n; ++i) {
                int left = i >= bpp ? row[i - bpp] : 0;
                int up = prev ? prev[i] : 0;
                int up_left = (prev && i >= bpp) ? prev[i - bpp] : 0;
                row[i] = static_cast<std::uint8_t>(row[i] + Paeth(left, up, up_left));
            }
            return true;
        default:
            return false;
    }
}

// Sample i of a row (i = pixel * channels + channel) at the row's bit depth.
inline std::uint32_t Sample(const std::uint8_t* row, std::size_t i, std::uint32_t depth) {
    // Sub-byte samples are packed most significant bits first. At depth 2, sample 5 starts at bit
    // 10: that is byte 1, shifted right by 8 - 2 - 2 = 4, masked with 3.
    if (depth == 8) return row[i];
    if (depth == 16) return Be16(row + 2 * i);
    std::size_t bit = i * depth;
    return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

// Low depths are scaled to the full 0..255 range, so value 2 at depth 2 gives 2 * 255 / 3 = 170.
// 16-bit samples keep their high byte.
inline std::uint8_t To8(std::uint32_t v, std::uint32_t depth) {
    if (depth == 16) return static_cast<std::uint8_t>(v >> 8);
    if (depth == 8) return static_cast<std::uint8_t>(v);
    return static_cast<std::uint8_t>(v * 255 / ((1u << depth) - 1));
}

}  // namespace

void PngDecoder::decode(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                        bool convert_to_rgba) {
    // The reset keeps a palette or colour key from a previous call from leaking into this decode.
    info = PngInfo{};
    out.clear();
    error = Decode(out, in, size, convert_to_rgba);
    // A failed decode never hands back a partial image.
    if (error != 0) out.clear();
}

std::int32_t PngDecoder::Decode(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                                bool convert_to_rgba) {
    // 29 bytes cover the 8-byte signature, the IHDR length and type, and its 13 data bytes. The
    // IHDR length field itself is not read.
    if (in == nullptr || size < 29) return kTooShort;
    if (std::memcmp(in, kSignature, 8) != 0) return kBadSignature;
    if (std::memcmp(in + 12, "IHDR", 4) != 0) return kNoHeader;
    info.width = Be32(in + 16);
    info.height = Be32(in + 20);
    info.bitDepth = in[24];
    info.colorType = in[25];
    info.compressionMethod = in[26];
    info.filterMethod = in[27];
    info.interlaceMethod = in[28];
    // Interlace 0 means none and 1 means Adam7. Any other compression or filter method is refused.
    if (info.compressionMethod != 0 || info.filterMethod != 0 || info.interlaceMethod > 1) return kBadMethod;
    if (!ValidTypeAndDepth(info.colorType, info.bitDepth)) return kBadTypeOrDepth;
    // The header's sizes are untrusted: all size arithmetic below is 64-bit and bounded here.
    if (info.width == 0 || info.height == 0 || info.width > 0x7FFFFFFFu || info.height > 0x7FFFFFFFu ||
        std::uint64_t{info.width} * info.height > kMaxPixels)
        return kBadSize;

    std::vector<std::uint8_t> idat;
    if (std::int32_t e = ReadChunks(in, size, idat)) return e;

    const std::uint32_t bits_per_pixel = Channels(info.colorType) * info.bitDepth;
    // For example, 4-bit grey gives bpp 1 and 16-bit RGB gives bpp 6.
    const std::size_t bpp = bits_per_pixel >= 8 ? bits_per_pixel / 8 : 1;
    const bool interlaced = info.interlaceMethod == 1;
    const int passes = interlaced ? 7 : 1;
    std::uint64_t expected = 0;
    // The expected size sums rows × (filter byte + stride) over the non-empty passes. A
    // non-interlaced 10x2 RGBA8 image gives 2 * (1 + 40) = 82.
    for (int p = 0; p < passes; ++p) {
        Pass pass = PassOf(info.width, info.height, bits_per_pixel, p, interlaced);
        if (pass.width == 0 || pass.height == 0) continue;  // empty passes have no filter bytes
        expected += std::uint64_t{pass.height} * (1 + pass.stride);
    }

    std::vector<std::uint8_t> data;
    Inflater::Result r =
        inflater_.InflateZlib(data, idat.data(), idat.size(), static_cast<std::size_t>(expected));
    if (r != Inflater::kOk) return kInflateBase + static_cast<std::int32_t>(r);
    // Fewer inflated bytes than the rows need are refused. Extra bytes are left unread.
    if (data.size() < expected) return kShortData;
    // The compressed bytes are released before the deinterlace buffer is allocated.
    idat = {};

    // This is the stride of a full-width row. The output layout uses it in both the interlaced and
    // non-interlaced cases.
    const std::size_t stride = PassOf(info.width, info.height, bits_per_pixel, 0, false).stride;
    std::vector<std::uint8_t> deinterlaced;
    std::uint8_t* raw = data.data();
    std::size_t at = 0;
    for (int p = 0; p < passes; ++p) {
        Pass pass = PassOf(info.width, info.height, bits_per_pixel, p, interlaced);
        if (pass.width == 0 || pass.height == 0) continue;
        // Each pass's first row is filtered against no row above. prev points at an already
        // unfiltered row, so every filter sees reconstructed bytes.
        const std::uint8_t* prev = nullptr;
        for (std::uint32_t y = 0; y < pass.height; ++y) {
            std::uint8_t* row = data.data() + at + 1;
            // row[-1] is the filter-type byte that comes before each row.
            if (!Unfilter(row[-1], row, prev, pass.stride, bpp)) return kBadFilter;
            prev = row;
            at += 1 + pass.stride;
        }
    }
    // Without interlacing, the unfiltered rows are packed in place inside data, with raw still
    // pointing at it. memmove is needed because a row's source and destination overlap.
    if (!interlaced) {
        // Drop the filter bytes: row y moves from y * (stride + 1) + 1 down to y * stride.
        for (std::uint32_t y = 0; y < info.height; ++y)
            std::memmove(raw + y * stride, raw + y * (stride + 1) + 1, stride);
    } else {
        // The buffer is zeroed because sub-byte pixels are OR-ed into their bytes below.
        deinterlaced.assign(stride * info.height, 0);
        raw = deinterlaced.data();
        at = 0;
        for (int p = 0; p < 7; ++p) {
            Pass pass = PassOf(info.width, info.height, bits_per_pixel, p, true);
            if (pass.width == 0 || pass.height == 0) continue;
            for (std::uint32_t py = 0; py < pass.height; ++py) {
                const std::uint8_t* src = data.data() + at + 1;
                // Row py of the pass lands on image row kPassY + py*kPassDy. In pass 3 (origin row
                // 0, step 4), row 2 lands on image row 8.
                std::uint8_t* dst = raw + std::size_t{kPassY[p] + py * kPassDy[p]} * stride;
                for (std::uint32_t px = 0; px < pass.width; ++px) {
                    std::size_t x = kPassX[p] + std::size_t{px} * kPassDx[p];
                    if (bits_per_pixel >= 8) {
                        std::memcpy(dst + x * bpp, src + px * bpp, bpp);
                    } else {
                        // Below 8 bits per pixel there is only one sample per pixel, so a pixel
                        // can be read as one sample at depth bits_per_pixel.
                        std::uint32_t v = Sample(src, px, bits_per_pixel);
                        std::size_t bit = x * bits_per_pixel;
                        dst[bit / 8] |= static_cast<std::uint8_t>(v << (8 - bits_per_pixel - bit % 8));
                    }
                }
                at += 1 + pass.stride;
            }
        }
    }

    if (!convert_to_rgba) {
        // Without conversion, the output is stride × height bytes: the image's own samples, each
        // row padded to a whole byte.
        out.assign(raw, raw + stride * info.height);
        return 0;
    }
    return ToRgba(out, raw, stride);
}

std::int32_t PngDecoder::ReadChunks(const std::uint8_t* in, std::size_t size,
                                    std::vector<std::uint8_t>& idat) {
    // The first chunk after IHDR starts at 33: the 8-byte signature plus IHDR's 4-byte length,
    // 4-byte type, 13 data bytes and 4-byte CRC.
    std::size_t pos = 33;
    for (;;) {
        // Running out of bytes before the next length and type means the IEND chunk never came.
        if (pos > size || size - pos < 8) return kNoEnd;
        const std::uint32_t length = Be32(in + pos);
        const std::uint8_t* type = in + pos + 4;
        const std::uint8_t* data = in + pos + 8;
        // The whole chunk, its CRC included, must be there (the CRC itself is not checked).
        if (length > 0x7FFFFFFFu || size - pos - 8 < std::uint64_t{length} + 4) return kBadChunk;
        // IEND ends the walk, and anything after it is ignored.
        if (std::memcmp(type, "IEND", 4) == 0) return 0;
        if (std::memcmp(type, "IDAT", 4) == 0) {
            idat.insert(idat.end(), data, data + length);
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            // Bytes beyond a whole number of entries are ignored. Every entry starts opaque until
            // tRNS sets its alpha. A later PLTE chunk replaces an earlier one.
            std::uint32_t entries = length / 3;
            if (entries > 256) return kBadPalette;
            info.palette.assign(std::size_t{entries} * 4, 255);
            for (std::uint32_t i = 0; i < entries; ++i) std::memcpy(&info.palette[i * 4], data + i * 3, 3);
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            if (info.colorType == 3) {
                // A palette tRNS needs the palette first: with none loaded, any non-zero length is
                // refused. A shorter list leaves the remaining entries opaque.
                if (length > info.palette.size() / 4) return kBadTransparency;
                for (std::uint32_t i = 0; i < length; ++i) info.palette[i * 4 + 3] = data[i];
            } else if (info.colorType == 0) {
                if (length != 2) return kBadTransparency;
                // The grey key is copied into all three fields, and ToRgba compares only key_r for
                // grey images.
                info.key_r = info.key_g = info.key_b = Be16(data);
                info.key_defined = true;
            } else if (info.colorType == 2) {
                if (length != 6) return kBadTransparency;
                info.key_r = Be16(data);
                info.key_g = Be16(data + 2);
                info.key_b = Be16(data + 4);
                info.key_defined = true;
            } else {
                return kBadTransparency;  // the image has its own alpha
            }
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            return kUnknownCritical;
        }
        // The step skips the length, type, data and CRC: data length plus 12 bytes.
        pos += std::size_t{length} + 12;
    }
}

// Colour keys are compared against the raw samples at the image's own depth, before scaling to 8
// bits. So a 16-bit key matches only that exact 16-bit value.
std::int32_t PngDecoder::ToRgba(std::vector<std::uint8_t>& out, const std::uint8_t* raw, std::size_t stride) {
    const std::uint32_t w = info.width, h = info.height, d = info.bitDepth;
    out.resize(std::size_t{w} * h * 4);
    std::uint8_t* o = out.data();
    const std::size_t palette_entries = info.palette.size() / 4;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = raw + std::size_t{y} * stride;
        switch (info.colorType) {
            case 0:
                for (std::uint32_t x = 0; x < w; ++x, o += 4) {
                    std::uint32_t g = Sample(row, x, d);
                    o[0] = o[1] = o[2] = To8(g, d);
                    o[3] = info.key_defined && g == info.key_r ? 0 : 255;
                }
                break;
            case 2:
                for (std::uint32_t x = 0; x < w; ++x, o += 4) {
                    std::uint32_t r = Sample(row, x * 3, d), g = Sample(row, x * 3 + 1, d),
                                  b = Sample(row, x * 3 + 2, d);
                    o[0] = To8(r, d);
                    o[1] = To8(g, d);
                    o[2] = To8(b, d);
                    o[3] =
                        info.key_defined && r == info.key_r && g == info.key_g && b == info.key_b ? 0 : 255;
                }
                break;
            case 3:
                for (std::uint32_t x = 0; x < w; ++x, o += 4) {
                    std::uint32_t index = Sample(row, x, d);
                    // An index outside the palette fails the decode, and decode then clears the
                    // output. Without any PLTE chunk, every palette pixel fails here.
                    if (index >= palette_entries) return kBadIndex;
                    std::memcpy(o, &info.palette[index * 4], 4);
                }
                break;
            case 4:
                for (std::uint32_t x = 0; x < w; ++x, o += 4) {
                    o[0] = o[1] = o[2] = To8(Sample(row, x * 2, d), d);
                    o[3] = To8(Sample(row, x * 2 + 1, d), d);
                }
                break;
            case 6:
                if (d == 8) {
                    // 8-bit RGBA rows already match the output layout, so they are copied whole.
                    std::memcpy(o, row, std::size_t{w} * 4);
                    o += std::size_t{w} * 4;
                    break;
                }
                for (std::uint32_t x = 0; x < w; ++x, o += 4)
                    for (std::uint32_t c = 0; c < 4; ++c) o[c] = To8(Sample(row, x * 4 + c, d), d);
                break;
        }
    }
    return 0;
}
