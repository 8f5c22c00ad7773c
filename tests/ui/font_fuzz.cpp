// libFuzzer over the font validator: no bytes make it read outside them.
#include <cstddef>
#include <cstdint>

#include "ui/font_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FontDataUsable(data, size);
    return 0;
}
