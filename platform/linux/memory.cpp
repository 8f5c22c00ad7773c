#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

// glibc keeps up to 7 freed chunks of each of its 64 smallest sizes per thread (its tcache):
// to the trim they are in use, so each pins its page wherever it lies in the heap.
constexpr int kCachedSizes = 64;
constexpr int kCachedPerSize = 7;
std::mutex cache_mutex;
void* cached[kCachedSizes][kCachedPerSize];  // under cache_mutex
void* spare[kCachedSizes][kCachedPerSize];

std::size_t CachedSize(int index) { return 24 + 16 * static_cast<std::size_t>(index); }

}  // namespace

void ReturnFreedMemory() {
    // This thread's cached chunks, scattered over the heap that a show used and freed (the GL
    // driver's, the glyphs'), would take the next small allocations that outlive it and spread
    // them over new pages every time. Taken out, replaced in the cache by chunks made together,
    // and freed with the cache full, they go back to the free space that the trim returns.
    std::lock_guard lock(cache_mutex);
    for (int i = 0; i < kCachedSizes; ++i)
        for (void*& p : cached[i]) p = std::malloc(CachedSize(i));
    for (int i = 0; i < kCachedSizes; ++i)
        for (void*& p : spare[i]) p = std::malloc(CachedSize(i));
    for (auto& size : spare)
        for (void* p : size) std::free(p);
    for (auto& size : cached)
        for (void* p : size) std::free(p);
    ::malloc_trim(0);
}

std::size_t DropLibraryCode(const std::string& name) {
    if (name.empty()) return 0;
    std::ifstream maps("/proc/self/maps");
    std::size_t dropped = 0;
    std::string line;
    while (std::getline(maps, line)) {
        // start-end perms offset dev inode path
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        if (!(fields >> range >> perms >> offset >> device >> inode >> path)) continue;
        // Only code: a private mapping that is executable and not writable was never written,
        // so dropping it loses nothing that the file does not hold.
        if (perms != "r-xp") continue;
        const std::string file = path.substr(path.rfind('/') + 1);
        if (file.compare(0, name.size(), name) != 0) continue;
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos) continue;
        const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) dropped += end - start;
    }
    return dropped;
}

std::size_t DropIdleGraphicsDriverCode() {
    // Mesa's software and shader-compiling drivers pull in LLVM, which is built never to be
    // unloaded: it outlives the driver, and its code (tens of megabytes) is only read in again
    // when a driver next runs it.
    return DropLibraryCode("libLLVM");
}

}  // namespace platform
