#pragma once
// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD (one per maximal invalid subpart, or per
// lone surrogate), so every output is valid.
#include <string>

std::string ToUtf8(std::u16string text);
std::u16string FromUtf8(std::string text);
