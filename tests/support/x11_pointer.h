#pragma once
// A person's pointer on a test X display, through the XTest extension: the server moves the
// real pointer and presses its button, so a window sees what it would see from a mouse (the
// pointer entering it, where it rests, the button going down and up).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace testsupport {

// A click of the left button at (x, y) of the screen, the pointer coming from the screen's
// corner so that the window under it sees it enter. False without the extension.
inline bool ClickAt(Display* dpy, int x, int y) {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!dpy || !XTestQueryExtension(dpy, &event, &error, &major, &minor)) return false;
    XTestFakeMotionEvent(dpy, -1, 0, 0, CurrentTime);
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    return true;
}

}  // namespace testsupport
