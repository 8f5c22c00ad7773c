#pragma once
// One fuzz input for the DFU side: the bytes are at once a DFU file (suffix, CRC, version) and
// a descriptor list (the functional-descriptor walk).
#include <cstddef>
#include <cstdint>

int FuzzDfuInput(const std::uint8_t* data, std::size_t size);
