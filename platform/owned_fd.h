#pragma once
// A descriptor with one owner: moved, never copied, and closed once by whoever holds it last,
// on every way out of a scope. One handed on to something that closes it itself (a library, a
// global that a signal handler reads) leaves through release().
#include <utility>

namespace platform {

class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    // Onto itself it keeps its descriptor: the release comes before the reset.
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Nobody here closes it any more.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    // Closes what is held (errno stays as it was: a failure just reported keeps its reason)
    // and holds fd instead.
    void reset(int fd = -1) noexcept;
    // Closes what is held, with close(2)'s answer: 0, or -1 and errno (-1 and EBADF when
    // nothing is held). What a write's data met on the way may only show here.
    int Close();

  private:
    int fd_ = -1;
};

}  // namespace platform
