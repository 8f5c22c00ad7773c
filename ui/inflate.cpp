/*
 * Decodes zlib-wrapped or raw DEFLATE data into a caller's byte vector, stopping quietly at a size
 * cap. Inflate reads block headers through a Bits reader and either copies stored bytes or hands
 * Huffman blocks to Codes. Codes decodes with the lit_ and dist_ tables, which BuildFixed fills
 * from cached fixed tables and Dynamic fills from the block header through Build. The Bits::full
 * flag is how Codes tells Inflate that the cap was reached, so that Inflate stops reading further
 * blocks.
 */
#include "ui/inflate.h"

#include <algorithm>
#include <cstring>

namespace {

// Base match length for length symbols 257..285, indexed by symbol minus 257; the same index
// selects the extra-bit count below. For example, symbol 265 is index 8: base 11 with one extra
// bit, so it gives a length of 11 or 12.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distance for distance symbols 0..29; kDistExtra holds the extra bits to add. For example,
// symbol 4 gives base 5 plus one bit, so a distance of 5 or 6.
constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic header lists the 3-bit lengths of the 19 code-length symbols; symbols
// that are not listed keep length 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Both codes are negative so that no symbol number can be mistaken for them; callers map them to
// kTruncated and to a bad-symbol or bad-lengths result.
constexpr int kTruncatedCode = -1;
constexpr int kInvalidCode = -2;

}  // namespace

// Bits are taken least significant first, as DEFLATE packs them.
struct Inflater::Bits {
    // Refill reads ahead into buf, so pos can run up to eight bytes past the bits consumed so far;
    // count says how many bits of buf are still unread.
    const std::uint8_t* in;
    std::size_t size;
    std::size_t pos = 0;
    std::uint64_t buf = 0;
    int count = 0;
    bool full = false;  // the output reached its cap

    void Refill() {
        // The limit of 56 keeps count + 8 within the 64-bit buffer.
        while (count <= 56 && pos < size) {
            buf |= std::uint64_t{in[pos++]} << count;
            count += 8;
        }
    }
    // n <= 16; false when the input ends first.
    bool Get(int n, std::uint32_t& value) {
        if (count < n) Refill();
        if (count < n) return false;
        // Takes the low n bits. For example, with buf ending in binary 101 and n = 2, value is 01
        // and the 1 above it becomes the next bit.
        value = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
        buf >>= n;
        count -= n;
        return true;
    }
};

bool Inflater::Build(Huffman& h, const std::uint8_t* lengths, int n, bool allow_incomplete) {
    h.count.fill(0);
    h.fast.fill(0);
    // Code lengths are 0..15 for every caller, so they index count directly; count[0] tallies the
    // unused symbols.
    for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
    if (h.count[0] == n) return true;  // no codes: any use of the table fails

    int left = 1;
    int longest = 0;
    // Kraft check: left is the number of unused codes of the current length. For lengths {1,2,3,3}
    // it runs 2-1=1, 2-1=1, 2-2=0, which is a complete code.
    for (int len = 1; len < 16; ++len) {
        left = (left << 1) - h.count[len];
        if (left < 0) return false;  // over-subscribed
        if (h.count[len]) longest = len;
    }
    // An incomplete code is allowed only as the single one-bit code that RFC 1951 permits for a
    // block with one distance (or literal) symbol.
    if (left > 0 && !(allow_incomplete && longest == 1)) return false;

    std::array<std::uint16_t, 16> offset{};
    std::array<std::uint16_t, 16> next_code{};
    std::uint32_t code = 0;
    // Canonical codes: the first code of each length is (first code of the previous length + the
    // count of that length) << 1. For {1,2,3,3} this gives 0, 10, 110 and 111.
    for (int len = 1; len < 16; ++len) {
        offset[len] = static_cast<std::uint16_t>(offset[len - 1] + (len > 1 ? h.count[len - 1] : 0));
        code = (code + (len > 1 ? h.count[len - 1] : 0)) << 1;
        next_code[len] = static_cast<std::uint16_t>(code);
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (len == 0) continue;
        // symbol lists the symbols sorted by code length, then by symbol number, which is the
        // order the slow path in Decode walks.
        h.symbol[offset[len]++] = static_cast<std::uint16_t>(s);
        std::uint32_t c = next_code[len]++;
        if (len > kFastBits) continue;
        std::uint32_t reversed = 0;
        // DEFLATE sends Huffman codes most significant bit first into an LSB-first stream, so the
        // fast table is indexed by the bit-reversed code.
        for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
        // Every index whose low len bits equal the code gets the entry. A 1-bit code 0 fills
        // entries 0, 2, 4 and so on; a length of at least 1 keeps the entry non-zero.
        for (std::uint32_t k = reversed; k < (1u << kFastBits); k += 1u << len)
            h.fast[k] = static_cast<std::uint16_t>((s << 4) | len);
    }
    return true;
}

int Inflater::Decode(Bits& bits, const Huffman& h) {
    if (bits.count < 15) bits.Refill();  // enough for the longest code
    // Near the end of the input count can be below kFastBits; the missing high bits read as zero,
    // and the length check below catches a code that really runs past the input.
    std::uint16_t entry = h.fast[bits.buf & ((1u << kFastBits) - 1)];
    if (entry != 0) {
        int len = entry & 15;
        if (len > bits.count) return kTruncatedCode;
        bits.buf >>= len;
        bits.count -= len;
        return entry >> 4;
    }
    // Longer codes, one bit at a time in canonical order.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        if (bits.count == 0) return kTruncatedCode;
        code |= static_cast<int>(bits.buf & 1);
        bits.buf >>= 1;
        bits.count--;
        int n = h.count[len];
        if (code - n < first) return h.symbol[index + (code - first)];
        index += n;
        first = (first + n) << 1;
        code <<= 1;
    }
    return kInvalidCode;
}

Inflater::Result Inflater::Dynamic(Bits& bits) {
    std::uint32_t hlit, hdist, hclen;
    if (!bits.Get(5, hlit) || !bits.Get(5, hdist) || !bits.Get(4, hclen)) return kTruncated;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    // hlit can reach 288 and hdist 32 from the 5-bit fields; symbols beyond 286 and 30 are not
    // defined, so such headers are refused.
    if (hlit > 286 || hdist > 30) return kBadCodeLengths;

    std::uint8_t lengths[286 + 30] = {};
    for (std::uint32_t i = 0; i < hclen; ++i) {
        std::uint32_t v;
        if (!bits.Get(3, v)) return kTruncated;
        lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
    }
    // The same array serves first for the 19 code-length lengths and then, after being zeroed, for
    // the literal and distance lengths, with lengths + hlit as the start of the distance part.
    if (!Build(lens_, lengths, 19, false)) return kBadCodeLengths;

    std::uint32_t total = hlit + hdist;
    std::uint32_t i = 0;
    std::memset(lengths, 0, sizeof lengths);
    // One run of lengths covers the literal and distance lengths together, so a repeat may cross
    // from one into the other.
    while (i < total) {
        int sym = Decode(bits, lens_);
        if (sym == kTruncatedCode) return kTruncated;
        if (sym < 0) return kBadCodeLengths;
        if (sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        std::uint8_t value = 0;
        std::uint32_t repeat;
        bool ok;
        if (sym == 16) {
            if (i == 0) return kBadCodeLengths;  // nothing to repeat
            value = lengths[i - 1];
            ok = bits.Get(2, repeat);
            repeat += 3;
        } else if (sym == 17) {
            ok = bits.Get(3, repeat);
            repeat += 3;
        } else {
            ok = bits.Get(7, repeat);
            repeat += 11;
        }
        if (!ok) return kTruncated;
        // Symbol 16 repeats the previous length 3..6 times, 17 writes 3..10 zeros and 18 writes
        // 11..138 zeros; a run may not pass the declared total.
        if (i + repeat > total) return kBadCodeLengths;
        while (repeat--) lengths[i++] = value;
    }
    if (lengths[256] == 0) return kBadCodeLengths;  // a block must be able to end
    // Incomplete codes are allowed here only in the one-code, one-bit form that Build accepts; the
    // code-length code above gets no such allowance.
    if (!Build(lit_, lengths, static_cast<int>(hlit), true)) return kBadCodeLengths;
    if (!Build(dist_, lengths + hlit, static_cast<int>(hdist), true)) return kBadCodeLengths;
    return kOk;
}

Inflater::Result Inflater::Codes(Bits& bits, std::vector<std::uint8_t>& out, std::size_t max_output) {
    for (;;) {
        int sym = Decode(bits, lit_);
        if (sym == kTruncatedCode) return kTruncated;
        if (sym < 0) return kBadSymbol;
        if (sym < 256) {
            if (out.size() >= max_output) {
                bits.full = true;
                return kOk;
            }
            out.push_back(static_cast<std::uint8_t>(sym));
            continue;
        }
        if (sym == 256) return kOk;
        sym -= 257;
        // Symbols 286 and 287 exist only in the fixed literal table, so they are caught here
        // rather than in Build.
        if (sym >= 29) return kBadSymbol;
        std::uint32_t extra;
        if (!bits.Get(kLengthExtra[sym], extra)) return kTruncated;
        std::size_t length = kLengthBase[sym] + extra;

        int dsym = Decode(bits, dist_);
        if (dsym == kTruncatedCode) return kTruncated;
        if (dsym < 0 || dsym >= 30) return kBadSymbol;
        if (!bits.Get(kDistExtra[dsym], extra)) return kTruncated;
        std::size_t distance = kDistBase[dsym] + extra;
        // Back-references are measured against the output of this call only, so bytes that out
        // held before the call are never reachable.
        if (distance > out.size() - out_start_) return kBadDistance;

        // When the cap cuts a match, only room bytes are copied, full is set and kOk is returned,
        // so the caller sees a complete stream up to the cap.
        std::size_t room = max_output > out.size() ? max_output - out.size() : 0;
        std::size_t n = std::min(length, room);
        std::size_t at = out.size();
        out.resize(at + n);
        std::uint8_t* p = out.data() + at;
        const std::uint8_t* from = p - distance;
        // The copy goes forward byte by byte so that a distance shorter than the length repeats
        // the bytes just written: distance 1 with length 5 repeats the last byte five times.
        for (std::size_t k = 0; k < n; ++k) p[k] = from[k];  // overlapping copies repeat bytes
        if (n < length) {
            bits.full = true;
            return kOk;
        }
    }
}

Inflater::Result Inflater::Inflate(std::vector<std::uint8_t>& out, const std::uint8_t* in, std::size_t size,
                                   std::size_t max_output) {
    Bits bits{in, size};
    // Recorded before any output, so that Codes can check distances only against bytes that this
    // call produced.
    out_start_ = out.size();
    // Reserve no more than the input could expand to (DEFLATE's best ratio is about 1032:1),
    // so a header promising a huge image costs nothing until the data is really there.
    std::size_t expected = std::min(max_output, out.size() + size * 1032 + 64);
    if (expected > out.capacity()) out.reserve(expected);

    std::uint32_t final_block = 0;
    // full ends the loop without reading the final-block bit; whatever follows in the input is
    // never examined.
    while (!final_block && !bits.full) {
        std::uint32_t type;
        if (!bits.Get(1, final_block) || !bits.Get(2, type)) return kTruncated;
        Result r;
        if (type == 0) {
            // After this the buffer holds only whole bytes that Refill read ahead; LEN and NLEN
            // are taken from them first.
            bits.buf >>= bits.count % 8;  // stored blocks start on a byte boundary
            bits.count -= bits.count % 8;
            std::uint32_t len, nlen;
            if (!bits.Get(16, len) || !bits.Get(16, nlen)) return kTruncated;
            // NLEN must be the ones' complement of LEN. For example, LEN 0x0005 requires NLEN
            // 0xFFFA.
            if ((len ^ 0xFFFFu) != nlen) return kBadStoredLength;
            // Bytes already in the bit buffer first, then straight from the input.
            while (len > 0 && bits.count >= 8 && !bits.full) {
                std::uint32_t byte;
                // count is at least 8 here, so this Get always succeeds.
                bits.Get(8, byte);
                if (out.size() >= max_output) {
                    bits.full = true;
                    break;
                }
                out.push_back(static_cast<std::uint8_t>(byte));
                --len;
            }
            if (bits.full) break;
            // Once the loop ends, the buffer is empty or len is 0, so bits.pos is exactly where
            // the remaining stored bytes start.
            if (len > bits.size - bits.pos) return kTruncated;
            std::size_t room = max_output > out.size() ? max_output - out.size() : 0;
            std::size_t n = std::min<std::size_t>(len, room);
            out.insert(out.end(), bits.in + bits.pos, bits.in + bits.pos + n);
            // pos moves past the whole stored block even when the cap copied fewer bytes; full
            // then ends the block loop.
            bits.pos += len;
            if (n < len) bits.full = true;
            continue;
        } else if (type == 1) {
            BuildFixed();
            r = Codes(bits, out, max_output);
        } else if (type == 2) {
            r = Dynamic(bits);
            if (r == kOk) r = Codes(bits, out, max_output);
        } else {
            return kBadBlockType;
        }
        if (r != kOk) return r;
    }
    return kOk;
}

void Inflater::BuildFixed() {
    // Build does the fixed tables only once per Inflater; later fixed blocks copy the cached
    // tables into lit_ and dist_.
    if (fixed_built_) {
        lit_ = fixed_lit_;
        dist_ = fixed_dist_;
        return;
    }
    std::uint8_t lengths[288 + 32];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    // Distance codes 30 and 31 complete the code; they are rejected when met.
    std::fill(lengths + 288, lengths + 320, 5);
    // Both fixed codes are complete by construction (288 and 32 lengths), so the result of Build
    // is not checked.
    Build(fixed_lit_, lengths, 288, false);
    Build(fixed_dist_, lengths + 288, 32, false);
    fixed_built_ = true;
    lit_ = fixed_lit_;
    dist_ = fixed_dist_;
}

Inflater::Result Inflater::InflateZlib(std::vector<std::uint8_t>& out, const std::uint8_t* in,
                                       std::size_t size, std::size_t max_output) {
    if (size < 2) return kTruncated;
    unsigned cmf = in[0], flg = in[1];
    // The two header bytes, read as a big-endian number, must be a multiple of 31. For example,
    // 0x78 0x9C gives 30876 = 31 * 996.
    if ((cmf * 256 + flg) % 31 != 0) return kBadZlibHeader;
    // The method must be 8 (DEFLATE), and the window field at most 7, which means 32 KiB.
    if ((cmf & 15) != 8 || (cmf >> 4) > 7) return kBadZlibHeader;
    if (flg & 0x20) return kBadZlibHeader;  // a preset dictionary we could not have
    return Inflate(out, in + 2, size - 2, max_output);
}
