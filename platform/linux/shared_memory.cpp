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

SharedMemory::~SharedMemory() {
    UnmapView();
    CloseMapping();
}

bool SharedMemory::CreateMapping(const std::string& name, std::size_t size, unsigned mode, int* error) {
    CloseMapping();
    const std::string object = ObjectName(name);
    bool created = true;
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        // A reader may have created it first: use it as it is.
        created = false;
        fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return Fail(error);
    if (created && ::fchmod(fd, mode) != 0) return CloseAndFail(fd, error);
    struct stat st {};
    if (::fstat(fd, &st) != 0 ||
        (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0))
        return CloseAndFail(fd, error);
    fd_ = fd;
    size_ = size;
    writable_ = true;
    return true;
}

bool SharedMemory::OpenMapping(const std::string& name, std::size_t size, bool writable, int* error) {
    CloseMapping();
    int fd = ::shm_open(ObjectName(name).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return Fail(error);
    struct stat st {};
    errno = 0;
    if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < size) return CloseAndFail(fd, error);
    fd_ = fd;
    size_ = size;
    writable_ = writable;
    return true;
}

bool SharedMemory::MapView(int* error) {
    UnmapView();
    if (fd_ < 0) {
        errno = EBADF;
        return Fail(error);
    }
    const int protection = writable_ ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* p = ::mmap(nullptr, size_, protection, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return Fail(error);
    view_ = static_cast<std::uint8_t*>(p);
    return true;
}

void SharedMemory::UnmapView() {
    if (view_) ::munmap(view_, size_);
    view_ = nullptr;
}

void SharedMemory::CloseMapping() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RemoveSharedMemory(const std::string& name) { ::shm_unlink(ObjectName(name).c_str()); }

}  // namespace platform
