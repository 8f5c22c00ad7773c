// For bench/idle_profile shown-hidden: closes the program's window the way a window manager's
// close button does (the program hides it into the tray).
//   close_window TITLE [timeout_ms]   waits for a mapped window of that title, asks it to close
//                                     and waits until it is unmapped; exit 1 on time-out
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/wait.h"
#include "tests/support/x11_window.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: close_window TITLE [timeout_ms]\n");
        return 2;
    }
    const std::chrono::milliseconds limit(argc > 2 ? std::atoi(argv[2]) : 20000);
    testsupport::X11Probe x("");
    if (!x.ok()) return 1;
    Window w = 0;
    if (!testsupport::WaitFor([&] { return (w = x.Find(argv[1])) != 0 && x.Mapped(w); }, limit)) return 1;
    x.RequestClose(w);
    return testsupport::WaitFor([&] { return !x.Mapped(w); }, limit) ? 0 : 1;
}
