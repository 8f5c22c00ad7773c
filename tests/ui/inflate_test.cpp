/*
 * Tests Inflater, the DEFLATE decoder. It covers round trips against zlib's encoder, the output
 * cap, rejected zlib headers, raw streams built bit by bit to reach each error result, an
 * overlapping back-reference, and every truncation. Inflate reads a raw DEFLATE stream and
 * InflateZlib a zlib-wrapped one; both append to out and take a cap on its size. Each case uses a
 * fresh Inflater.
 */
#include "ui/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <string>

#include "tests/support/png_builder.h"

namespace {

using testsupport::Bytes;

// Writes a raw DEFLATE stream bit by bit, as the tests need streams zlib would never make.
class BitWriter {
  public:
    // Header fields, LEN/NLEN and extra bits go least significant bit first.
    void Bits(std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i) Bit((value >> i) & 1);
    }
    // Huffman codes go most significant bit first.
    void Code(std::uint32_t code, int n) {
        for (int i = n - 1; i >= 0; --i) Bit((code >> i) & 1);
    }
    // Writes the fixed Huffman code of the DEFLATE format. Symbols 0-143 are 8 bits from 0x30,
    // 144-255 are 9 bits from 0x190, 256-279 are 7 bits from 0, and 280-287 are 8 bits from 0xC0.
    // So 'a' (97) becomes 0x91 in 8 bits, and end-of-block 256 is seven zero bits.
    void FixedLiteral(int sym) {
        if (sym < 144)
            Code(0x30 + sym, 8);
        else if (sym < 256)
            Code(0x190 + sym - 144, 9);
        else if (sym < 280)
            Code(sym - 256, 7);
        else
            Code(0xC0 + sym - 280, 8);
    }
    Bytes bytes() const { return out_; }

  private:
    // Bits fill each byte from bit 0 upward, and a new zero byte starts whenever the last one is
    // full. The final byte is therefore padded with zeros.
    void Bit(std::uint32_t b) {
        if (used_ == 0) out_.push_back(0);
        out_.back() |= static_cast<std::uint8_t>(b << used_);
        used_ = (used_ + 1) % 8;
    }
    Bytes out_;
    int used_ = 0;
};

// The default cap of 1 MiB is far above any output here.
Inflater::Result InflateRaw(const Bytes& in, Bytes& out, std::size_t cap = 1 << 20) {
    Inflater inflater;
    return inflater.Inflate(out, in.data(), in.size(), cap);
}

// Every third 97-byte block holds random values 0-6. Every other byte copies data[i / 2], which is
// already set because i / 2 < i. The same seed always gives the same bytes.
Bytes SampleData(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes data(n);
    // Runs and noise, so that every block type and long back-references occur.
    for (std::size_t i = 0; i < n; ++i)
        data[i] = (i / 97) % 3 == 0 ? static_cast<std::uint8_t>(rng() % 7) : data[i / 2];
    return data;
}

// Level 0 gives stored blocks, Z_FIXED gives fixed-code blocks, Z_HUFFMAN_ONLY gives literals
// only, and Z_RLE gives matches at distance 1 only. The rest give dynamic blocks with matches. The
// cap of twice the size is never reached.
TEST(Inflate, MatchesZlibAtEveryLevelAndStrategy) {
    const Bytes data = SampleData(200000, 7);
    const std::pair<int, int> settings[] = {{0, Z_DEFAULT_STRATEGY},
                                            {1, Z_DEFAULT_STRATEGY},
                                            {6, Z_DEFAULT_STRATEGY},
                                            {9, Z_DEFAULT_STRATEGY},
                                            {9, Z_FIXED},
                                            {9, Z_HUFFMAN_ONLY},
                                            {9, Z_RLE},
                                            {9, Z_FILTERED}};
    for (auto [level, strategy] : settings) {
        SCOPED_TRACE(testing::Message() << "level " << level << " strategy " << strategy);
        Bytes z = testsupport::Zlib(data, level, strategy);
        Bytes out;
        Inflater inflater;
        ASSERT_EQ(inflater.InflateZlib(out, z.data(), z.size(), data.size() * 2), Inflater::kOk);
        EXPECT_EQ(out, data);
    }
}

TEST(Inflate, ShortInputsAndTinyStreams) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 300u}) {
        Bytes data = SampleData(n, 3);
        Bytes z = testsupport::Zlib(data);
        Bytes out;
        Inflater inflater;
        ASSERT_EQ(inflater.InflateZlib(out, z.data(), z.size(), 1000), Inflater::kOk) << n;
        EXPECT_EQ(out, data);
    }
}

// Reaching the cap is not an error: decoding returns kOk with exactly 1234 bytes. This holds
// whether the output comes from a stored block (level 0) or from long back-references (level 9).
TEST(Inflate, OutputStopsAtTheCap) {
    Bytes data(100000, 'x');
    for (int level : {0, 9}) {
        Bytes z = testsupport::Zlib(data, level);
        Bytes out;
        Inflater inflater;
        EXPECT_EQ(inflater.InflateZlib(out, z.data(), z.size(), 1234), Inflater::kOk);
        EXPECT_EQ(out.size(), 1234u);
    }
}

// A zlib header must read, big-endian, as a multiple of 31, name method 8 in the first byte's low
// four bits, ask for at most a 32 KiB window, and not ask for a preset dictionary. A high nibble
// of 8 asks for 64 KiB. After the header, 0x03 0x00 is a valid empty final fixed block. 0x7785,
// 0x8898 and 0x78BB are multiples of 31, so each case breaks one rule only.
TEST(Inflate, RejectsMalformedZlibHeaders) {
    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x78}},
        {"check not a multiple of 31", {0x78, 0x9D, 0x03, 0x00}},
        {"method 7", {0x77, 0x85, 0x03, 0x00}},
        {"window above 32 KiB", {0x88, 0x98, 0x03, 0x00}},
        {"preset dictionary", {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes out;
        Inflater inflater;
        EXPECT_NE(inflater.InflateZlib(out, c.in.data(), c.in.size(), 100), Inflater::kOk) << c.name;
    }
}

// Every stream starts with the final-block bit and a two-bit block type. A stored block (type 0)
// then pads to the byte boundary with 1 + 2 + 5 bits and gives LEN and its one's complement NLEN.
// A dynamic block (type 2) gives HLIT, HDIST and HCLEN in 5, 5 and 4 bits, then HCLEN + 4
// three-bit lengths for code-length symbols 16, 17, 18, 0 and onward.
TEST(Inflate, RejectsMalformedBlocks) {
    struct Case {
        const char* name;
        std::function<void(BitWriter&)> write;
        Inflater::Result expected;
    } cases[] = {
        {"block type 3", [](BitWriter& w) { w.Bits(1, 1), w.Bits(3, 2); }, Inflater::kBadBlockType},
        {"stored LEN and NLEN disagree",
         [](BitWriter& w) { w.Bits(1, 1), w.Bits(0, 2), w.Bits(0, 5), w.Bits(1, 16), w.Bits(0, 16); },
         Inflater::kBadStoredLength},
        {"stored block longer than the input",
         [](BitWriter& w) {
             // NLEN 0xFFFA is the complement of LEN 5, but only one of the five bytes follows.
             w.Bits(1, 1), w.Bits(0, 2), w.Bits(0, 5), w.Bits(5, 16), w.Bits(0xFFFA, 16), w.Bits('a', 8);
         },
         Inflater::kTruncated},
        {"distance before the output start",
         [](BitWriter& w) {
             w.Bits(1, 1), w.Bits(1, 2);
             w.FixedLiteral('a');
             w.FixedLiteral(257);  // length 3
             w.Code(1, 5);         // distance 2, one byte too far
             w.FixedLiteral(256);
         },
         Inflater::kBadDistance},
        {"distance code 30",
         [](BitWriter& w) {
             w.Bits(1, 1), w.Bits(1, 2);
             w.FixedLiteral('a');
             w.FixedLiteral(257);
             // A 5-bit fixed distance code of 30 can be written but names no distance.
             w.Code(30, 5);
         },
         Inflater::kBadSymbol},
        {"length code 286", [](BitWriter& w) { w.Bits(1, 1), w.Bits(1, 2), w.FixedLiteral(286); },
         Inflater::kBadSymbol},
        {"no end of block", [](BitWriter& w) { w.Bits(1, 1), w.Bits(1, 2), w.FixedLiteral('a'); },
         Inflater::kTruncated},
        {"HLIT above 286",
         [](BitWriter& w) { w.Bits(1, 1), w.Bits(2, 2), w.Bits(30, 5), w.Bits(0, 5), w.Bits(0, 4); },
         Inflater::kBadCodeLengths},
        {"HDIST above 30",
         [](BitWriter& w) { w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(30, 5), w.Bits(0, 4); },
         Inflater::kBadCodeLengths},
        {"repeat with no previous length",
         [](BitWriter& w) {
             // HLIT, HDIST and HCLEN of 0 mean 257 literal codes, 1 distance code and 4
             // code-length lengths.
             w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(0, 5), w.Bits(0, 4);
             w.Bits(1, 3), w.Bits(1, 3), w.Bits(0, 3), w.Bits(0, 3);  // symbols 16 and 17, one bit each
             w.Code(0, 1);                                            // 16 first
             w.Bits(0, 2);
         },
         Inflater::kBadCodeLengths},
        {"over-subscribed code-length code",
         [](BitWriter& w) {
             w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(0, 5), w.Bits(0, 4);
             // Three codes of length 1 need more than the two one-bit patterns that exist.
             w.Bits(1, 3), w.Bits(1, 3), w.Bits(1, 3), w.Bits(0, 3);
         },
         Inflater::kBadCodeLengths},
        {"incomplete code-length code",
         [](BitWriter& w) {
             w.Bits(1, 1), w.Bits(2, 2), w.Bits(0, 5), w.Bits(0, 5), w.Bits(0, 4);
             // A single code of length 2 leaves three of the four two-bit patterns unused.
             w.Bits(2, 3), w.Bits(0, 3), w.Bits(0, 3), w.Bits(0, 3);
         },
         Inflater::kBadCodeLengths},
    };
    for (const auto& c : cases) {
        BitWriter w;
        c.write(w);
        Bytes out;
        EXPECT_EQ(InflateRaw(w.bytes(), out), c.expected) << c.name;
    }
}

// Writes 'a' and 'b', then length symbol 265 (base 11 plus one extra bit, here 1, giving 12) at
// distance 2. The copy overlaps the bytes it is still writing, so "ab" repeats to 14 bytes in all.
TEST(Inflate, FixedBlockWithBackReference) {
    BitWriter w;
    w.Bits(1, 1), w.Bits(1, 2);
    w.FixedLiteral('a');
    w.FixedLiteral('b');
    w.FixedLiteral(265);  // length 11 + one extra bit
    w.Bits(1, 1);         // length 12
    w.Code(1, 5);         // distance 2
    w.FixedLiteral(256);
    Bytes out;
    ASSERT_EQ(InflateRaw(w.bytes(), out), Inflater::kOk);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababababababab");
}

// Each prefix, from 0 bytes up to one short of the stream without its trailer, must fail rather
// than return kOk with partial output.
TEST(Inflate, EveryTruncationFailsCleanly) {
    Bytes z = testsupport::Zlib(SampleData(5000, 11), 9);
    z.resize(z.size() - 4);  // the Adler-32 is not read, so every shorter stream is incomplete
    for (std::size_t n = 0; n < z.size(); ++n) {
        Bytes out;
        Inflater inflater;
        EXPECT_NE(inflater.InflateZlib(out, z.data(), n, 1 << 20), Inflater::kOk) << n;
    }
}

}  // namespace
