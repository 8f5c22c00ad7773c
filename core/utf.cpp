/*
 * Converts text between UTF-8 and UTF-16 by decoding each code point and writing it out through
 * the Put overloads. Any malformed input becomes U+FFFD. Utf8SequenceLength applies the same
 * lead-byte and second-byte limits that FromUtf8 uses. Utf8PrefixLength walks text with it to cut
 * only at character boundaries.
 */
#include "core/utf.h"

namespace {

void Put(std::string& out, char32_t c) { AppendUtf8(out, c); }

// Code points above the Basic Multilingual Plane become a surrogate pair; e.g. U+1F600 minus
// 0x10000 is 0xF600, whose top ten bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
void Put(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// Picks one to four bytes by range; e.g. U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6) =
// 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    if (i >= n) return 0;
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80; they,
    // like any stray continuation byte, reach the final return 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        // An 0xF0 lead with a second byte below 0x90 would encode a value below U+10000, and an
        // 0xF4 lead with a second byte from 0x90 up would go past U+10FFFF.
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

std::string ToUtf8(std::u16string text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // Decodes a pair; e.g. 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                Put(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
                ++i;
            } else {
                // A high surrogate with no low one after it gives one U+FFFD; the unit that
                // follows is then handled on its own.
                Put(out, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            Put(out, kReplacement);
        } else {
            Put(out, u);
        }
    }
    return out;
}

std::u16string FromUtf8(std::string text) {
    std::u16string out;
    out.reserve(text.size());
    const size_t n = text.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    size_t i = 0;
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (excludes overlongs and surrogates).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence and give one U+FFFD each.
            Put(out, kReplacement);
            ++i;
            continue;
        }
        // The loop stops at the first byte outside its range or at the end of the text, so k
        // counts the lead byte plus the accepted continuation bytes.
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char b = byte(i + k);
            const unsigned char min = (k == 1) ? lo : 0x80;
            const unsigned char max = (k == 1) ? hi : 0xBF;
            if (b < min || b > max) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k == len) {
            Put(out, cp);
        } else {
            Put(out, kReplacement);  // the maximal subpart that was valid so far
        }
        // Skipping only k bytes makes the byte that failed the next lead; e.g. E2 82 41 gives one
        // U+FFFD for E2 82 (k = 2), then 'A'.
        i += k;
    }
    return out;
}

// E.g. "aé" (61 C3 A9) with max_bytes 2 returns 1: the two-byte é would end at 3.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t n = Utf8SequenceLength(text, end);
        // A byte that starts no valid sequence still advances by one, so the loop always ends.
        const std::size_t step = n == 0 ? 1 : n;
        if (end + step > max_bytes) break;
        end += step;
    }
    return end;
}
