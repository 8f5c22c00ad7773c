#pragma once
// The desktop's top-level windows (X11): which process shows which window, and a polite
// request to close one. Each call has its own connection, so nothing is shared with the
// UI's toolkit. Without a display there are no windows.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct DesktopWindow {
    std::uint32_t id = 0;
    int pid = 0;           // 0 when the window does not say
    bool visible = false;  // shown or minimised
    bool owned = false;    // a dialog or helper window of another window
    std::string title;     // UTF-8
};

// The top-level windows, topmost first: the window manager's client list when one runs,
// else the root window's children.
std::vector<DesktopWindow> ListDesktopWindows();

// Whether a display can be reached (a client of it could be started now).
bool DesktopReachable();

// Asks the window to close, as its close button would, without waiting; false when no
// request could be sent.
bool RequestWindowClose(std::uint32_t id);

}  // namespace platform
