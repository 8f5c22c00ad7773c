#pragma once
// Named shared memory that other processes open by the same name (POSIX shm objects).
// The object is never removed by its writer: a reader that still has it open keeps valid
// data, and the writer's zeroing before it closes tells the reader nobody writes.
//
// Other local processes may open the object too, and the one every user may open can be
// shrunk or replaced by any of them: so it is written and read through its descriptor, never
// through a mapping, whose pages past a shrunk end would end this process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/owned_fd.h"

namespace platform {

class SharedMemory {
public:
    // Whose object may be adopted when one of the name already exists.
    enum class Owner { ThisUser, AnyUser };
    // What a write found.
    enum class WriteResult { Written, Changed, Failed };

    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    // Creates the object "/name" of at least size bytes, or opens it when it exists (it is
    // only grown, never shrunk). A new object gets mode exactly (umask does not apply). An
    // existing one that is not a plain object, or with Owner::ThisUser one that another user
    // owns, is refused (error EPERM, and foreign_owner is set for the latter).
    // error receives errno on failure.
    bool CreateMapping(const std::string& name, std::size_t size, unsigned mode, Owner owner, int* error = nullptr,
                       bool* foreign_owner = nullptr);
    // Opens an existing object only (a reader).
    bool OpenMapping(const std::string& name, std::size_t size, bool writable, int* error = nullptr);
    // Writes size() bytes at the start. Changed: the object was shrunk or its name removed
    // (replaced) since it was opened; the bytes were written all the same (a shrunk object
    // grows back to size()).
    WriteResult Write(const void* data, int* error = nullptr);
    // Writes the first length bytes (fewer than size()) with one call and no look at the
    // object: a shrunk object is not grown back to size(), so the next Write still sees it.
    bool WriteFront(const void* data, std::size_t length, int* error = nullptr);
    // Reads size() bytes from the start; false when the object holds fewer.
    bool Read(void* out) const;
    void CloseMapping();

    bool has_mapping() const { return fd_.valid(); }
    std::size_t size() const { return size_; }

private:
    OwnedFd fd_;
    std::size_t size_ = 0;
};

// Removes the object's name (tests clean up with it; the program itself never removes).
void RemoveSharedMemory(const std::string& name);

}  // namespace platform
