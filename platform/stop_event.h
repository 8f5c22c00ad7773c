#pragma once
// A one-way stop request that a waiting thread sees at once: its waits (and a poll on fd())
// end when it is raised. Once raised it stays raised.
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "platform/owned_fd.h"

namespace platform {

class StopEvent {
  public:
    StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Raise();  // any thread
    bool Raised() const { return raised_.load(); }
    // Waits up to timeout; true when the event was raised before or meanwhile.
    bool WaitFor(std::chrono::milliseconds timeout) const;
    // Readable once raised; -1 when the descriptor could not be made (then waits only sleep).
    int fd() const { return fd_.get(); }

  private:
    std::atomic<bool> raised_{false};
    OwnedFd fd_;
};

// True when stop_fd (a StopEvent's, or any descriptor that becomes readable with its stop) is
// readable now; false for -1. It never waits.
bool StopSignalled(int stop_fd);

// The stop as a long piece of work looks at it between its steps (StopSignalled): once seen it
// stays seen without another look. before_look, when given, runs before each look (tests
// signal the stop there).
class StopLook {
  public:
    explicit StopLook(int stop_fd, std::function<void()> before_look = {})
        : stop_fd_(stop_fd), before_look_(std::move(before_look)) {}
    bool operator()() {
        if (seen_) return true;
        if (before_look_) before_look_();
        seen_ = StopSignalled(stop_fd_);
        return seen_;
    }
    bool seen() const { return seen_; }

  private:
    int stop_fd_;
    std::function<void()> before_look_;
    bool seen_ = false;
};

}  // namespace platform
