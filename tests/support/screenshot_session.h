#pragma once
// What every screenshot test sets up first: a private X server, the GL driver kept loaded, GLFW,
// and a fresh working folder holding the program log. Declared before the test's windows, so
// that GLFW ends after them.
#include <GLFW/glfw3.h>

#include "core/log.h"
#include "tests/support/gl_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace testsupport {

class ScreenshotSession {
  public:
    ScreenshotSession() {
        if (xvfb.ok()) KeepGlDriverLoaded(xvfb.display());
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

    XvfbDisplay xvfb;
    TempDir dir;
    ScopedChdir in_dir{dir.path()};

  private:
    bool glfw_ = false;
};

}  // namespace testsupport
