// A second process beside the writer of a shared-memory record, as other local programs are:
//   memmap_reader NAME SIZE      prints the record's bytes in hex, as a consumer (the
//                                foveated-rendering layer, VRCFaceTracking) sees them
//   memmap_reader --shrink NAME  cuts the object to 0 bytes, as a hostile process may
//   memmap_reader --replace NAME removes the name and creates an empty object under it
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shared_memory.h"

namespace {

int Tamper(const std::string& how, const std::string& name) {
    const std::string object = "/" + name;
    if (how == "--replace") {
        ::shm_unlink(object.c_str());
        const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) return 1;
        ::close(fd);
        return 0;
    }
    const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return 1;
    const int rc = ::ftruncate(fd, 0);
    ::close(fd);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "--shrink" || std::string(argv[1]) == "--replace"))
        return Tamper(argv[1], argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: memmap_reader NAME SIZE | --shrink NAME | --replace NAME\n");
        return 2;
    }
    const std::size_t size = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    platform::SharedMemory memory;
    int error = 0;
    std::vector<unsigned char> bytes(size);
    if (!memory.OpenMapping(argv[1], size, false, &error) || !memory.Read(bytes.data())) {
        std::fprintf(stderr, "cannot open %s: %d\n", argv[1], error);
        return 1;
    }
    for (unsigned char b : bytes) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}
