// X display helpers of the bench scripts:
//   first_lit_pixel [timeout_ms]   prints the wall-clock time (seconds since the epoch) at which
//                                  a window first shows a pixel that is not black; exit 1 on time-out
//   first_lit_pixel --warp X Y     moves the pointer to (X, Y)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/frame_watch.h"
#include "platform/screenshot.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--warp") == 0)
        return platform::WarpPointer("", std::atoi(argv[2]), std::atoi(argv[3])) ? 0 : 1;
    const int timeout_ms = argc > 1 ? std::atoi(argv[1]) : 20000;
    const long long seen = platform::WaitForLitPixel("", timeout_ms);
    if (!seen) return 1;
    std::printf("%lld.%09lld\n", seen / 1000000000, seen % 1000000000);
    return 0;
}
