#include "platform/owned_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void OwnedFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old < 0 || old == fd) return;
    const int saved = errno;
    ::close(old);
    errno = saved;
}

int OwnedFd::Close() {
    // Released before the call: Linux frees the number even when close reports an error, so
    // that a second close could only hit another file's descriptor.
    const int fd = release();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::close(fd);
}

}  // namespace platform
