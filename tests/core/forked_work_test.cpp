// Work done by a forked copy: what it sends arrives whole, every way it can fail says so, the
// stop ends it at once, and no copy outlives the call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/forked_work.h"
#include "platform/stop_event.h"

namespace {

using platform::ForkedOutput;
using platform::ForkedWorkResult;

// No copy is left running nor unreaped (the test process starts no other children here).
void ExpectNoChildLeft() {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
}

TEST(ForkedWork, EndsAsTheWorkDid) {
    const std::string large = Pattern(std::size_t{9} << 20);  // many times a pipe's buffer
    struct Case {
        const char* name;
        std::function<bool(ForkedOutput&)> work;
        std::size_t max_output;
        ForkedWorkResult want;
        std::string want_output;
    };
    const Case cases[] = {
        {"sends and succeeds", [](ForkedOutput& out) { return out.Write("hello", 5); }, 64, ForkedWorkResult::kDone,
         "hello"},
        {"sends nothing", [](ForkedOutput&) { return true; }, 64, ForkedWorkResult::kDone, ""},
        {"large", [&](ForkedOutput& out) { return out.Write(large.data(), large.size()); }, large.size(),
         ForkedWorkResult::kDone, large},
        {"says it failed", [](ForkedOutput& out) { return !out.Write("part", 4); }, 64, ForkedWorkResult::kFailed, ""},
        {"sends more than allowed", [&](ForkedOutput& out) { return out.Write(large.data(), large.size()); },
         large.size() - 1, ForkedWorkResult::kFailed, ""},
        {"dies", [](ForkedOutput& out) {
             out.Write("part", 4);
             out.Flush();
             ::raise(SIGKILL);
             return true;
         },
         64, ForkedWorkResult::kFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = "left from before";
        EXPECT_EQ(platform::RunForked(c.work, -1, c.max_output, output), c.want);
        EXPECT_TRUE(output == c.want_output) << output.size() << " bytes";
        ExpectNoChildLeft();
    }
}

// A copy that would never end: the stop raised before the call, or once the copy is at work.
TEST(ForkedWork, TheStopEndsTheCopyAtOnce) {
    for (const bool while_working : {false, true}) {
        SCOPED_TRACE(while_working ? "while working" : "before");
        platform::StopEvent stop;
        const int working = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(working, 0);
        std::thread stopper;
        if (while_working) {
            stopper = std::thread([&] {
                std::uint64_t count = 0;
                if (::read(working, &count, sizeof count) == sizeof count) stop.Raise();
            });
        } else {
            stop.Raise();
        }
        std::string output;
        const auto forever = [&](ForkedOutput& out) {
            const std::uint64_t one = 1;
            if (::write(working, &one, sizeof one) != sizeof one) return false;
            out.Write("started", 7);
            out.Flush();
            for (;;) ::pause();
        };
        EXPECT_EQ(platform::RunForked(forever, stop.fd(), 64, output), ForkedWorkResult::kStopped);
        EXPECT_EQ(output, "");
        if (stopper.joinable()) stopper.join();
        ::close(working);
        ExpectNoChildLeft();
    }
}

// The copy's memory: blocks given back in reverse order are reused, one given back early is
// reused once those above it are, and memory from before the fork is left alone.
TEST(ForkedWork, TheArenaReusesWhatComesBack) {
    char* from_before = new char[64];
    std::string output;
    const auto work = [&](ForkedOutput& out) {
        auto* a = static_cast<char*>(platform::ForkedArenaAllocate(100));
        auto* b = static_cast<char*>(platform::ForkedArenaAllocate(1));
        if (!a || !b || reinterpret_cast<std::uintptr_t>(a) % 16 || reinterpret_cast<std::uintptr_t>(b) % 16)
            return false;
        std::memset(a, 0x5a, 100);
        platform::ForkedArenaFree(from_before);
        platform::ForkedArenaFree(b);
        const bool top_reused = platform::ForkedArenaAllocate(1) == b;  // b again
        platform::ForkedArenaFree(a);   // waits for the block above it
        platform::ForkedArenaFree(b);   // which takes a along
        const bool below_reused = platform::ForkedArenaAllocate(8) == a;
        const bool untouched = a[99] == 0x5a && from_before[0] == 'x';
        const bool too_large = platform::ForkedArenaAllocate(~std::size_t{0} - 8) == nullptr;
        const char answer[] = {top_reused ? 'T' : 'f', below_reused ? 'B' : 'f', untouched ? 'U' : 'f',
                               too_large ? 'L' : 'f'};
        return out.Write(answer, sizeof answer);
    };
    from_before[0] = 'x';
    EXPECT_EQ(platform::RunForked(work, -1, 64, output), ForkedWorkResult::kDone);
    EXPECT_EQ(output, "TBUL");
    delete[] from_before;
}

}  // namespace
