#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace platform {

void ReturnFreedMemory() { ::malloc_trim(0); }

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
