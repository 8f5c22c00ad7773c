/*
 * Checks PngDecoder against stb_image on PNG files that testsupport::BuildPng writes from a
 * PngRecipe. Recipes take their samples from a seeded hash, so the same recipe always gives the
 * same file, and a plain and an interlaced copy of one recipe hold the same pixels. Decode asks
 * for RGBA output and returns the error, pixels and header info together; error 0 means success.
 * The tests cover every legal type and depth, each row filter and several zlib settings, sample
 * scaling, colour keys, malformed headers and chunks, every truncation, and random bit flips.
 */
#include "ui/png_decoder.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <random>
#include <string>

#include "tests/support/png_builder.h"

namespace {

using testsupport::Bytes;
using testsupport::PngRecipe;

struct Decoded {
    std::int32_t error;
    Bytes rgba;
    PngInfo info;
};

// Passing true asks for 8-bit RGBA output. PaletteTransparencyAndRawOutput passes false to get the
// image's own samples instead.
Decoded Decode(const Bytes& png) {
    PngDecoder decoder;
    Bytes out;
    decoder.decode(out, png.data(), png.size(), true);
    return {decoder.error, out, decoder.info};
}

// The independent reading of the same file.
Bytes DecodeWithStb(const Bytes& png) {
    int w = 0, h = 0, n = 0;
    // Asking for 4 channels makes stb return 8-bit RGBA for every colour type. stbi_load also
    // reduces 16-bit samples to 8 bits, so its output is comparable to ours.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
    // A failed stb read gives an empty buffer, which can never equal a successful decode of a
    // non-empty image.
    if (!pixels) return {};
    // The size is computed in size_t so that w * h * 4 cannot overflow int.
    Bytes out(pixels, pixels + std::size_t(w) * h * 4);
    stbi_image_free(pixels);
    return out;
}

std::uint32_t Noise(std::uint32_t x, std::uint32_t y, std::uint32_t c, std::uint32_t seed) {
    // Unsigned arithmetic wraps modulo 2^32, so the result depends only on the four inputs. Equal
    // coordinates, channel and seed always give the same value.
    std::uint32_t v = x * 73856093u ^ y * 19349663u ^ c * 83492791u ^ seed * 2654435761u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return v ^ (v >> 15);
}

PngRecipe NoiseImage(int type, int depth, std::uint32_t w, std::uint32_t h, bool interlace,
                     std::uint32_t seed) {
    PngRecipe s;
    s.width = w, s.height = h, s.color_type = type, s.depth = depth, s.interlace = interlace;
    // Palette sizes by depth: 1 bit gives 2 entries, 2 bits give 4, and 4 or 8 bits give 13. Every
    // index therefore names an entry that exists.
    const std::uint32_t palette_size = type == 3 ? std::min(1u << depth, 13u) : 0;
    s.sample = [=](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        std::uint32_t v = Noise(x, y, c, seed);
        // Other types keep the low depth bits, for example v & 3 at 2 bits and v & 0xFFFF at 16
        // bits.
        return palette_size ? v % palette_size : v & ((1u << depth) - 1);
    };
    for (std::uint32_t i = 0; i < palette_size * 3; ++i)
        s.plte.push_back(static_cast<std::uint8_t>(Noise(i, 0, 9, seed)));
    return s;
}

struct TypeDepth {
    int type, depth;
};
// These are the fifteen combinations of colour type and bit depth that PNG allows.
constexpr TypeDepth kAllTypes[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                                   {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

// The tRNS that each type allows: a palette's alphas, or the key of the pixel at (0, 0).
Bytes TransparencyFor(const PngRecipe& s) {
    Bytes t;
    if (s.color_type == 3) {
        // This gives one alpha fewer than the palette has entries, so the last entry stays opaque.
        // The cast wraps values past 255; for example 7 * 40 = 280 becomes 24.
        for (std::size_t i = 0; i < s.plte.size() / 3 - 1; ++i)
            t.push_back(static_cast<std::uint8_t>(i * 40));
    } else if (s.color_type == 0 || s.color_type == 2) {
        for (std::uint32_t c = 0; c < testsupport::ChannelsOf(s.color_type); ++c) {
            // Each channel of pixel (0, 0) is written as a two-byte big-endian key, so at least
            // that pixel matches the key.
            std::uint32_t v = s.sample(0, 0, c);
            t.push_back(static_cast<std::uint8_t>(v >> 8));
            t.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return t;
}

TEST(PngDecoder, EveryTypeAndDepthMatchesAnIndependentDecoder) {
    // The 1x1 and odd sizes end rows in the middle of a byte at low depths. They also leave some
    // Adam7 passes empty; a 1x1 image has only the first pass.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {2, 9}, {5, 3}, {9, 9}, {33, 17}};
    for (auto [type, depth] : kAllTypes) {
        for (auto [w, h] : sizes) {
            for (bool with_trns : {false, true}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " depth " << depth << " " << w << "x"
                                                << h << (with_trns ? " tRNS" : ""));
                // Each size gets its own seed, w * 31 + h.
                PngRecipe plain = NoiseImage(type, depth, w, h, false, w * 31 + h);
                if (with_trns) {
                    // Grey with alpha and RGBA already carry alpha, and a tRNS on them is rejected
                    // (see AcceptanceOfMalformedFiles), so those combinations are skipped.
                    if (type == 4 || type == 6) continue;
                    plain.trns = TransparencyFor(plain);
                }
                PngRecipe laced = plain;
                laced.interlace = true;

                Bytes png = testsupport::BuildPng(plain);
                Decoded ours = Decode(png);
                ASSERT_EQ(ours.error, 0);
                ASSERT_EQ(ours.rgba.size(), std::size_t(w) * h * 4);
                EXPECT_EQ(ours.rgba, DecodeWithStb(png));
                EXPECT_EQ(ours.info.width, w);
                EXPECT_EQ(ours.info.height, h);

                Decoded interlaced = Decode(testsupport::BuildPng(laced));
                ASSERT_EQ(interlaced.error, 0);
                // The interlaced file holds the same samples, so it must decode to exactly the
                // pixels of the plain one.
                EXPECT_EQ(interlaced.rgba, ours.rgba);
            }
        }
    }
}

TEST(PngDecoder, EveryFilterAndCompressionMatches) {
    // The values 0 to 4 cover the five PNG row filters.
    for (int filter = 0; filter < 5; ++filter) {
        // Level 0 writes stored blocks, Z_FIXED forces fixed Huffman codes, Z_HUFFMAN_ONLY uses no
        // matches and Z_RLE matches only at distance one. Together they exercise each kind of
        // deflate block.
        for (auto [level, strategy] : {std::pair{0, Z_DEFAULT_STRATEGY},
                                       {1, Z_DEFAULT_STRATEGY},
                                       {9, Z_FIXED},
                                       {9, Z_HUFFMAN_ONLY},
                                       {9, Z_RLE}}) {
            SCOPED_TRACE(testing::Message()
                         << "filter " << filter << " level " << level << " strategy " << strategy);
            PngRecipe s = NoiseImage(6, 8, 40, 23, false, 5);
            // The smooth gradient replaces the noise so that the filters and matches have
            // structure to work on. NoiseImage still supplies the 40x23 RGBA 8-bit frame.
            s.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
                return (x * (c + 1) + y * 3) & 255;
            };
            s.filter = filter, s.level = level, s.strategy = strategy;
            Bytes png = testsupport::BuildPng(s);
            Decoded ours = Decode(png);
            ASSERT_EQ(ours.error, 0);
            EXPECT_EQ(ours.rgba, DecodeWithStb(png));
        }
    }
}

TEST(PngDecoder, SampleConversions) {
    // 16-bit RGBA keeps the high bytes.
    PngRecipe rgba16;
    rgba16.width = 2, rgba16.color_type = 6, rgba16.depth = 16;
    rgba16.sample = [](std::uint32_t x, std::uint32_t, std::uint32_t c) {
        // Worked example: channel 0 of pixel 0 is 0x1234 and becomes 0x12; channel 3 of pixel 1 is
        // 0x48D0 + 0x0101 = 0x49D1 and becomes 0x49.
        return 0x1234u * (c + 1) + x * 0x0101u;
    };
    EXPECT_EQ(Decode(testsupport::BuildPng(rgba16)).rgba,
              (Bytes{0x12, 0x24, 0x36, 0x48, 0x13, 0x25, 0x37, 0x49}));

    // Grey below 8 bits scales by 255 / (2^depth - 1).
    for (auto [depth, value, expected] : {std::tuple{1, 1u, 255}, {2, 1u, 85}, {2, 2u, 170}, {4, 7u, 119}}) {
        PngRecipe grey;
        grey.color_type = 0, grey.depth = depth;
        // The binding is copied in an init-capture because C++17 lambdas cannot capture structured
        // bindings.
        grey.sample = [value = value](std::uint32_t, std::uint32_t, std::uint32_t) { return value; };
        Decoded d = Decode(testsupport::BuildPng(grey));
        EXPECT_EQ(d.rgba,
                  (Bytes{std::uint8_t(expected), std::uint8_t(expected), std::uint8_t(expected), 255}))
            << depth << " " << value;
    }
}

TEST(PngDecoder, ColourKeysCompareTheImagesOwnSamples) {
    // 2-bit grey with key 2: exactly the pixels of value 2 are transparent.
    PngRecipe grey;
    grey.width = 4, grey.color_type = 0, grey.depth = 2;
    grey.sample = [](std::uint32_t x, std::uint32_t, std::uint32_t) { return x; };
    // The key is stored as the 16-bit value 2 and is matched against the raw 2-bit sample. Pixel x
    // = 2 therefore becomes grey 170 with alpha 0.
    grey.trns = {0, 2};
    Decoded g = Decode(testsupport::BuildPng(grey));
    ASSERT_EQ(g.error, 0);
    EXPECT_EQ(g.rgba, (Bytes{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 0, 255, 255, 255, 255}));
    EXPECT_TRUE(g.info.key_defined);

    // 16-bit RGB: two pixels that differ only in a low byte; only the keyed one is transparent.
    PngRecipe rgb;
    rgb.width = 2, rgb.color_type = 2, rgb.depth = 16;
    rgb.sample = [](std::uint32_t x, std::uint32_t, std::uint32_t c) { return 0x4000u + c + x * 0x10u; };
    // Pixel 0 is (0x4000, 0x4001, 0x4002), exactly the key. Pixel 1 is (0x4010, 0x4011, 0x4012).
    // Both reduce to 0x40 high bytes, so keying after reducing to 8 bits would wrongly make both
    // pixels transparent.
    rgb.trns = {0x40, 0x00, 0x40, 0x01, 0x40, 0x02};
    Decoded r = Decode(testsupport::BuildPng(rgb));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.rgba, (Bytes{0x40, 0x40, 0x40, 0, 0x40, 0x40, 0x40, 255}));
}

// A valid 3x2 palette image, then variants of it.
PngRecipe PaletteImage() {
    PngRecipe s;
    s.width = 3, s.height = 2, s.color_type = 3, s.depth = 8;
    // The palette is red, green and blue, and each row uses indices 0, 1 and 2.
    s.plte = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    s.sample = [](std::uint32_t x, std::uint32_t, std::uint32_t) { return x; };
    return s;
}

TEST(PngDecoder, AcceptanceOfMalformedFiles) {
    using testsupport::Header;
    using testsupport::PngFile;
    // This is one scanline of the 1x1 RGBA image: filter byte 0, then the four samples.
    const Bytes idat_rgba_1x1 = testsupport::Zlib({0, 1, 2, 3, 4});
    const Bytes good = PngFile(Header(1, 1, 8, 6, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}});
    auto with = [](PngRecipe s, auto change) {
        change(s);
        return testsupport::BuildPng(s);
    };
    // Offsets follow the PNG layout. The 8-byte signature comes first, so byte 1 is its 'P' and
    // byte 12 is the first letter of the IHDR type, whose lowercase form makes the chunk
    // ancillary.
    auto patched = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // 257 entries is one more than an 8-bit index can name. The byte 7 is filler.
    Bytes huge_plte(257 * 3, 7);
    Bytes zlib_no_dict_check = idat_rgba_1x1;
    // Flipping the low bit of the zlib FLG byte makes (CMF * 256 + FLG) % 31 nonzero, so the
    // stream's header check fails.
    zlib_no_dict_check[1] ^= 1;

    // decodes states whether error 0 is expected. The accepted cases are bad CRCs, an ancillary
    // chunk (lowercase first letter), surplus image data and a palette tRNS. At 28 bytes the file
    // stops one byte before the end of the 13 IHDR data bytes.
    struct Case {
        const char* name;
        Bytes png;
        bool decodes;
    } cases[] = {
        {"valid", good, true},
        {"wrong CRCs", PngFile(Header(1, 1, 8, 6, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}, false), true},
        {"unknown ancillary chunk",
         PngFile(Header(1, 1, 8, 6, 0), {{"abCD", {1, 2}}, {"IDAT", idat_rgba_1x1}, {"IEND", {}}}), true},
        {"unknown critical chunk",
         PngFile(Header(1, 1, 8, 6, 0), {{"ABCD", {1, 2}}, {"IDAT", idat_rgba_1x1}, {"IEND", {}}}), false},
        {"empty", {}, false},
        {"28 bytes", Bytes(good.begin(), good.begin() + 28), false},
        {"bad signature", patched(1, 'p'), false},
        {"first chunk not IHDR", patched(12, 'i'), false},
        {"compression method 1", PngFile(Header(1, 1, 8, 6, 0, 1), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}),
         false},
        {"filter method 1", PngFile(Header(1, 1, 8, 6, 0, 0, 1), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}),
         false},
        {"interlace 2", PngFile(Header(1, 1, 8, 6, 2), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}), false},
        {"RGB of 4 bits", PngFile(Header(1, 1, 4, 2, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}), false},
        {"colour type 5", PngFile(Header(1, 1, 8, 5, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}), false},
        {"zero width", PngFile(Header(0, 1, 8, 6, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}), false},
        {"zero height", PngFile(Header(1, 0, 8, 6, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}), false},
        {"100000 x 100000", PngFile(Header(100000, 100000, 8, 6, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}),
         false},
        {"width 2^31", PngFile(Header(0x80000000u, 1, 8, 0, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}),
         false},
        {"no IEND", PngFile(Header(1, 1, 8, 6, 0), {{"IDAT", idat_rgba_1x1}}), false},
        {"no IDAT", PngFile(Header(1, 1, 8, 6, 0), {{"IEND", {}}}), false},
        {"image data too short", PngFile(Header(2, 1, 8, 6, 0), {{"IDAT", idat_rgba_1x1}, {"IEND", {}}}),
         false},
        {"image data too long",
         PngFile(Header(1, 1, 8, 6, 0), {{"IDAT", testsupport::Zlib({0, 1, 2, 3, 4, 5, 6})}, {"IEND", {}}}),
         true},
        {"filter type 5",
         PngFile(Header(1, 1, 8, 6, 0), {{"IDAT", testsupport::Zlib({5, 1, 2, 3, 4})}, {"IEND", {}}}), false},
        {"zlib check fails", PngFile(Header(1, 1, 8, 6, 0), {{"IDAT", zlib_no_dict_check}, {"IEND", {}}}),
         false},
        {"palette of 257 entries", with(PaletteImage(), [&](PngRecipe& s) { s.plte = huge_plte; }), false},
        {"palette index past the PLTE", with(PaletteImage(), [](PngRecipe& s) { s.plte.resize(6); }), false},
        {"palette image without PLTE", with(PaletteImage(), [](PngRecipe& s) { s.plte.clear(); }), false},
        {"tRNS longer than PLTE",
         with(PaletteImage(),
              [](PngRecipe& s) {
                  // This gives four alphas for a three-entry palette.
                  s.trns = {1, 2, 3, 4};
              }),
         false},
        {"palette tRNS",
         with(PaletteImage(),
              [](PngRecipe& s) {
                  // This gives one alpha per palette entry, which is allowed.
                  s.trns = {1, 2, 3};
              }),
         true},
        {"tRNS on RGBA",
         with(NoiseImage(6, 8, 2, 2, false, 1),
              [](PngRecipe& s) {
                  // RGBA already has alpha, so any tRNS is rejected.
                  s.trns = {0, 0};
              }),
         false},
        {"tRNS on grey + alpha",
         with(NoiseImage(4, 8, 2, 2, false, 1),
              [](PngRecipe& s) {
                  // Grey with alpha is rejected the same way.
                  s.trns = {0, 0};
              }),
         false},
        {"grey tRNS of 3 bytes",
         with(NoiseImage(0, 8, 2, 2, false, 1),
              [](PngRecipe& s) {
                  // A grey key must be exactly two bytes.
                  s.trns = {0, 0, 0};
              }),
         false},
        {"RGB tRNS of 4 bytes",
         with(NoiseImage(2, 8, 2, 2, false, 1),
              [](PngRecipe& s) {
                  // An RGB key must be exactly six bytes.
                  s.trns = {0, 0, 0, 0};
              }),
         false},
    };
    for (const auto& c : cases) {
        Decoded d = Decode(c.png);
        EXPECT_EQ(d.error == 0, c.decodes) << c.name << " (error " << d.error << ")";
        if (d.error != 0) {
            // A failed decode must also leave the output empty, not partly written.
            EXPECT_TRUE(d.rgba.empty()) << c.name;
        }
    }

    Bytes long_chunk = good;
    // Byte 33 follows the signature and the 25-byte IHDR chunk, so it is the top byte of the IDAT
    // length.
    long_chunk[33] = 0x80;  // IDAT length above 2^31 - 1
    EXPECT_NE(Decode(long_chunk).error, 0);
}

TEST(PngDecoder, PaletteTransparencyAndRawOutput) {
    PngRecipe s = PaletteImage();
    // Entries 0 and 1 take alphas 10 and 20; entry 2, which has no alpha, stays at 255.
    s.trns = {10, 20};
    Decoded d = Decode(testsupport::BuildPng(s));
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(d.rgba, (Bytes{255, 0, 0, 10, 0, 255, 0, 20, 0, 0, 255, 255,
                             255, 0, 0, 10, 0, 255, 0, 20, 0, 0, 255, 255}));

    // Without conversion: the image's own samples, rows padded to a byte.
    PngRecipe bits;
    bits.width = 3, bits.height = 2, bits.color_type = 0, bits.depth = 1, bits.interlace = true;
    bits.sample = [](std::uint32_t x, std::uint32_t y, std::uint32_t) { return (x + y) & 1; };
    Bytes png = testsupport::BuildPng(bits);
    PngDecoder decoder;
    Bytes raw;
    decoder.decode(raw, png.data(), png.size(), false);
    ASSERT_EQ(decoder.error, 0);
    // The rows read 0,1,0 and 1,0,1, padded with zero bits. The file is interlaced, yet the raw
    // output comes back in plain row order.
    EXPECT_EQ(raw, (Bytes{0b01000000, 0b10100000}));
}

TEST(PngDecoder, EveryTruncationFailsCleanly) {
    for (bool interlace : {false, true}) {
        Bytes png = testsupport::BuildPng(NoiseImage(3, 4, 11, 7, interlace, 2));
        ASSERT_EQ(Decode(png).error, 0);
        // Every proper prefix must fail, from the empty file up to one that lacks only the last
        // byte.
        for (std::size_t n = 0; n < png.size(); ++n) {
            Decoded d = Decode(Bytes(png.begin(), png.begin() + n));
            EXPECT_NE(d.error, 0) << n;
        }
    }
}

TEST(PngDecoder, CorruptedFilesNeverReadOutOfBounds) {
    // Bounded and deterministic; the sanitizer builds turn any stray access into a failure.
    std::mt19937 rng(1234);
    for (auto [type, depth] : kAllTypes) {
        // Interlacing is on when type + depth is even, so both layouts are covered.
        Bytes png = testsupport::BuildPng(NoiseImage(type, depth, 13, 9, (type + depth) % 2 == 0, 3));
        for (int round = 0; round < 150; ++round) {
            Bytes bad = png;
            // Each round flips one to four bits.
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f)
                bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            Decoded d = Decode(bad);
            // A flip may still decode, for example in a CRC, since wrong CRCs are accepted. A
            // decode that succeeds must then size its output by the dimensions it reports.
            if (d.error == 0) {
                EXPECT_EQ(d.rgba.size(), std::size_t(d.info.width) * d.info.height * 4);
            }
        }
    }
}

}  // namespace
