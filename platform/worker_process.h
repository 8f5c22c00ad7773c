#pragma once
// Long computing that must end with the program's stop although nothing in it can be
// interrupted (a library call that runs for seconds under load): it runs in a worker, this
// executable started anew in a role, which the stop simply kills. Started anew rather than
// forked: a fork keeps the locks that other threads held at that moment (a sanitizer's
// allocator's among them), and the work's libraries allocate. The role and the caller go on
// its command line, so that the worker's environment is the caller's own and nothing in an
// environment alone makes a process a worker.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// What a worker sends back, written in large pieces.
class WorkerOutput {
  public:
    explicit WorkerOutput(int fd) : fd_(fd) {}
    WorkerOutput(const WorkerOutput&) = delete;
    WorkerOutput& operator=(const WorkerOutput&) = delete;
    // False once a write failed (the caller gave up or is gone); later writes do nothing.
    bool Write(const void* data, std::size_t size);
    bool Flush();

  private:
    int fd_;
    bool failed_ = false;
    std::size_t held_ = 0;
    char buffer_[65536];
};

enum class WorkerResult {
    kDone,     // the work said it succeeded and all it wrote arrived; output holds it
    kStopped,   // stop_fd became readable first; the worker was killed and reaped
    kTimedOut,  // the time limit ran out first (a stalled or stopped worker); killed and reaped
    kFailed,    // no worker could be started, it failed or died, or wrote more than allowed
};

// The work of a role: reads its input, writes what it sends back; false when it failed.
using WorkerFunction = bool (*)(std::string_view input, WorkerOutput& out);

// Starts this executable anew as the worker of role, with input as what it reads, and collects
// what it writes (at most max_output bytes) within limit. The worker ends with the caller's
// process. Whatever the result, the worker has ended and was reaped before this returns.
WorkerResult RunWorker(std::string_view role, std::string_view input, int stop_fd, std::size_t max_output,
                       std::chrono::milliseconds limit, std::string& output);

// In a process that RunWorker started as role: runs work and ends the process with its result.
// A process whose command line names role but whose parent is not the caller it names ends at
// once, having read nothing. Elsewhere returns at once. Called before main, from a constructor
// in the code that owns the role, so that every executable holding that code can serve as its
// worker.
void ServeWorker(std::string_view role, WorkerFunction work);

// The first argument of a worker's command line (the role and the caller's id follow); no
// other mode of the executable starts with it.
inline constexpr const char* kWorkerMode = "--worker";

}  // namespace platform
