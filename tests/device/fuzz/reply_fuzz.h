#pragma once
// One fuzz input: the first two bytes set the mode and the flags the reply handlers read,
// the rest is cut into replies of up to 64 bytes (a length byte before each).
#include <cstddef>
#include <cstdint>

int FuzzReplies(const std::uint8_t* data, std::size_t size);
