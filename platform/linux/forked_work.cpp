#include "platform/forked_work.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// The copy's memory: a stack of blocks, each headed by where the one below starts.
struct ArenaBlock {
    std::size_t below;
    std::size_t freed;
};
static_assert(sizeof(ArenaBlock) == 16);  // keeps every block as aligned as malloc's
constexpr std::size_t kNone = ~std::size_t{0};
// Far above any atlas the texture limits let through; only what is touched is ever paid for.
constexpr std::size_t kArenaBytes = std::size_t{2} << 30;

char* arena = nullptr;
std::size_t arena_top = 0;
std::size_t arena_last = kNone;

ArenaBlock* BlockAt(std::size_t offset) { return reinterpret_cast<ArenaBlock*>(arena + offset); }

// Past the sanitizers' exit hooks: in the copy they would judge the whole process's state
// (other threads' memory as leaks, their earlier reports), which is the original's to judge.
[[noreturn]] void EndCopy(int code) {
    ::syscall(SYS_exit_group, code);
    for (;;) {
    }
}

void ReapKilled(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool ForkedOutput::Write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0 && !failed_) {
        if (held_ == sizeof buffer_ && !Flush()) break;
        const std::size_t n = std::min(size, sizeof buffer_ - held_);
        std::memcpy(buffer_ + held_, bytes, n);
        held_ += n;
        bytes += n;
        size -= n;
    }
    return !failed_;
}

bool ForkedOutput::Flush() {
    std::size_t at = 0;
    while (at < held_ && !failed_) {
        const ssize_t n = ::write(fd_, buffer_ + at, held_ - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed_ = true;
        else at += static_cast<std::size_t>(n);
    }
    held_ = 0;
    return !failed_;
}

void* ForkedArenaAllocate(std::size_t size) {
    if (!arena) return nullptr;
    const std::size_t rounded = (size + 15) & ~std::size_t{15};
    if (rounded < size || kArenaBytes - arena_top < sizeof(ArenaBlock) + rounded) return nullptr;
    ArenaBlock* block = BlockAt(arena_top);
    block->below = arena_last;
    block->freed = 0;
    arena_last = arena_top;
    arena_top += sizeof(ArenaBlock) + rounded;
    return block + 1;
}

void ForkedArenaFree(void* memory) {
    // What was made before the fork (and ImGui frees such blocks too) is not ours to mark.
    const auto at = reinterpret_cast<std::uintptr_t>(memory), start = reinterpret_cast<std::uintptr_t>(arena);
    if (!arena || at < start + sizeof(ArenaBlock) || at >= start + kArenaBytes) return;
    static_cast<ArenaBlock*>(memory)[-1].freed = 1;
    while (arena_last != kNone && BlockAt(arena_last)->freed) {
        arena_top = arena_last;
        arena_last = BlockAt(arena_last)->below;
    }
}

ForkedWorkResult RunForked(const std::function<bool(ForkedOutput& out)>& work, int stop_fd, std::size_t max_output,
                           std::string& output) {
    output.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ForkedWorkResult::kFailed;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return ForkedWorkResult::kFailed;
    }
    if (pid == 0) {
        // An original that dies takes the copy along; a signal meant for the program's stop
        // reaches the original, which ends the copy itself.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) EndCopy(1);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::close(fds[0]);
        void* region = ::mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                              -1, 0);
        if (region != MAP_FAILED) arena = static_cast<char*>(region);
        ForkedOutput out(fds[1]);
        const bool done = work(out) && out.Flush();
        EndCopy(done ? 0 : 1);
    }
    ::close(fds[1]);
    const int from_copy = fds[0];
    ::fcntl(from_copy, F_SETFL, O_NONBLOCK);
    ForkedWorkResult result = ForkedWorkResult::kDone;
    char buffer[65536];
    for (;;) {
        pollfd watched[2] = {{from_copy, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(watched, stop_fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            result = ForkedWorkResult::kFailed;
            break;
        }
        if (stop_fd >= 0 && watched[1].revents != 0) {
            result = ForkedWorkResult::kStopped;
            break;
        }
        const ssize_t n = ::read(from_copy, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the copy has ended (or closed its end) and said all it will
        if (static_cast<std::size_t>(n) > max_output - output.size()) {
            result = ForkedWorkResult::kFailed;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(from_copy);
    if (result != ForkedWorkResult::kDone) {
        ReapKilled(pid);
        output.clear();
        return result;
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        output.clear();
        return ForkedWorkResult::kFailed;
    }
    return ForkedWorkResult::kDone;
}

}  // namespace platform
