#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

std::string ObjectName(const std::string& name) { return "/" + name; }

bool Fail(int* error) {
    if (error) *error = errno;
    return false;
}

// Closes fd and fails with the errno of the step that failed.
bool CloseAndFail(int fd, int* error) {
    const int saved = errno != 0 ? errno : EINVAL;
    ::close(fd);
    errno = saved;
    return Fail(error);
}

}  // namespace

SharedMemory::~SharedMemory() { CloseMapping(); }

bool SharedMemory::CreateMapping(const std::string& name, std::size_t size, unsigned mode, Owner owner, int* error,
                                 bool* foreign_owner) {
    CloseMapping();
    if (foreign_owner) *foreign_owner = false;
    const std::string object = ObjectName(name);
    bool created = true;
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        // A reader may have created it first: use it, when it is a plain object we may use.
        created = false;
        fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK, 0);
    }
    if (fd < 0) return Fail(error);
    if (created && ::fchmod(fd, mode) != 0) return CloseAndFail(fd, error);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CloseAndFail(fd, error);
    if (!S_ISREG(st.st_mode) || (owner == Owner::ThisUser && st.st_uid != ::geteuid())) {
        if (foreign_owner) *foreign_owner = S_ISREG(st.st_mode);
        errno = EPERM;
        return CloseAndFail(fd, error);
    }
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return CloseAndFail(fd, error);
    fd_ = fd;
    size_ = size;
    return true;
}

bool SharedMemory::OpenMapping(const std::string& name, std::size_t size, bool writable, int* error) {
    CloseMapping();
    int fd = ::shm_open(ObjectName(name).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return Fail(error);
    struct stat st {};
    errno = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < size)
        return CloseAndFail(fd, error);
    fd_ = fd;
    size_ = size;
    return true;
}

SharedMemory::WriteResult SharedMemory::Write(const void* data, int* error) {
    if (fd_ < 0) {
        errno = EBADF;
        Fail(error);
        return WriteResult::Failed;
    }
    struct stat st {};
    const bool changed =
        ::fstat(fd_, &st) == 0 && (static_cast<std::size_t>(st.st_size) < size_ || st.st_nlink == 0);
    const ssize_t n = ::pwrite(fd_, data, size_, 0);
    if (n != static_cast<ssize_t>(size_)) {
        if (n >= 0) errno = EIO;
        Fail(error);
        return WriteResult::Failed;
    }
    return changed ? WriteResult::Changed : WriteResult::Written;
}

bool SharedMemory::WriteFront(const void* data, std::size_t length, int* error) {
    if (fd_ < 0 || length >= size_) {
        errno = fd_ < 0 ? EBADF : EINVAL;
        return Fail(error);
    }
    const ssize_t n = ::pwrite(fd_, data, length, 0);
    if (n == static_cast<ssize_t>(length)) return true;
    if (n >= 0) errno = EIO;
    return Fail(error);
}

bool SharedMemory::Read(void* out) const {
    return fd_ >= 0 && ::pread(fd_, out, size_, 0) == static_cast<ssize_t>(size_);
}

void SharedMemory::CloseMapping() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RemoveSharedMemory(const std::string& name) { ::shm_unlink(ObjectName(name).c_str()); }

}  // namespace platform
