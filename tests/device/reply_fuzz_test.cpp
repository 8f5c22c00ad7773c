// The fuzz target's body over a fixed set of random inputs, so that every sanitizer build of
// the suite runs it; `make fuzz` explores further with libFuzzer.
#include "tests/device/fuzz/reply_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/log.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ReplyFuzz, RandomRepliesInEveryIdentity) {
    testsupport::TempDir dir;
    LogFile.Open(dir.file("utility.log"));
    std::mt19937 random(20261212);
    std::vector<std::uint8_t> input;
    for (int run = 0; run < 3000; ++run) {
        input.resize(2 + random() % 400);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
        // Real reply letters more often than chance would give them.
        for (std::size_t i = 3; i < input.size(); i += 1 + input[i - 1] % 65) {
            static const char kLetters[] = "#%&*NUZ^~RSTGIM";
            if (random() % 2)
                input[i] = static_cast<std::uint8_t>(kLetters[random() % (sizeof kLetters - 1)]);
        }
        FuzzReplies(input.data(), input.size());
    }
    LogFile.Close();
}

}  // namespace
