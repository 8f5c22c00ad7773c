#pragma once
// Long computing that must end with the program's stop although nothing in it can be
// interrupted (a library call that runs for seconds under load): it runs in a forked copy of
// this process, which the stop simply kills.
#include <cstddef>
#include <functional>
#include <string>

namespace platform {

// What the work sends back, written in large pieces.
class ForkedOutput {
  public:
    explicit ForkedOutput(int fd) : fd_(fd) {}
    ForkedOutput(const ForkedOutput&) = delete;
    ForkedOutput& operator=(const ForkedOutput&) = delete;
    // False once a write failed (the original gave up or is gone); later writes do nothing.
    bool Write(const void* data, std::size_t size);
    bool Flush();

  private:
    int fd_;
    bool failed_ = false;
    std::size_t held_ = 0;
    char buffer_[65536];
};

enum class ForkedWorkResult {
    kDone,     // the work said it succeeded and all it wrote arrived; output holds it
    kStopped,  // stop_fd became readable first; the copy was killed and reaped
    kFailed,   // no copy could be made, it failed or died, or wrote more than allowed
};

// Runs work in a copy of this process made by fork, with this thread as its only thread, and
// collects what it writes to its output. The copy never returns into the caller's code: it ends
// when work does. Since other threads may have held locks at the fork (the sanitizers'
// allocators among them), work should take its memory from ForkedArenaAllocate.
// Whatever the result, the copy has ended and was reaped before this returns.
ForkedWorkResult RunForked(const std::function<bool(ForkedOutput& out)>& work, int stop_fd, std::size_t max_output,
                           std::string& output);

// Memory for the work of RunForked, from a region of the copy's own: no lock, nothing shared.
// Blocks freed in the reverse order of their making are reused; others wait for the ones
// above them. Null when the region is full. Only inside that work.
void* ForkedArenaAllocate(std::size_t size);
void ForkedArenaFree(void* block);

}  // namespace platform
