#include "platform/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/linux/spawn.h"
#include "platform/owned_fd.h"

namespace platform {
namespace {

// Far above any input a role is given (font files of a few megabytes).
constexpr std::size_t kMaxInput = std::size_t{1} << 30;
// A worker's command line is short; a longer one is no worker's.
constexpr std::size_t kMaxWorkerCommandLine = 4096;

void ReapKilled(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The input as a file of its own, read by the worker at its pace: the caller never waits on it.
OwnedFd InputFile(std::string_view input) {
    OwnedFd fd(::memfd_create("orlune-worker-input", MFD_CLOEXEC));
    if (!fd.valid()) return fd;
    std::size_t at = 0;
    while (at < input.size()) {
        const ssize_t n = ::write(fd.get(), input.data() + at, input.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return OwnedFd();
        at += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return OwnedFd();
    return fd;
}

bool ReadAll(int fd, std::string& out, std::size_t limit) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (static_cast<std::size_t>(n) > limit - out.size()) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// This process's command line as a worker's: {role, caller's id}, or empty when it is not one.
std::vector<std::string> WorkerArguments() {
    const OwnedFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string line;
    const bool read = ReadAll(fd.get(), line, kMaxWorkerCommandLine);
    std::vector<std::string> args;
    for (std::size_t at = 0; read && at < line.size();) {
        const std::size_t end = line.find('\0', at);
        if (end == std::string::npos) return {};
        args.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (args.size() != 4 || args[1] != kWorkerMode) return {};
    return {args[2], args[3]};
}

}  // namespace

bool WorkerOutput::Write(const void* data, std::size_t size) {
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

bool WorkerOutput::Flush() {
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

WorkerResult RunWorker(std::string_view role, std::string_view input, int stop_fd, std::size_t max_output,
                       std::chrono::milliseconds limit, std::string& output) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    output.clear();
    OwnedFd in = InputFile(input);
    if (!in.valid()) return WorkerResult::kFailed;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return WorkerResult::kFailed;
    const OwnedFd from_worker(fds[0]);
    OwnedFd to_caller(fds[1]);
    SpawnIo io;
    io.in_fd = in.get();
    io.out_fd = to_caller.get();
    io.err_inherited = true;  // a sanitizer's report in the worker reaches the program's own
    io.search_path = false;
    // This very file, even when the one at its path was replaced since the start.
    const pid_t pid = Spawn({"/proc/self/exe", kWorkerMode, std::string(role), std::to_string(::getpid())}, io);
    in.reset();
    to_caller.reset();
    if (pid < 0) return WorkerResult::kFailed;
    ::fcntl(from_worker.get(), F_SETFL, O_NONBLOCK);
    WorkerResult result = WorkerResult::kDone;
    char buffer[65536];
    for (;;) {
        pollfd watched[2] = {{from_worker.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        const int ready = ::poll(watched, stop_fd >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            result = WorkerResult::kFailed;
            break;
        }
        if (stop_fd >= 0 && watched[1].revents != 0) {
            result = WorkerResult::kStopped;
            break;
        }
        if (ready == 0) {
            result = WorkerResult::kTimedOut;
            break;
        }
        const ssize_t n = ::read(from_worker.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the worker has ended (or closed its end) and said all it will
        if (static_cast<std::size_t>(n) > max_output - output.size()) {
            result = WorkerResult::kFailed;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    if (result != WorkerResult::kDone) {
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
        return WorkerResult::kFailed;
    }
    return WorkerResult::kDone;
}

void ServeWorker(std::string_view role, WorkerFunction work) {
    const std::vector<std::string> asked = WorkerArguments();
    if (asked.empty() || asked[0] != role) return;
    // A caller that dies takes its worker along; one gone before this line fails the check below.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(::getppid()) != asked[1]) ::_exit(1);
    std::string input;
    if (!ReadAll(STDIN_FILENO, input, kMaxInput)) ::_exit(1);
    WorkerOutput out(STDOUT_FILENO);
    const bool done = work(input, out) && out.Flush();
    // Past the exit hooks: a leak check would judge memory that the ending process leaves on purpose.
    ::_exit(done ? 0 : 1);
}

}  // namespace platform
