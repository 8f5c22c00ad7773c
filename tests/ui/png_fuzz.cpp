// libFuzzer entry for the image decoder: cmake -DCMAKE_CXX_COMPILER=clang++ -DORLUNE_FUZZ=ON.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/png_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PngDecoder decoder;
    std::vector<std::uint8_t> out;
    decoder.decode(out, data, size, true);
    if (decoder.error == 0 && out.size() != std::size_t{decoder.info.width} * decoder.info.height * 4)
        __builtin_trap();
    return 0;
}
