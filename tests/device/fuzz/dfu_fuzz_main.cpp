// libFuzzer entry for the DFU file reader and the descriptor walk (built by `make fuzz`).
#include "tests/device/fuzz/dfu_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzDfuInput(data, size);
}
