#pragma once
// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD (one per maximal invalid subpart, or per
// lone surrogate), so every output is valid.
#include <cstddef>
#include <string>
#include <string_view>

std::string ToUtf8(std::u16string text);
std::u16string FromUtf8(std::string text);

// Appends the UTF-8 form of one code point.
void AppendUtf8(std::string& out, char32_t code_point);

// Length of the well-formed UTF-8 sequence starting at text[at], or 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

// Length of the longest start of text that fits max_bytes without cutting a character (a byte
// that begins no well-formed sequence counts as one character).
std::size_t Utf8PrefixLength(std::string_view text, std::size_t max_bytes);
