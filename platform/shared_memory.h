#pragma once
// Named shared memory that other processes open by the same name (POSIX shm objects).
// The object is never removed by its writer: a reader that still maps it keeps a valid
// mapping, and the writer's zeroing before it unmaps tells the reader nobody writes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class SharedMemory {
public:
    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    // Creates the object "/name" of at least size bytes, or opens it when it exists (it is
    // only grown, never shrunk). A new object gets mode exactly (umask does not apply).
    // error receives errno on failure.
    bool CreateMapping(const std::string& name, std::size_t size, unsigned mode, int* error = nullptr);
    // Opens an existing object only (a reader).
    bool OpenMapping(const std::string& name, std::size_t size, bool writable, int* error = nullptr);
    // Maps all size bytes of the open object, shared, read/write (or read only for a reader).
    bool MapView(int* error = nullptr);
    void UnmapView();
    void CloseMapping();

    bool has_mapping() const { return fd_ >= 0; }
    std::uint8_t* view() const { return view_; }
    std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    bool writable_ = true;
    std::size_t size_ = 0;
    std::uint8_t* view_ = nullptr;
};

// Removes the object's name (tests clean up with it; the program itself never removes).
void RemoveSharedMemory(const std::string& name);

}  // namespace platform
