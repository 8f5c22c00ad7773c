#pragma once
// Our own inflater for zlib streams (RFC 1950) of DEFLATE data (RFC 1951): stored, fixed-Huffman
// and dynamic-Huffman blocks. The image decoder uses it; it has no other users.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class Inflater {
  public:
    enum Result : std::int32_t {
        kOk = 0,
        kTruncated = 1,      // the input ended inside the stream
        kBadZlibHeader = 2,  // check, method, window or preset dictionary
        kBadBlockType = 3,
        kBadStoredLength = 4,  // LEN and NLEN disagree
        kBadCodeLengths = 5,   // dynamic block header: counts, repeats or an unusable code
        kBadSymbol = 6,        // a code or symbol the block's tables do not define
        kBadDistance = 7,      // a distance back before the start of the output
    };

    // Inflates a zlib stream, appending to out. Output stops at max_output bytes: the rest of
    // the stream is not decoded, so a caller that knows the size it needs is never flooded.
    // The Adler-32 checksum is not verified.
    Result InflateZlib(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                       std::size_t max_output);
    // The same for raw DEFLATE data without the zlib wrapper.
    Result Inflate(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                   std::size_t max_output);

  private:
    // A canonical Huffman code: a direct table for codes of up to kFastBits bits and the
    // per-length counts for the longer ones.
    static constexpr int kFastBits = 9;
    struct Huffman {
        std::array<std::uint16_t, 1u << kFastBits> fast;  // (symbol << 4) | length, 0: longer code
        std::array<std::uint16_t, 16> count;
        std::array<std::uint16_t, 320> symbol;  // symbols ordered by code
    };
    static bool Build(Huffman& h, const std::uint8_t* lengths, int n, bool allow_incomplete);

    struct Bits;
    Result Codes(Bits& bits, std::vector<std::uint8_t>& out, std::size_t max_output);
    Result Dynamic(Bits& bits);
    static int Decode(Bits& bits, const Huffman& h);
    void BuildFixed();

    Huffman lit_;
    Huffman dist_;
    Huffman lens_;  // the code-length code of a dynamic block header
    Huffman fixed_lit_;
    Huffman fixed_dist_;
    bool fixed_built_ = false;
    std::size_t out_start_ = 0;  // back-references may not reach output that was there before
};
