/*
 * Lets one thread raise a stop flag that others can check or wait on. Raise sets raised_ and
 * writes to an eventfd. WaitFor first checks the flag, then waits in poll on that descriptor until
 * the descriptor turns readable or the timeout passes. When no eventfd could be made, WaitFor just
 * sleeps and checks the flag again.
 */
#include "platform/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace platform {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopEvent::Raise() {
    raised_ = true;
    // Never read back, so the descriptor stays readable for every later poll.
    const std::uint64_t one = 1;
    if (fd_.valid()) {
        [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) const {
    if (Raised()) return true;
    if (!fd_.valid()) {
        std::this_thread::sleep_for(timeout);
        return Raised();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Raised();
        pollfd p{fd_.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0 || Raised()) return true;
        // On EINTR the loop recomputes the time left; any other poll error ends the wait with the
        // flag's current state.
        if (n < 0 && errno != EINTR) return Raised();
    }
}

bool StopSignalled(int stop_fd) {
    if (stop_fd < 0) return false;
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace platform
