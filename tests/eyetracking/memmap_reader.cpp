// A second process that reads a shared-memory record by name and prints its bytes in hex,
// as a consumer (the foveated-rendering layer, VRCFaceTracking) would see them.
#include <cstdio>
#include <cstdlib>

#include "platform/shared_memory.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: memmap_reader NAME SIZE\n");
        return 2;
    }
    const std::size_t size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    platform::SharedMemory memory;
    int error = 0;
    if (!memory.OpenMapping(argv[1], size, false, &error) || !memory.MapView(&error)) {
        std::fprintf(stderr, "cannot open %s: %d\n", argv[1], error);
        return 1;
    }
    for (std::size_t i = 0; i < size; ++i) std::printf("%02x", memory.view()[i]);
    std::printf("\n");
    return 0;
}
