#pragma once
// A one-way stop request that a waiting thread sees at once: its waits (and a poll on fd())
// end when it is raised. Once raised it stays raised.
#include <atomic>
#include <chrono>

namespace platform {

class StopEvent {
  public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    void Raise();  // any thread
    bool Raised() const { return raised_.load(); }
    // Waits up to timeout; true when the event was raised before or meanwhile.
    bool WaitFor(std::chrono::milliseconds timeout) const;
    // Readable once raised; -1 when the descriptor could not be made (then waits only sleep).
    int fd() const { return fd_; }

  private:
    std::atomic<bool> raised_{false};
    int fd_ = -1;
};

// True when stop_fd (a StopEvent's, or any descriptor that becomes readable with its stop) is
// readable now; false for -1. It never waits.
bool StopSignalled(int stop_fd);

}  // namespace platform
