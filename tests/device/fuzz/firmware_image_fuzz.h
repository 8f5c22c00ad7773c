#pragma once
// One fuzz input is a firmware file. When its first byte is odd the rest is the file with its
// digest recomputed wherever the header puts it, so that the search gets past the digest.
// The file is loaded from disk and also parsed in memory; both must agree, and a refused file
// must leave the previous image alone.
#include <cstddef>
#include <cstdint>

int FuzzFirmwareImage(const std::uint8_t* data, std::size_t size);
