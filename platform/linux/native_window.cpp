/*
 * Gives a GLFW window's X11 window handle as an integer, 0 for no window.
 */
#include "platform/native_window.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace platform {

std::uint64_t NativeWindowId(GLFWwindow* window) {
    if (!window) return 0;
    return static_cast<std::uint64_t>(glfwGetX11Window(window));
}

}  // namespace platform
