// libFuzzer entry for the reply handlers (built by `make fuzz` with clang).
#include "tests/device/fuzz/reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzReplies(data, size);
}
