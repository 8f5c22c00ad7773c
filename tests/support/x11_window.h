#pragma once
// Looks at a real window on a test X display the way a window manager would: finds it by
// title, tells whether it is mapped, and asks it to close (WM_DELETE_WINDOW).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class X11Probe {
public:
    explicit X11Probe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        // Windows come and go while we look; a vanished one is an answer, not a failure.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;
    ~X11Probe() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    Display* display() const { return dpy_; }

    // The top-level windows with the title. The tray's stand-in icon window (without a tray
    // host) carries the title too; it is icon-sized and left out.
    std::vector<Window> FindAll(const std::string& title) {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned count = 0;
        std::vector<Window> found;
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            XWindowAttributes attr{};
            if (XFetchName(dpy_, children[i], &name) && name) {
                if (title == name && XGetWindowAttributes(dpy_, children[i], &attr) && attr.width >= 100)
                    found.push_back(children[i]);
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    // 0 when there is none.
    Window Find(const std::string& title) {
        std::vector<Window> all = FindAll(title);
        return all.empty() ? 0 : all.front();
    }

    bool Mapped(Window w) {
        XWindowAttributes attr{};
        return XGetWindowAttributes(dpy_, w, &attr) && attr.map_state == IsViewable;
    }

    // The window's picture for title bars and task bars (_NET_WM_ICON): its width, or 0.
    long IconWidth(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long width = 0;
        if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data && count >= 2)
            width = reinterpret_cast<long*>(data)[0];
        if (data) XFree(data);
        return width;
    }

    // The window that w is a dialog of (WM_TRANSIENT_FOR), or 0.
    Window TransientFor(Window w) {
        Window owner = 0;
        return XGetTransientForHint(dpy_, w, &owner) ? owner : 0;
    }

    bool Geometry(Window w, int& x, int& y, int& width, int& height) {
        XWindowAttributes attr{};
        if (!XGetWindowAttributes(dpy_, w, &attr)) return false;
        Window child;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        width = attr.width;
        height = attr.height;
        return true;
    }

    // X resources ("Xft.dpi:\t144\n") that programs read when they connect; kept while this
    // probe stays connected (the server resets when its last client leaves).
    void SetResources(const std::string& text) {
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(dpy_, False);
    }

    // The screen rectangle's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
    std::vector<std::uint32_t> Capture(int x, int y, int width, int height) {
        std::vector<std::uint32_t> pixels;
        XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) return pixels;
        pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int j = 0; j < height; ++j)
            for (int i = 0; i < width; ++i) pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j) & 0xffffff));
        XDestroyImage(image);
        return pixels;
    }

    // Pixels of the screen rectangle whose red, green and blue all exceed level.
    int CountBrightPixels(int x, int y, int width, int height, int level) {
        const std::vector<std::uint32_t> pixels = Capture(x, y, width, height);
        if (pixels.empty()) return -1;
        const auto bright = [level](std::uint32_t p) {
            return static_cast<int>((p >> 16) & 0xff) > level && static_cast<int>((p >> 8) & 0xff) > level &&
                   static_cast<int>(p & 0xff) > level;
        };
        return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), bright));
    }

    void RequestClose(Window w) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, w, False, NoEventMask, &event);
        XFlush(dpy_);
    }

private:
    Display* dpy_;
};

}  // namespace testsupport
