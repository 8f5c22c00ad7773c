// libFuzzer entry for the crash-dump fetch's replies (built by `make fuzz`).
#include "tests/device/fuzz/crash_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzCrashReplies(data, size);
}
