/*
 * Wraps a POSIX shared-memory object as a descriptor of a fixed size that is read and written with
 * pread/pwrite at offset zero, not mapped into memory. CreateMapping or OpenMapping must succeed
 * before Write, WriteFront or Read. Each of them first drops any earlier descriptor, as the
 * destructor does. Failures report errno through the optional error pointer.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// shm_open names need one leading slash, so "data" becomes "/data".
std::string ObjectName(const std::string& name) { return "/" + name; }

bool Fail(int* error) {
    if (error) *error = errno;
    return false;
}

// Fails with the errno of the step that failed; EINVAL for a check that set none.
bool StepFailed(int* error) {
    if (errno == 0) errno = EINVAL;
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
    OwnedFd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() && errno == EEXIST) {
        // A reader may have created it first: use it, when it is a plain object we may use.
        created = false;
        fd.reset(::shm_open(object.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK, 0));
    }
    if (!fd.valid()) return Fail(error);
    // shm_open masks the mode with the umask, so fchmod sets the exact bits. This happens only on
    // an object this call created.
    if (created && ::fchmod(fd.get(), mode) != 0) return StepFailed(error);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return StepFailed(error);
    if (!S_ISREG(st.st_mode) || (owner == Owner::ThisUser && st.st_uid != ::geteuid())) {
        // True only for a regular object rejected because another user owns it.
        if (foreign_owner) *foreign_owner = S_ISREG(st.st_mode);
        errno = EPERM;
        return StepFailed(error);
    }
    // Only grows the object. Asking for 4096 bytes on an existing 8192-byte object leaves it at
    // 8192.
    if (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
        return StepFailed(error);
    fd_ = std::move(fd);
    size_ = size;
    return true;
}

bool SharedMemory::OpenMapping(const std::string& name, std::size_t size, bool writable, int* error) {
    CloseMapping();
    OwnedFd fd(
        ::shm_open(ObjectName(name).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK, 0));
    if (!fd.valid()) return Fail(error);
    struct stat st {};
    // Cleared so that a non-regular or too-small object, which sets no errno, reports EINVAL
    // through StepFailed.
    errno = 0;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < size)
        return StepFailed(error);
    fd_ = std::move(fd);
    size_ = size;
    return true;
}

SharedMemory::WriteResult SharedMemory::Write(const void* data, int* error) {
    if (!fd_.valid()) {
        errno = EBADF;
        Fail(error);
        return WriteResult::Failed;
    }
    struct stat st {};
    // Changed means the object shrank below size_ or was unlinked (link count 0), for example by
    // RemoveSharedMemory. If fstat fails, the result stays Written.
    const bool changed =
        ::fstat(fd_.get(), &st) == 0 && (static_cast<std::size_t>(st.st_size) < size_ || st.st_nlink == 0);
    const ssize_t n = ::pwrite(fd_.get(), data, size_, 0);
    if (n != static_cast<ssize_t>(size_)) {
        // A short write leaves errno unset, so it is reported as EIO.
        if (n >= 0) errno = EIO;
        Fail(error);
        return WriteResult::Failed;
    }
    return changed ? WriteResult::Changed : WriteResult::Written;
}

bool SharedMemory::WriteFront(const void* data, std::size_t length, int* error) {
    // length must be strictly below size_, so a full-size write goes through Write.
    if (!fd_.valid() || length >= size_) {
        errno = fd_.valid() ? EINVAL : EBADF;
        return Fail(error);
    }
    const ssize_t n = ::pwrite(fd_.get(), data, length, 0);
    if (n == static_cast<ssize_t>(length)) return true;
    if (n >= 0) errno = EIO;
    return Fail(error);
}

bool SharedMemory::Read(void* out) const {
    // A short read or a closed descriptor returns false.
    return fd_.valid() && ::pread(fd_.get(), out, size_, 0) == static_cast<ssize_t>(size_);
}

void SharedMemory::CloseMapping() { fd_.reset(); }

void RemoveSharedMemory(const std::string& name) { ::shm_unlink(ObjectName(name).c_str()); }

}  // namespace platform
