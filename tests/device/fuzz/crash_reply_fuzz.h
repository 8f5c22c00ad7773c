#pragma once
// One fuzz input for the crash-dump fetch: a fetch started from its first state, then the
// input cut into fault-mode replies of up to 64 bytes (a length byte before each). The report
// and its regions are formatted whenever the fetch says they are complete.
#include <cstddef>
#include <cstdint>

int FuzzCrashReplies(const std::uint8_t* data, std::size_t size);
