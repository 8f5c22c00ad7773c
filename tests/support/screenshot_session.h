#pragma once
// What every screenshot test sets up first: the GL driver's leaks ignored, a private X server,
// GLFW, and a fresh working folder holding the program log. Declared before the test's windows,
// so that GLFW ends after them.
#include <GLFW/glfw3.h>

#include "core/log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace testsupport {

class ScreenshotSession {
  public:
    ScreenshotSession() {
        glfw_ = xvfb.ok() && glfwInit();
        LogFile.Open(dir.file("utility.log"));
    }
    ~ScreenshotSession() {
        LogFile.Close();
        if (glfw_) glfwTerminate();
    }
    ScreenshotSession(const ScreenshotSession&) = delete;
    ScreenshotSession& operator=(const ScreenshotSession&) = delete;

    // The X server answers and GLFW started.
    bool ok() const { return glfw_; }

    IgnoreDriverLeaks ignore_driver_leaks;
    XvfbDisplay xvfb;
    TempDir dir;
    ScopedChdir in_dir{dir.path()};

  private:
    bool glfw_ = false;
};

}  // namespace testsupport
