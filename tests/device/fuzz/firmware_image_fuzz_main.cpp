// libFuzzer entry for the firmware file loader (built by `make fuzz` with clang).
#include "tests/device/fuzz/firmware_image_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzFirmwareImage(data, size);
}
