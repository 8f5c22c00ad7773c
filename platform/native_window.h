#pragma once
#include <cstdint>

struct GLFWwindow;

namespace platform {

// The window's X11 id, the owner of dialogs; 0 when it has none (no window).
std::uint64_t NativeWindowId(GLFWwindow* window);

}  // namespace platform
