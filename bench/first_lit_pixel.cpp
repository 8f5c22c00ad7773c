// X display helpers of the bench scripts:
//   first_lit_pixel [timeout_ms]   prints the wall-clock time (seconds since the epoch) at which
//                                  a window first shows a pixel that is not black; exit 1 on time-out
//   first_lit_pixel --after-map [timeout_ms]
//                                  prints the milliseconds from the map of a window to its first
//                                  pixel that is not black; exit 1 on time-out
//   first_lit_pixel --warp X Y     moves the pointer to (X, Y)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/frame_watch.h"
#include "platform/screenshot.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--warp") == 0)
        return platform::WarpPointer("", std::atoi(argv[2]), std::atoi(argv[3])) ? 0 : 1;
    if (argc >= 2 && std::strcmp(argv[1], "--after-map") == 0) {
        const double ms = bench::MapToFirstLitPixelMs("", argc > 2 ? std::atoi(argv[2]) : 20000);
        if (ms < 0) return 1;
        std::printf("%.1f\n", ms);
        return 0;
    }
    const int timeout_ms = argc > 1 ? std::atoi(argv[1]) : 20000;
    const long long seen = bench::WaitForLitPixel("", timeout_ms);
    if (!seen) return 1;
    std::printf("%lld.%09lld\n", seen / 1000000000, seen % 1000000000);
    return 0;
}
